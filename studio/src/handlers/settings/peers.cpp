/*
 * Lists peers, revokes one, and updates the address and token stored for one. Each public handler
 * first refuses a missing pool with 500, because the builders behind it dereference the pool
 * unchecked; the builder then returns a Reply that the handler sends. Revoking touches both
 * WireGuard and the database, and the database decides the answer. The key check that guards the
 * WireGuard step is also declared in settings.h.
 */
#include <spdlog/spdlog.h>

#include <string>

#include "callsign/callsign.h"
#include "handlers/entries/frame.h"
#include "handlers/settings/settings.h"
#include "httpserver/catchers.h"
#include "store/peers.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "wgctl/wg_values.h"

namespace voruduv_studio::handlers::settings {
namespace {

using entries::error_reply;
using entries::json_reply;
using httpserver::Reply;
using utils::json::Json;
using utils::log::kv;

Json or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// An empty stored text counts as absent, the same as nullopt.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

Json peer_row(const db::models::Peer& peer) {
  Json row = Json::object();
  row["device_id"] = peer.device_id;
  row["device_label"] = or_null(peer.device_label);
  // The first argument is 1 for a studio and 2 otherwise, which includes a peer whose node_kind is
  // absent, as an empty optional does not equal a string.
  row["device_callsign"] = callsign::derive(peer.node_kind == "studio" ? 1 : 2, peer.device_id);
  row["node_kind"] = or_null(peer.node_kind);
  // Tokens leave as booleans: the row tells whether each one is set, not its text.
  row["outbound"] = present(peer.outbound_token);
  row["inbound"] = present(peer.upload_token);
  row["paired_at"] = or_null(peer.paired_at);
  row["last_seen_at"] = or_null(peer.last_seen_at);
  return row;
}

Reply build_list(const db::DbPool& pool) {
  auto lease = pool.checkout();
  if (!lease) return error_reply(500, "db unavailable: " + lease.error().message());
  auto rows = store::peers::list_active(lease->connection());
  if (!rows) return error_reply(500, "db query failed: " + rows.error().message());
  Json list = Json::array();
  for (const auto& peer : *rows) list.push_back(peer_row(peer));
  return json_reply(list);
}

Reply build_revoke(const httpserver::ManagedState& state, const std::string& device_id) {
  auto lease = state.db_pool->checkout();
  if (!lease) return error_reply(500, "db unavailable: " + lease.error().message());
  auto& db = lease->connection();
  auto row = store::peers::get_by_device_id(db, device_id);
  if (!row) return error_reply(500, "db query failed: " + row.error().message());
  // row has two layers: the outer one fails on a query error, the inner one is empty when no peer
  // was found.
  if (!*row) return error_reply(404, "peer not found or not active");
  const auto& key = (*row)->wg_pubkey;
  // The WireGuard peer is dropped before the row is revoked. Without a wgctl or a stored key the
  // step is skipped, and a refused key or a failed removal is only logged, so neither stops the
  // database revoke.
  if (state.wgctl && key) {
    if (!is_wireguard_key(*key)) {
      // A stored text that is no key must never reach the command line of `wg`.
      spdlog::warn("WG remove_peer skipped at revoke: stored key is not a WireGuard key {}",
                   kv("device_id", device_id));
    } else if (auto removed = state.wgctl->remove_peer(*key); !removed) {
      spdlog::warn("WG remove_peer failed at revoke — proceeding with DB revoke {} {}",
                   kv("error", removed.error().message()), kv("device_id", device_id));
    }
  }
  if (auto revoked = store::peers::revoke_peer(db, device_id); !revoked) {
    return error_reply(500, "db write failed: " + revoked.error().message());
  }
  spdlog::info("peer revoked via settings surface {}", kv("device_id", device_id));
  Json reply = Json::object();
  reply["revoked"] = true;
  reply["device_id"] = device_id;
  return json_reply(reply);
}

// Null, absent and non-string members all come back as nullopt; build_reconcile has already
// refused the non-strings, so for it nullopt means null or absent.
std::optional<std::string> optional_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Reply build_reconcile(const httpserver::RouteRequest& request) {
  auto body = utils::json::parse(request.body);
  // The body reader takes an object whose two members are text or null.
  if (!body || !body->is_object()) return httpserver::catchers::unprocessable(request.http.target);
  for (const char* key : {"peer_base_url", "outbound_token"}) {
    auto it = body->find(key);
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      return httpserver::catchers::unprocessable(request.http.target);
    }
  }
  // A body that names neither would clear both.
  if (!body->contains("peer_base_url") && !body->contains("outbound_token")) {
    return error_reply(422, "peer_base_url or outbound_token is required");
  }
  const std::string device_id = utils::canonical_id(request.param("device_id"));
  const auto base_url = optional_member(*body, "peer_base_url");
  const auto token = optional_member(*body, "outbound_token");
  auto updated = entries::with_conn(
      *request.state.db_pool, [&](db::Connection& db) -> entries::Step<bool> {
        // Both columns are written each time, so {"outbound_token": "x"} sets the token and clears
        // peer_base_url. A client that wants to keep one value must send it again.
        auto done = db.execute(
            "UPDATE peers SET peer_base_url = ?, outbound_token = ? WHERE device_id = ?",
            base_url, token, device_id);
        if (!done) return entries::step_error(done.error());
        return true;
      });
  // The outer layer is with_conn's own failure; the inner one is the error the step returned.
  if (!updated) return error_reply(500, "task panicked");
  if (!updated->has_value()) return error_reply(500, "update failed: " + updated->error());
  spdlog::info("peer reconcile info updated {}", kv("device_id", device_id));
  Json reply = Json::object();
  reply["updated"] = true;
  reply["device_id"] = device_id;
  return json_reply(reply);
}

}  // namespace

// The length test comes first, so the fixed indexes below stay in range.
bool is_wireguard_key(std::string_view key) {
  if (key.size() != 44 || key[43] != '=') return false;
  for (size_t i = 0; i < 43; ++i) {
    if (wgctl::base64_digit(key[i]) < 0) return false;
  }
  // 43 digits carry 258 bits; a 32-byte key leaves the last two zero.
  return (wgctl::base64_digit(key[42]) & 0x3) == 0;
}

void list_peers(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (!request.state.db_pool) return httpserver::send(error_reply(500, "db unavailable"), response);
  httpserver::send(build_list(*request.state.db_pool), response);
}

void revoke_peer_handler(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (!request.state.db_pool) return httpserver::send(error_reply(500, "db unavailable"), response);
  httpserver::send(build_revoke(request.state, utils::canonical_id(request.param("device_id"))),
                   response);
}

void patch_peer_reconcile(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (!request.state.db_pool) return httpserver::send(error_reply(500, "db unavailable"), response);
  httpserver::send(build_reconcile(request), response);
}

}  // namespace voruduv_studio::handlers::settings
