/*
 * Decides whether a request may pass by its token and its peer address, and sorts browser pages
 * from scripts. `upload_token` first asks `token_required`, then reads the header and passes the
 * token to `limited_check`, which sends a mismatch on to `wrong_guess` to be counted. Refusals
 * travel back as a status and a hold time, not as a finished reply.
 */
#include "httpserver/guards.h"

#include <spdlog/spdlog.h>

namespace voruduv_studio::httpserver::guards {
namespace {

std::optional<std::string> first_value(const Headers& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

GlobalUploadToken GlobalUploadToken::from_token(std::string token) {
  GlobalUploadToken out;
  // The hash is taken before the string is moved from; swapping these two lines would hash a
  // moved-from string.
  out.hash = auth::hash_token(token);
  out.token = std::move(token);
  return out;
}

bool token_required(bool require_auth, const std::optional<IpAddr>& peer) {
  return require_auth || !peer || !peer->is_loopback();
}

RequestCtx request_ctx(const Headers& headers) {
  RequestCtx ctx;
  ctx.hx_request = first_value(headers, "HX-Request") == "true";
  auto accept = first_value(headers, "Accept");
  ctx.wants_html = !accept || accept->empty() || accept->find("text/html") != std::string::npos ||
                   accept->find("*/*") != std::string::npos;
  return ctx;
}

std::optional<std::string> presented_token(const Headers& headers) {
  auto token = first_value(headers, "X-Upload-Token");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

std::optional<Refusal> limited_check(const std::optional<IpAddr>& peer,
                                     rate_limit::RateLimiter* limiter,
                                     const std::optional<std::string>& presented,
                                     const std::function<bool(const std::string&)>& accepts) {
  if (!presented || presented->empty()) return Refusal{401};
  // The match comes before any look at the limiter, so the right token still works from an address
  // that others' wrong guesses have locked.
  if (accepts(*presented)) return std::nullopt;
  return wrong_guess(peer, limiter);
}

Refusal wrong_guess(const std::optional<IpAddr>& peer, rate_limit::RateLimiter* limiter) {
  if (!peer || limiter == nullptr) return Refusal{401};
  auto decision = limiter->record_failure(*peer);
  if (decision.locked) return Refusal{429, decision.hold};
  return Refusal{401};
}

std::expected<UploadToken, Refusal> upload_token(const Headers& headers,
                                                 const std::optional<IpAddr>& peer,
                                                 const TokenGuardState& state) {
  // A missing setting falls to the strict side, as authentication on.
  const bool require_auth = state.require_auth == nullptr || state.require_auth->value;
  if (!token_required(require_auth, peer)) return UploadToken{};
  auto presented = presented_token(headers);
  // Only a request that presents a token gets the 500. Without one, `limited_check` answers 401
  // before it calls the lambda below, so the null `global_token` is never dereferenced.
  if (presented && state.global_token == nullptr) {
    spdlog::error("studio upload token missing from the server's managed state");
    return std::unexpected(Refusal{500});
  }
  auto refused = limited_check(peer, state.limiter, presented, [&](const std::string& token) {
    return auth::compare_token_to_hash(token, state.global_token->hash);
  });
  if (refused) return std::unexpected(*refused);
  // `presented` holds a non-empty token here, since `limited_check` refuses a missing one.
  return UploadToken{std::move(*presented)};
}

}  // namespace voruduv_studio::httpserver::guards
