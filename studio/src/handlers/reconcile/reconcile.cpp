/*
 * Guards the sync routes and hands what the guards learned to the handlers. peer_auth and
 * range_header run before a handler and store their results in the request's guard_values under
 * fixed keys; admitted_peer and requested_range read them back. Only peer_auth can end a request,
 * while range_header just leaves its key unset when there is no usable range.
 */
#include "handlers/reconcile/reconcile.h"

#include <any>
#include <exception>

#include "auth.h"
#include "httpserver/catchers.h"
#include "httpserver/route_guards.h"
#include "httpserver/state.h"
#include "store/peers.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::reconcile {
namespace {

// Each guard and its reader must share a key, and the stored type must match the reader's
// any_cast, or the value reads as absent.
constexpr std::string_view kPeerKey = "reconcile.peer";
constexpr std::string_view kRangeKey = "reconcile.range";

// Whether the caller is a studio this one admits to its sync routes. Any failure refuses.
bool admits_peer(const httpserver::ManagedState& state, std::string_view device_id,
                 std::string_view token) {
  // The pool is used unchecked here; peer_auth tests it before this can run.
  try {
    auto lease = state.db_pool->checkout();
    if (!lease) return false;
    auto row = store::peers::get_by_device_id(lease->connection(), device_id);
    if (!row) return false;
    // A known device of another kind is refused before its token is looked at; an id with no row
    // goes on to the token check.
    if (*row && (*row)->node_kind != std::optional<std::string>("studio")) return false;
    auto verdict = auth::verify_upload_token(token, device_id, lease->connection(),
                                             state.global_upload_token.token);
    return verdict && *verdict == auth::TokenVerdict::kAccepted;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// "bytes=0-499" gives {0, 499} and "bytes=500-" gives {500, open}. An end before the start, as in
// "bytes=9-4", still parses; content answers it with 416.
std::optional<RangeHeader> parse_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = utils::text::parse_u64(value.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return RangeHeader{*start, std::nullopt};
  auto end = utils::text::parse_u64(rest);
  if (!end) return std::nullopt;
  return RangeHeader{*start, *end};
}

std::optional<httpserver::Reply> peer_auth(httpserver::RouteRequest& request) {
  const auto& headers = request.http;
  if (!request.state.db_pool || request.state.global_upload_token.token.empty()) {
    return httpserver::catchers::internal_error();
  }
  std::optional<std::string> device_id;
  if (headers.has_header("X-Device-Id")) {
    // A malformed id ends here with 400, before limited_check. A missing id goes on and fails
    // inside the check instead.
    device_id = utils::canonical_uuid(headers.get_header_value("X-Device-Id"));
    if (!device_id) return httpserver::catchers::for_status(400, headers.target);
  }
  auto refused = httpserver::guards::limited_check(
      request.peer, request.state.rate_limiter.get(),
      httpserver::guards::presented_token(headers.headers), [&](const std::string& token) {
        return device_id && admits_peer(request.state, *device_id, token);
      });
  if (refused) return httpserver::route_guards::refusal_reply(*refused, headers.target);
  // Taking the id out relies on limited_check passing only when the lambda returned true, which
  // needs an id.
  request.guard_values[std::string(kPeerKey)] = PeerAuth{std::move(*device_id)};
  return std::nullopt;
}

std::optional<httpserver::Reply> range_header(httpserver::RouteRequest& request) {
  if (request.http.has_header("Range")) {
    if (auto range = parse_range(request.http.get_header_value("Range"))) {
      request.guard_values[std::string(kRangeKey)] = *range;
    }
  }
  return std::nullopt;
}

const PeerAuth* admitted_peer(const httpserver::RouteRequest& request) {
  auto found = request.guard_values.find(kPeerKey);
  if (found == request.guard_values.end()) return nullptr;
  // Points into the request's own guard_values, so it must not outlive the request.
  return std::any_cast<PeerAuth>(&found->second);
}

std::optional<RangeHeader> requested_range(const httpserver::RouteRequest& request) {
  auto found = request.guard_values.find(kRangeKey);
  if (found == request.guard_values.end()) return std::nullopt;
  if (const auto* range = std::any_cast<RangeHeader>(&found->second)) return *range;
  return std::nullopt;
}

}  // namespace voruduv_studio::handlers::reconcile
