#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/route.h"

// The two routes a peer studio calls to sync: the ledger exchange and the content plane.
namespace voruduv_studio::handlers::reconcile {

// The caller the peer guard admitted.
struct PeerAuth {
  std::string device_id;
};

// One byte range asked for: a start and an inclusive end, or an open end.
struct RangeHeader {
  uint64_t start = 0;
  std::optional<uint64_t> end;
};

// "bytes=<start>-[<end>]" with unsigned decimals (one leading "+" allowed); anything else,
// several ranges and suffix lengths included, is no range.
std::optional<RangeHeader> parse_range(std::string_view value);

// GET "/reconcile/content/<uuid>/<tier>"
void content(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/reconcile/exchange"
void exchange(const httpserver::RouteRequest& request, httpserver::Response& response);

// Admits a peer studio, whatever `require_auth` says: "X-Device-Id" and "X-Upload-Token" must
// be present, an active row must be a studio's and hold the presented token, and an id without
// an active row must present the studio's own token. A phone's token never unlocks sync.
// Refusals count in the per-address lockout (401, then 429).
std::optional<httpserver::Reply> peer_auth(httpserver::RouteRequest& request);
// Never refuses; records the request's one usable byte range, if any.
std::optional<httpserver::Reply> range_header(httpserver::RouteRequest& request);

// What the two guards recorded.
const PeerAuth* admitted_peer(const httpserver::RouteRequest& request);
std::optional<RangeHeader> requested_range(const httpserver::RouteRequest& request);

}  // namespace voruduv_studio::handlers::reconcile
