#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "auth.h"
#include "httpserver/ip_addr.h"
#include "httpserver/message.h"
#include "httpserver/rate_limit.h"

namespace voruduv_studio::httpserver::guards {

// Whether the client is a page in a browser or a script asking for JSON.
struct RequestCtx {
  bool hx_request = false;
  bool wants_html = false;
};

// The token the request presented; empty when authentication is off.
struct UploadToken {
  std::string token;
};

// The studio upload token as loaded at start-up and its hash, which the guards compare against.
struct GlobalUploadToken {
  std::string token;
  auth::TokenHash hash{};

  static GlobalUploadToken from_token(std::string token);
};

struct RequireAuth {
  bool value = true;
};

// A guard's refusal: the bare status that a catcher turns into the reply, and how long the
// reply is held back (a locked address's wrong token).
struct Refusal {
  int status;
  std::chrono::milliseconds hold{0};
};

// What the token guard reads from the server's managed state. An absent `require_auth` counts as
// authentication on; an absent `global_token` refuses with 500 when a token is needed.
struct TokenGuardState {
  const RequireAuth* require_auth = nullptr;
  const GlobalUploadToken* global_token = nullptr;
  rate_limit::RateLimiter* limiter = nullptr;
};

// Whether a request must present a token. With authentication off only a loopback peer
// (127.0.0.0/8, ::1) goes without one, so a studio listening on every address does not open the
// log to its network; any other peer, and a request without a peer address, still needs it.
bool token_required(bool require_auth, const std::optional<IpAddr>& peer);

// Never refuses. Reads the first "HX-Request" and "Accept" values.
RequestCtx request_ctx(const Headers& headers);

// The token a request presents in "X-Upload-Token"; none when the header is missing or empty.
std::optional<std::string> presented_token(const Headers& headers);

// One check of a presented token under the per-address lockout, for every route that takes a
// token. A request that presents none is answered 401 and counts for nothing: it guessed
// nothing, and any page the owner opens can send one from the owner's own address. A token
// `accepts` takes passes whatever the address's count; one it refuses is a wrong guess.
// Without a peer address or a limiter, `accepts` alone decides.
std::optional<Refusal> limited_check(const std::optional<IpAddr>& peer,
                                     rate_limit::RateLimiter* limiter,
                                     const std::optional<std::string>& presented,
                                     const std::function<bool(const std::string&)>& accepts);

// A wrong token from `peer`: counted, and answered 401, or 429 held back once the address is
// locked. Without a peer address or a limiter, a bare 401.
Refusal wrong_guess(const std::optional<IpAddr>& peer, rate_limit::RateLimiter* limiter);

// Admits a request presenting the studio token in "X-Upload-Token", as `limited_check` counts
// and refuses. Without a client address the limiter is not used.
std::expected<UploadToken, Refusal> upload_token(const Headers& headers,
                                                 const std::optional<IpAddr>& peer,
                                                 const TokenGuardState& state);

}  // namespace voruduv_studio::httpserver::guards
