#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "db/models.h"
#include "httpserver/ip_addr.h"
#include "httpserver/reply.h"
#include "wgctl/wgctl.h"

namespace voruduv_studio::httpserver {
struct ManagedState;
}

// The JSON bodies the pairing and come-aboard routes answer with, and the tokens pairing mints.
// They are wire formats read by phones and peer studios: keys and their order are binding.
namespace voruduv_studio::handlers::pair {

using db::models::Peer;
using httpserver::Reply;

// What the builders draw on, borrowed from the server's state for one request.
struct StudioContext {
  const config::Config& config;
  std::string_view studio_id;
  const wgctl::WgCtlState& wgctl;
  httpserver::IpAddr lan_addr;

  static StudioContext of(const httpserver::ManagedState& state);
  // True when no WireGuard interface is configured.
  bool lan_only() const { return config.wireguard_interface.empty(); }
};

// {"error": message} with 400, 503, 409 (plain), respectively.
Reply bad_request(std::string_view message);
Reply service_unavailable(std::string_view message);
// 429 {"error":"too many pairing attempts","retry_after_s":seconds}
Reply too_many_requests(uint64_t retry_after_s);
// 429 {"error":"too many pending pairing requests","retry_after_s":seconds}: the table of
// waiting requests is full, which asking again sooner does not change.
Reply pending_table_full(uint64_t retry_after_s);
// 409 {"error":message,"retry_after_s":seconds}: a request of this device is already waiting
// and lapses in that many seconds.
Reply already_pending(std::string_view message, uint64_t retry_after_s);
// 409 naming the row that holds the conflicting pairing.
Reply conflict(std::string_view message, const Peer& row);

// 202: poll with this token.
Reply build_202_response(std::string_view pending_token, const StudioContext& studio);
// 200 with the device's token and network settings; the studio body for a studio row.
Reply build_granted_response(const Peer& row, const StudioContext& studio);
Reply build_studio_granted_response(const Peer& row, const StudioContext& studio);

// The callsign the studio names itself by: of its WireGuard key when the controller can give
// it, else of its id.
std::string compute_studio_callsign(const StudioContext& studio);
// The studio's WireGuard public key, or "" when there is no controller or it cannot answer.
std::string get_studio_pubkey(const StudioContext& studio);

// 64 lowercase hex digits: the bytes of two random version-4 UUIDs.
std::string mint_token();
// The first four bytes of SHA-256 of the key text ("" when absent), "e3:b0:c4:42" style.
std::string key_fingerprint(const std::optional<std::string>& wg_pubkey);
// "http://<lan address>:<http_port>", IPv6 in brackets.
std::string lan_base_url(const StudioContext& studio);

}  // namespace voruduv_studio::handlers::pair
