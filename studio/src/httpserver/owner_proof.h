#pragma once

#include <optional>
#include <string>

#include "httpserver/reply.h"
#include "httpserver/route.h"

// The proof a route that deletes the log or a peer asks for beside "from loopback": a request
// the studio's own client was redirected into, or one a foreign page made, comes from loopback
// too, but carries neither the studio token nor the key only the studio's own pages hold.
namespace voruduv_studio::httpserver::owner_proof {

// The header a page sends the key back in.
inline constexpr const char* kPageKeyHeader = "X-Page-Key";

// A secret drawn once per start and written into every page the studio serves.
const std::string& page_key();

// Admits the studio token in "X-Upload-Token" (counted against the address as every token is),
// or, with `require_auth` off, the page key in its header. A request holding neither gets 401.
std::optional<Reply> guard(RouteRequest& request);

}  // namespace voruduv_studio::httpserver::owner_proof
