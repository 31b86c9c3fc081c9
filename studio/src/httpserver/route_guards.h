#pragma once

#include <optional>
#include <string_view>

#include "httpserver/guards.h"
#include "httpserver/reply.h"
#include "httpserver/route.h"

// The frame's own guards in the form the route table takes.
namespace voruduv_studio::httpserver::route_guards {

// The reply to a token guard's refusal, held back as the refusal says.
Reply refusal_reply(const guards::Refusal& refusal, std::string_view uri);

// The studio token with the per-address lockout; yields `upload_token`.
std::optional<Reply> upload_token(RouteRequest& request);
// Never refuses; yields `request_ctx`.
std::optional<Reply> request_ctx(RouteRequest& request);
// Admits loopback peers only (127.0.0.0/8 and ::1); anyone else, and a request without a peer
// address, gets 403.
std::optional<Reply> local_only(RouteRequest& request);

}  // namespace voruduv_studio::httpserver::route_guards
