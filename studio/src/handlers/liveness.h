#pragma once

#include <optional>
#include <string>

#include "httpserver/route.h"

// GET /liveness: a device asks, with its own credentials, whether it is still paired and how
// full the job queue is.
namespace voruduv_studio::handlers::liveness {

// What the guard found out about the caller.
struct LivenessClaim {
  std::string pairing;  // "paired", "revoked" or "not_paired"
  std::optional<std::string> peer_last_seen;
};

// GET "/liveness"
void liveness(const httpserver::RouteRequest& request, httpserver::Response& response);

// The route's guard: admits a device presenting its own token (whatever its row's status, so a
// revoked phone learns it is revoked) or the studio token for an id without a row; yields the
// claim in guard_values["liveness_claim"]. A token that is no right token (the studio's or an
// active device's) counts in the shared failed-token limiter; a right one that claims nothing (no
// device named, another device's row) gets 401 and counts nothing. A database failure during the
// lookup answers 503 and counts nothing, so a phone is never told it is unpaired, or locked out,
// because of a database hiccup.
std::optional<httpserver::Reply> liveness_claim(httpserver::RouteRequest& request);

}  // namespace voruduv_studio::handlers::liveness
