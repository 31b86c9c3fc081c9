/*
 * Turns peer rows and the studio's settings into the replies of pairing: refusals, the pending
 * notice, and granted bodies in three shapes. build_granted_response picks the shape, first by the
 * row's node kind and then by whether a WireGuard interface is configured. The refusals that carry
 * a waiting time share one builder, and the LAN addresses in all bodies come from one helper, so
 * they agree. The code neither touches the database nor keeps state between calls; what it needs
 * beyond its arguments is the WireGuard controller's answer for the studio's key.
 */
#include "handlers/pair/replies.h"

#include <fmt/format.h>

#include "callsign/callsign.h"
#include "handlers/entries/frame.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "utils/json.h"
#include "utils/random.h"
#include "utils/sha256.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::pair {
namespace {

using utils::json::Json;

// Seconds between the keepalives a phone is told to send, so that NAT and firewall mappings on the
// way stay open while the tunnel is idle.
constexpr int kKeepaliveS = 25;

std::string or_empty(const std::optional<std::string>& value) {
  return value.value_or("");
}

// Callers append ":port" to the result, and an IPv6 address has colons of its own: fe80::1 must
// become [fe80::1] for the port to be told apart.
std::string host_text(const httpserver::IpAddr& address) {
  return address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
}

std::string studio_wg_address(const config::Config& config) {
  auto address = config.pairing.studio_wg_ip();
  return address ? *address : "unknown";
}

Reply json(const Json& body, int status) {
  return entries::json_reply(body, status);
}

}  // namespace

// The braces fill the fields by position, so their order must follow the struct. Config, id and
// controller are borrowed, so the context must not outlive `state`.
StudioContext StudioContext::of(const httpserver::ManagedState& state) {
  return StudioContext{state.config, state.studio_id, state.wgctl, state.lan_addr};
}

Reply bad_request(std::string_view message) {
  return httpserver::catchers::json_error(400, message);
}

Reply service_unavailable(std::string_view message) {
  return httpserver::catchers::json_error(503, message);
}

namespace {

Reply with_retry(int status, std::string_view message, uint64_t retry_after_s) {
  Json body = Json::object();
  body["error"] = std::string(message);
  body["retry_after_s"] = retry_after_s;
  return json(body, status);
}

}  // namespace

Reply too_many_requests(uint64_t retry_after_s) {
  return with_retry(429, "too many pairing attempts", retry_after_s);
}

Reply pending_table_full(uint64_t retry_after_s) {
  return with_retry(429, "too many pending pairing requests", retry_after_s);
}

Reply already_pending(std::string_view message, uint64_t retry_after_s) {
  return with_retry(409, message, retry_after_s);
}

Reply conflict(std::string_view message, const Peer& row) {
  Json body = Json::object();
  body["error"] = std::string(message);
  body["device_id"] = row.device_id;
  // The key is present even without a time, as null, so a reader need not test for a missing
  // member.
  body["existing_paired_at"] = row.paired_at ? Json(*row.paired_at) : Json(nullptr);
  body["existing_wg_pubkey_fingerprint"] = key_fingerprint(row.wg_pubkey);
  body["hint"] = "operator-initiated re-pair required; see /pair?force=true";
  return json(body, 409);
}

Reply build_202_response(std::string_view pending_token, const StudioContext& studio) {
  Json body = Json::object();
  body["schema_version"] = 2;
  body["status"] = "pending";
  body["pending_token"] = std::string(pending_token);
  body["studio_id"] = std::string(studio.studio_id);
  body["studio_label"] = studio.config.mdns.instance_name;
  body["studio_callsign"] = compute_studio_callsign(studio);
  body["poll_after_s"] = studio.config.pairing.pair_poll_after_s;
  body["expires_in_s"] = studio.config.pairing.pending_expires_s;
  return json(body, 202);
}

