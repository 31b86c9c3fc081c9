/*
 * Checks that a request comes from the owner, by the page key or by the studio token. `guard`
 * tries the cheap proofs first: the page key when authentication is off, then a token an earlier
 * guard has stored in the request. Otherwise it runs the token guard itself and stores the
 * accepted token.
 */
#include "httpserver/owner_proof.h"

#include <span>

#include "auth.h"
#include "httpserver/catchers.h"
#include "httpserver/guards.h"
#include "httpserver/state.h"
#include "utils/random.h"

namespace voruduv_studio::httpserver::owner_proof {
namespace {

bool holds_page_key(const Headers& headers) {
  auto found = headers.find(kPageKeyHeader);
  // An empty header is refused before any comparison.
  if (found == headers.end() || found->second.empty()) return false;
  const std::string& presented = found->second;
  const std::string& key = page_key();
  // Comparing in constant time keeps the response time from telling how much of a guess was right.
  return auth::constant_time_equal(
      std::span(reinterpret_cast<const uint8_t*>(presented.data()), presented.size()),
      std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace

const std::string& page_key() {
  // Drawn on the first call, and C++ makes that initialization thread-safe. A restart draws a new
  // key, so pages served before it hold one that no longer matches.
  static const std::string key = utils::random_hex(32);
  return key;
}

std::optional<Reply> guard(RouteRequest& request) {
  if (!request.state.require_auth.value && holds_page_key(request.http.headers)) {
    return std::nullopt;
  }
  // The token guard before this one already took the studio token.
  if (request.upload_token && !request.upload_token->token.empty()) return std::nullopt;
  // Static because the guard state keeps a pointer to it.
  static const guards::RequireAuth kRequired{true};
  auto state = request.state.token_guard_state();
  // Overrides the setting for this check alone; otherwise a loopback peer would pass without a
  // token when authentication is off.
  state.require_auth = &kRequired;
  auto outcome = guards::upload_token(request.http.headers, request.peer, state);
  if (!outcome) return catchers::for_status(outcome.error().status, request.http.target);
  request.upload_token = std::move(*outcome);
  return std::nullopt;
}

}  // namespace voruduv_studio::httpserver::owner_proof
