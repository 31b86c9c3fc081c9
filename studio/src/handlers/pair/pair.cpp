/*
 * Serves the pairing routes: the waiting list, the device's poll, the owner's grant or refusal,
 * and the roster. Each public handler borrows a connection through one wrapper, which answers 503
 * when there is none and sends the reply its route returns. Decisions go to the shared execute
 * functions, while the poll turns the row's status into an HTTP status the device can act on.
 * Reading can change rows too: a poll marks a grant collected or retires an expired request, and
 * the roster first lapses old grants.
 */
#include "handlers/pair/pair.h"

#include <spdlog/spdlog.h>

#include "callsign/callsign.h"
#include "handlers/entries/frame.h"
#include "handlers/pair/grant.h"
#include "handlers/pair/replies.h"
#include "httpserver/state.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::handlers::pair {
namespace {

using utils::json::Json;
using utils::log::kv;

// Keeps the key in the body with a null, so a reader need not tell a missing key from a missing
// value.
Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Runs `route` with one pooled connection; none answers 503 after logging `where`.
template <typename Fn>
void with_connection(const httpserver::RouteRequest& request, httpserver::Response& response,
                     std::string_view where, Fn&& route) {
  if (!request.state.db_pool) {
    spdlog::error("{} {}", where, kv("error", "no database pool"));
    httpserver::send(service_unavailable("database unavailable"), response);
    return;
  }
  auto lease = request.state.db_pool->checkout();
  if (!lease) {
    spdlog::error("{} {}", where, kv("error", lease.error().message()));
    httpserver::send(service_unavailable("database unavailable"), response);
    return;
  }
  // The lease outlives the route's call but not this function, so a route must return a finished
  // reply and keep no reference to the connection.
  httpserver::send(route(lease->connection()), response);
}

Reply poll(db::Connection& db, std::string_view token, const StudioContext& studio) {
  // Unlike get_pending_by_token, this lookup also has to find decided rows, since the device
  // learns the outcome from them.
  auto found = store::peers::get_by_pending_token(db, token);
  if (!found) {
    spdlog::error("db query failed at poll_pending {}", kv("error", found.error().message()));
    return service_unavailable("database unavailable");
  }
  if (!*found) return entries::error_reply(404, "unknown pending_token");
  const Peer& row = **found;
  const uint64_t lifetime = studio.config.pairing.pending_expires_s;
  const utils::time::Instant now = utils::time::now();
  Json body = Json::object();
  if (row.status == "active") {
    if (within_grant_window(row.approved_at, lifetime, now)) {
      // Marked before the token is handed out: a grant given but left unmarked would still be
      // lapsed as uncollected, although the device holds its token. If marking fails, the device
      // gets 503 and can poll again. Repeated polls inside the window get the granted body each
      // time.
      if (auto marked = store::peers::mark_collected(db, token); !marked) {
        spdlog::error("db update failed at poll_pending {}", kv("error", marked.error().message()));
        return service_unavailable("database unavailable");
      }
      return build_granted_response(row, studio);
    }
    // Past the window the token is no longer shown, even though the row is still active.
    body["status"] = "expired";
    body["error"] = "pairing request expired";
    return entries::json_reply(body, 410);
  }
  // The row says "denied" while the device is told "refused".
  if (row.status == "denied") {
    body["status"] = "refused";
    return entries::json_reply(body, 403);
  }
  if (row.status == "pending") {
    if (!is_expired(row.requested_at, lifetime, now)) {
      // A 202 tells the device to keep asking, at the pace the configuration sets.
      body["status"] = "pending";
      body["poll_after_s"] = studio.config.pairing.pair_poll_after_s;
      return entries::json_reply(body, 202);
    }
    {
      // Retired under the grant lock and only while still pending, so a grant that won the
      // race is never turned into a refusal.
      std::lock_guard lock(PairingLocks::get().grant);
      auto again = store::peers::get_pending_by_token(db, token);
      // The result is ignored because the 410 below follows from the request's age, whether or not
      // the row could be retired.
      if (again && *again) (void)store::peers::refuse_pending(db, token);
    }
    body["status"] = "expired";
    body["error"] = "pairing request expired";
    return entries::json_reply(body, 410);
  }
  if (row.status == "revoked") {
    body["status"] = "expired";
    body["error"] = "pairing request expired or revoked";
    return entries::json_reply(body, 410);
  }
  // Statuses not handled above end here with a warning and a 503, so an unknown state is never
  // reported as a grant or a refusal.
  spdlog::warn("unexpected peer status at poll_pending {}", kv("status", row.status));
  return service_unavailable("unexpected peer state");
}

Reply pending_list(db::Connection& db, const StudioContext& studio) {
  auto rows = store::peers::list_pending(db);
  if (!rows) {
    spdlog::error("list_pending db query failed {}", kv("error", rows.error().message()));
    return service_unavailable("database unavailable");
  }
  Json items = Json::array();
  for (const Peer& row : *rows) {
    // Expired rows are only left out of the list, not changed; retiring them is left to the poll
    // and to make_room_for_request.
    if (is_expired(row.requested_at, studio.config.pairing.pending_expires_s,
                   utils::time::now()))
      continue;
    // A row without a node kind counts as a phone, both for the callsign here and in the
    // "node_kind" field below.
    const bool is_studio = row.node_kind == "studio";
    Json item = Json::object();
    item["device_id"] = row.device_id;
    item["device_label"] = or_null(row.device_label);
    item["device_callsign"] =
        callsign::derive(is_studio ? callsign::kStudio : callsign::kPhone, row.device_id);
    item["node_kind"] = row.node_kind.value_or("phone");
    item["requested_at"] = or_null(row.requested_at);
    item["pending_token"] = or_null(row.pending_token);
    items.push_back(std::move(item));
  }
  Json body = Json::object();
  body["studio_id"] = std::string(studio.studio_id);
  body["studio_label"] = studio.config.mdns.instance_name;
  body["studio_callsign"] = compute_studio_callsign(studio);
  body["items"] = std::move(items);
  return entries::json_reply(body, 200);
}

Reply roster_of(db::Connection& db, const StudioContext& studio) {
  // Runs first, so a grant whose window has closed is not listed as an active device. It takes and
  // releases the grant lock itself, and its failure ends the roster with a 503.
  if (auto lapsed = lapse_uncollected_grants(db, studio); !lapsed) {
    spdlog::error("roster db query failed {}", kv("error", lapsed.error().message()));
    return service_unavailable("database unavailable");
  }
  auto rows = store::peers::list_active(db);
  if (!rows) {
    spdlog::error("roster db query failed {}", kv("error", rows.error().message()));
    return service_unavailable("database unavailable");
  }
  Json items = Json::array();
  for (const Peer& row : *rows) {
    // An absent node kind does not equal "studio", so such a row stays in the roster as a phone.
    if (row.node_kind == "studio") continue;
    Json item = Json::object();
    item["device_id"] = row.device_id;
    item["device_label"] = or_null(row.device_label);
    item["device_callsign"] = callsign::derive(callsign::kPhone, row.device_id);
    item["last_seen_at"] = or_null(row.last_seen_at);
    items.push_back(std::move(item));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return entries::json_reply(body, 200);
}

}  // namespace

void list_pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "db unavailable at list_pending", [&](db::Connection& db) {
    return pending_list(db, StudioContext::of(request.state));
  });
}

void poll_pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "db unavailable at /pair/pending poll",
                  [&](db::Connection& db) {
                    return poll(db, request.param("token"), StudioContext::of(request.state));
                  });
}

void grant_pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "db unavailable at grant_pending", [&](db::Connection& db) {
    // The connection is already leased when execute_grant takes the grant lock. Refusals, polls
    // and the roster keep the same order, so none of them waits for a connection while holding
    // that lock.
    return execute_grant(db, request.param("token"), StudioContext::of(request.state));
  });
}

void refuse_pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "db unavailable at refuse_pending", [&](db::Connection& db) {
    // Needs no studio context, since a key goes onto the interface only during a grant and a
    // refusal has none to remove.
    return execute_refusal(db, request.param("token"));
  });
}

void roster(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "roster db query failed", [&](db::Connection& db) {
    return roster_of(db, StudioContext::of(request.state));
  });
}

}  // namespace voruduv_studio::handlers::pair
