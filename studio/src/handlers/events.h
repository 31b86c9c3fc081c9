#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "entry_notifier.h"
#include "httpserver/route.h"

namespace voruduv_studio::handlers::events {

// How often a quiet stream carries a comment, so proxies and clients see it is alive.
inline constexpr auto kHeartbeat = std::chrono::seconds(30);

// GET "/events?token=…": every notice sent after the request arrived, as server-sent events,
// until the client goes, the server stops or the stream's write fails. With authentication on,
// only the studio token in "token" opens it; with it off, a caller from another host still
// needs that token; a wrong one counts in the per-address lockout (401, then 429). A stream
// holds one of the server's stream slots; without a free slot the answer is 503. Logs nothing,
// since the target holds the token.
void events(const httpserver::RouteRequest& request, httpserver::Response& response);

// One event: "event: <name>\ndata: <data>\n\n", with CR and LF dropped from both so that no
// value can end a field early or start an event of its own. Empty data still gets its line.
std::string frame(std::string_view name, std::string_view data);
std::string frame(const entry_notifier::Notice& notice);

}  // namespace voruduv_studio::handlers::events