Reply build_granted_response(const Peer& row, const StudioContext& studio) {
  // Studio rows leave here before the mode is looked at, so a peer studio gets the same kind of
  // body with or without WireGuard.
  if (row.node_kind == "studio") return build_studio_granted_response(row, studio);
  std::string callsign = compute_studio_callsign(studio);
  std::string lan = lan_base_url(studio);
  Json body = Json::object();
  body["schema_version"] = 2;
  // Without an interface there are no tunnel members at all; the phone gets its token and the LAN
  // addresses.
  if (studio.lan_only()) {
    body["mode"] = "lan-only";
    body["studio_id"] = std::string(studio.studio_id);
    body["studio_label"] = studio.config.mdns.instance_name;
    body["studio_callsign"] = callsign;
    body["upload_token"] = or_empty(row.upload_token);
    body["lan_upload_endpoint"] = lan + "/upload";
    body["lan_status_endpoint"] = lan + "/status";
    body["paired_at"] = or_empty(row.paired_at);
    return json(body, 200);
  }
  std::string address = studio_wg_address(studio.config);
  std::string wg_base = fmt::format("http://{}:{}", address, studio.config.http_port);
  std::string route = address + "/32";
  body["mode"] = "wg-paired";
  body["studio_id"] = std::string(studio.studio_id);
  body["studio_label"] = studio.config.mdns.instance_name;
  body["studio_callsign"] = callsign;
  body["studio_wg_pubkey"] = get_studio_pubkey(studio);
  body["studio_wg_endpoint"] =
      fmt::format("{}:{}", host_text(studio.lan_addr), studio.config.wireguard_endpoint_port);
  body["studio_wg_allowed_ips"] = Json::array({route});
  body["phone_wg_address"] = or_empty(row.allowed_ip);
  body["phone_wg_allowed_ips"] = Json::array({route});
  body["phone_wg_dns"] = nullptr;
  body["upload_token"] = or_empty(row.upload_token);
  body["upload_endpoint"] = wg_base + "/upload";
  body["status_endpoint"] = wg_base + "/status";
  body["lan_upload_endpoint"] = lan + "/upload";
  body["lan_status_endpoint"] = lan + "/status";
  body["persistent_keepalive_s"] = kKeepaliveS;
  body["paired_at"] = or_empty(row.paired_at);
  return json(body, 200);
}

Reply build_studio_granted_response(const Peer& row, const StudioContext& studio) {
  Json body = Json::object();
  body["schema_version"] = 1;
  body["status"] = "granted";
  body["studio_id"] = std::string(studio.studio_id);
  body["studio_label"] = studio.config.mdns.instance_name;
  // This is derived from the studio id even when a WireGuard key exists, unlike
  // compute_studio_callsign, so the two can name one studio differently.
  body["studio_callsign"] = callsign::derive(callsign::kStudio, studio.studio_id);
  body["upload_token"] = or_empty(row.upload_token);
  body["peer_base_url"] = lan_base_url(studio);
  return json(body, 200);
}

std::string compute_studio_callsign(const StudioContext& studio) {
  // In LAN-only mode the controller is not asked even if there is one. A controller that gives no
  // key is no error here; the id takes over.
  if (!studio.lan_only() && studio.wgctl) {
    auto key = studio.wgctl->studio_pubkey();
    if (key) return callsign::derive(callsign::kStudio, *key);
  }
  return callsign::derive(callsign::kStudio, studio.studio_id);
}

std::string get_studio_pubkey(const StudioContext& studio) {
  if (!studio.wgctl) return "";
  auto key = studio.wgctl->studio_pubkey();
  return key ? *key : "";
}

std::string mint_token() {
  // Each UUID gives 16 bytes, or 32 digits. Version 4 fixes six bits in each, which leaves 2 × 122
  // = 244 random bits.
  const utils::Uuid first = utils::Uuid::generate_v4();
  const utils::Uuid second = utils::Uuid::generate_v4();
  return utils::to_hex(first.bytes()) + utils::to_hex(second.bytes());
}

std::string key_fingerprint(const std::optional<std::string>& wg_pubkey) {
  // The hash is taken over the key's text, not its decoded bytes. Four of the 32 digest bytes let
  // a person tell keys apart without the reply showing the key, but they do not prove that two
  // keys are equal.
  utils::Sha256Digest digest = utils::sha256(or_empty(wg_pubkey));
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string lan_base_url(const StudioContext& studio) {
  return fmt::format("http://{}:{}", host_text(studio.lan_addr), studio.config.http_port);
}

}  // namespace voruduv_studio::handlers::pair
