/*
 * Adapts the token, context and loopback checks to the route table's Guard form, where an empty
 * optional lets the request through, a Reply ends it, and what a guard yields is stored in the
 * RouteRequest for whatever runs next.
 */
#include "httpserver/route_guards.h"

#include "httpserver/catchers.h"
#include "httpserver/state.h"

namespace voruduv_studio::httpserver::route_guards {

Reply refusal_reply(const guards::Refusal& refusal, std::string_view uri) {
  auto reply = catchers::for_status(refusal.status, uri);
  // A status without a catcher becomes a 500, yet still carries the refusal's hold.
  if (!reply) reply = catchers::internal_error();
  reply->hold = refusal.hold;
  return *reply;
}

std::optional<Reply> upload_token(RouteRequest& request) {
  auto outcome =
      guards::upload_token(request.http.headers, request.peer, request.state.token_guard_state());
  if (!outcome) return refusal_reply(outcome.error(), request.http.target);
  request.upload_token = std::move(*outcome);
  return std::nullopt;
}

std::optional<Reply> request_ctx(RouteRequest& request) {
  request.request_ctx = guards::request_ctx(request.http.headers);
  return std::nullopt;
}

std::optional<Reply> local_only(RouteRequest& request) {
  if (request.peer && request.peer->is_loopback()) return std::nullopt;
  return catchers::for_status(403, request.http.target);
}

}  // namespace voruduv_studio::httpserver::route_guards
