// POST /pair: a phone asks to be paired.
#include <spdlog/spdlog.h>

#include "auth.h"
#include "callsign/callsign.h"
#include "handlers/entries/frame.h"
#include "handlers/pair/grant.h"
#include "handlers/pair/pair.h"
#include "handlers/pair/replies.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"
#include "wgctl/wg_values.h"

namespace voruduv_studio::handlers::pair {
namespace {

using utils::json::Json;
using utils::log::kv;

// The limit counts bytes, not characters: a label of two-byte UTF-8 characters may hold 128 of
// them.
constexpr size_t kMaxLabelBytes = 256;

// Values as sent, checked for type only. pair_reply checks their content and replaces device_id by
// its canonical form before handle sees it.
struct PairRequest {
  uint32_t schema_version = 0;
  std::string device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> device_callsign;
  std::optional<std::string> wg_pubkey;
};

// The body as the JSON reader takes it: an object, or its values as an array in key order.
// Malformed JSON is 400, a well-formed body of the wrong shape (a repeated key among them) 422.
std::expected<PairRequest, int> read_request(std::string_view text) {
  // The text is parsed twice to keep the two statuses apart: once this parse has passed, a failure
  // of the stricter one below means a repeated key and not broken JSON.
  if (!utils::json::parse(text)) return std::unexpected(400);
  auto body = utils::json::parse(text, utils::json::Duplicates::kRefuse);
  if (!body) return std::unexpected(422);
  static constexpr const char* kKeys[] = {"schema_version", "device_id",   "device_label",
                                          "device_callsign", "wg_pubkey",  "app_version",
                                          "client_capabilities"};
  Json fields = Json::object();
  if (body->is_array()) {
    // At least two values are needed because the first two keys are required; the upper bound
    // keeps the index inside kKeys. An array of two fills schema_version and device_id and leaves
    // the other members absent.
    if (body->size() < 2 || body->size() > std::size(kKeys)) return std::unexpected(422);
    for (size_t i = 0; i < body->size(); ++i) fields[kKeys[i]] = (*body)[i];
  } else if (body->is_object()) {
    fields = std::move(*body);
  } else {
    return std::unexpected(422);
  }
  PairRequest request;
  auto version = fields.find("schema_version");
  // The range is tested before narrowing to 32 bits. Otherwise 4294967297 would wrap to 1 and pass
  // as the supported version in pair_reply.
  if (version == fields.end() || !version->is_number_unsigned() ||
      version->get<uint64_t>() > UINT32_MAX)
    return std::unexpected(422);
  request.schema_version = version->get<uint32_t>();
  auto id = fields.find("device_id");
  if (id == fields.end() || !id->is_string()) return std::unexpected(422);
  request.device_id = id->get<std::string>();
  for (auto [key, target] : {std::pair{"device_label", &request.device_label},
                             std::pair{"device_callsign", &request.device_callsign},
                             std::pair{"wg_pubkey", &request.wg_pubkey}}) {
    // There are two levels here: a failed read ends the request, while a successful read may still
    // hold no value, which leaves the target empty.
    auto value = utils::json::optional_string(fields, key);
    if (!value) return std::unexpected(422);
    *target = std::move(*value);
  }
  // The value is checked and then dropped. client_capabilities is named in kKeys so that an array
  // may carry it, but it is not looked at.
  if (!utils::json::optional_string(fields, "app_version")) return std::unexpected(422);
  return request;
}

// Whether the request carries the device's current upload token.
bool has_device_token(const httpserver::RouteRequest& request, db::Connection& db,
                      const std::string& device_id) {
  if (!request.http.has_header("X-Upload-Token")) return false;
  const std::string presented = request.http.get_header_value("X-Upload-Token");
  // The device has an active row here, so only its own token is accepted.
  auto verdict = auth::verify_upload_token(presented, device_id, db, "");
  // A check that fails with an error counts as no proof, just like a wrong token.
  return verdict && *verdict == auth::TokenVerdict::kAccepted;
}

// Compares with the studio-wide upload token. In handle this proof only lets `force` take effect;
// it does not get its bearer the device's own granted body.
bool has_studio_token(const httpserver::RouteRequest& request) {
  if (!request.http.has_header("X-Upload-Token")) return false;
  return auth::compare_tokens(request.http.get_header_value("X-Upload-Token"),
                              request.state.global_upload_token.token);
}

Reply already_paired(const Peer& row) {
  return conflict("device already paired", row);
}

// Revokes the active row and takes its old key off the interface.
bool revoke_and_remove(db::Connection& db, const Peer& row, const StudioContext& studio) {
  auto fail_log = [&](const Error& error) {
    spdlog::error("revoke failed at force re-pair {} {}", kv("error", error.message()),
                  kv("device_id", row.device_id));
    return false;
  };
  // The database goes first: if the revoke fails, the interface has not been touched and the old
  // pairing still stands as a whole.
  if (auto revoked = store::peers::revoke_peer(db, row.device_id); !revoked)
    return fail_log(revoked.error());
  if (studio.wgctl && row.wg_pubkey) {
    if (auto removed = studio.wgctl->remove_peer(*row.wg_pubkey); !removed)
      return fail_log(removed.error());
  }
  return true;
}

Reply handle(const httpserver::RouteRequest& request, db::Connection& db,
             const PairRequest& body, const std::optional<std::string>& key, bool force_asked,
             const StudioContext& studio) {
  // Held until handle returns, so also while execute_grant takes the grant lock below. Code that
  // already holds the grant lock must therefore not wait for this one.
  std::unique_lock lock(PairingLocks::get().request);
  const std::string& device_id = body.device_id;
  // A grant the device never collected must not hold its id as paired for ever.
  if (auto lapsed = lapse_uncollected_grants(db, studio); !lapsed) {
    spdlog::error("lapsing uncollected grants failed at /pair {}",
                  kv("error", lapsed.error().message()));
    return service_unavailable("database unavailable");
  }
  auto active = store::peers::get_by_device_id(db, device_id);
  if (active && *active) {
    const Peer& row = **active;
    const bool device_proof = has_device_token(request, db, device_id);
    // Force re-pairs only for the device itself or the owner; without proof it is ignored.
    const bool force = force_asked && (device_proof || has_studio_token(request));
    // With a key, the stored one decides. The same key brings the granted body again to a device
    // that proves itself and 409 to others; a different key needs an effective `force`.
    if (key) {
      // pair_reply has made sure that `key` decodes to 32 bytes, so it is not empty and cannot
      // match a row stored without a key.
      if (row.wg_pubkey.value_or("") == *key) {
        return device_proof ? build_granted_response(row, studio) : already_paired(row);
      }
      if (!force) return conflict("device already paired with different key", row);
      // Forcing only frees the device id. The request then goes on below like a first one and
      // becomes a new pending row, which still has to be granted.
      if (!revoke_and_remove(db, row, studio))
        return service_unavailable("failed to revoke existing peer");
    } else {
      // In LAN-only mode there is no key to compare, so the token alone tells the device from
      // others.
      if (!force) return device_proof ? build_granted_response(row, studio) : already_paired(row);
      (void)store::peers::revoke_peer(db, device_id);
    }
  }
  // WireGuard knows a peer by its public key, so two devices with one key would be a single peer
  // on the interface. A row of this same device is no conflict.
  if (key) {
    auto holder = store::peers::get_by_wg_pubkey(db, *key);
    if (holder && *holder && (*holder)->device_id != device_id)
      return conflict("key already in use by different device", **holder);
  }
  const uint64_t lifetime = studio.config.pairing.pending_expires_s;
  auto pending = store::peers::get_pending_by_device_id(db, device_id);
  // An expired row does not block a new request. With a lifetime of 300, a request made 299
  // seconds ago is still answered from its row, while one made 300 seconds ago is passed over. A
  // row whose time cannot be read does not expire and keeps blocking.
  if (pending && *pending && !is_expired((*pending)->requested_at, lifetime, utils::time::now())) {
    // Device ids cross the LAN in clear, so a repeat gets the pending token only when it brings
    // the first request's key; without keys nothing tells the device from a stranger.
    const Peer& row = **pending;
    // The test of `key` itself matters: two empty optionals compare equal, so without it a keyless
    // repeat would be handed the pending token.
    if (key && row.wg_pubkey == key) return build_202_response(row.pending_token.value_or(""), studio);
    return already_pending(key ? "pairing request already pending with another key"
                               : "pairing request already pending for this device",
                           seconds_until_expiry(row.requested_at, lifetime, utils::time::now()));
  }
  // There are three outcomes: an error, an empty value when the request may go on, or the seconds
  // to report when the table is full. The check comes after the lookup above, so a repeat is
  // answered from its own row even when there is no room.
  auto room = make_room_for_request(db, lifetime, request.peer);
  if (!room) {
    spdlog::error("pending bound check failed at /pair {}", kv("error", room.error().message()));
    return service_unavailable("database unavailable");
  }
  if (*room) return pending_table_full(**room);

  const std::string expected = callsign::derive(callsign::kPhone, device_id);
  // A wrong callsign is logged and does not stop the request, because rows are found by id and key
  // and not by callsign.
  if (body.device_callsign && *body.device_callsign != expected) {
    spdlog::warn("device_callsign mismatch — authentication proceeds by device_id+pubkey {} {} {}",
                 kv("device_id", device_id), kv("received", *body.device_callsign),
                 kv("expected", expected));
  }
  const std::string token = mint_token();
  // This time starts the request's lifetime: is_expired and seconds_until_expiry measure from the
  // stored value.
  const std::string requested_at = utils::time::now_iso8601();
  if (auto inserted =
          store::peers::insert_pending(db, device_id, body.device_label, key, token, requested_at);
      !inserted) {
    spdlog::error("insert_pending failed {}", kv("error", inserted.error().message()));
    return service_unavailable("database write failed");
  }
  note_request_address(token, request.peer);
  spdlog::info("pending pairing request created — awaiting operator grant {} {} {} {}",
               kv("device_id", device_id), kv("device_label", body.device_label.value_or("")),
               kv("device_callsign", body.device_callsign.value_or("")),
               kv("source_ip", request.peer ? request.peer->to_string() : ""));
  if (studio.config.pairing.auto_accept_pairing) {
    spdlog::warn("auto_accept_pairing enabled — granting without operator approval {}",
                 kv("device_id", device_id));
    // The row must already be inserted, since the grant finds it by this token. If the grant
    // fails, its reply goes out unchanged and the row is not marked as collected.
    Reply granted = execute_grant(db, token, studio);
    // The granted body goes to the device itself in this reply.
    if (granted.status == 200) (void)store::peers::mark_collected(db, token);
    return granted;
  }
  return build_202_response(token, studio);
}

// Checks run from cheap to costly: body shape, rate limit, settings and values come first, and a
// pooled connection is taken only for a request that has passed them.
Reply pair_reply(const httpserver::RouteRequest& request) {
  auto body = read_request(request.body);
  if (!body) {
    if (body.error() == 422) return httpserver::catchers::unprocessable(request.http.path);
    return *httpserver::catchers::for_status(400, request.http.path);
  }
  const httpserver::ManagedState& state = request.state;
  if (request.peer && state.pair_rate_limiter) {
    // The attempt is counted before the values are checked, so a request refused further down has
    // used one up too.
    auto decision = state.pair_rate_limiter->check_and_record(*request.peer);
    if (decision.locked) return too_many_requests(decision.retry_after_s);
  }
  const StudioContext studio = StudioContext::of(state);
  if (state.config.pairing.interface_strategy == "per_device") {
    return service_unavailable(
        "per_device interface_strategy not yet implemented; see 0010 § per-device-interface");
  }
  // This is the version of the request body and is independent of the schema_version in the
  // replies, which may be 2.
  if (body->schema_version != 1) {
    return bad_request(
        fmt::format("unsupported schema_version {}; expected 1", body->schema_version));
  }
  auto device_id = utils::canonical_uuid(body->device_id);
  if (!device_id) return bad_request("device_id must be a valid UUID");
  // Lookups, comparisons and the callsign use the canonical text from here on, so two spellings of
  // one UUID are one device.
  body->device_id = std::move(*device_id);
  if (body->device_label && body->device_label->size() > kMaxLabelBytes)
    return bad_request("device_label must be at most 256 bytes");
  // Stays empty in LAN-only mode even when the phone sent a key. handle tells the two modes apart
  // by this value.
  std::optional<std::string> key;
  if (!studio.lan_only()) {
    if (!body->wg_pubkey) return bad_request("wg_pubkey is required in WG mode");
    // Decoding serves only as a check; the text as sent is what gets stored and compared.
    if (auto decoded = wgctl::base64_decode_32(*body->wg_pubkey); !decoded)
      return bad_request("invalid wg_pubkey: " + decoded.error().message());
    key = body->wg_pubkey;
  }
  if (!state.db_pool) return service_unavailable("database unavailable");
  // The lease must live until handle returns, because handle works on its connection throughout.
  auto lease = state.db_pool->checkout();
  if (!lease) {
    spdlog::error("database connection unavailable at /pair {}",
                  kv("error", lease.error().message()));
    return service_unavailable("database unavailable");
  }
  const bool force = request.query_bool("force").value_or(false);
  return handle(request, lease->connection(), *body, key, force, studio);
}

}  // namespace

void pair(const httpserver::RouteRequest& request, httpserver::Response& response) {
  httpserver::send(pair_reply(request), response);
}

}  // namespace voruduv_studio::handlers::pair
