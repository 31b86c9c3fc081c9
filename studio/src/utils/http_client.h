#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include <sys/socket.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace voruduv_studio::utils::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connection included, must end within this.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // When set, the request also fails (as timed out) once fewer than `low_speed_bytes` a second
  // move for `low_speed_time`: a slow link that makes progress is given the time it needs.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // A larger response body is refused instead of filling memory.
  size_t max_response_bytes = 64u << 20;
  // A stop request ends the transfer within about a second ("cancelled").
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
  // The response's header lines, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request did not produce a response. A time-out is told apart because callers report it
// with their own message and no cause.
struct Failure {
  bool timed_out = false;
  Error error;
};

// One libcurl handle kept across requests, so requests to the same peer reuse its open
// connections instead of opening one each. One thread at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The handle, reset to default options with its connections kept; null when none was made.
  void* fresh_handle();

 private:
  void* handle_ = nullptr;
};

// As `perform` below, on the session's handle.
std::expected<Response, Failure> perform(Session& session, const Request& request);

// Sends one request with libcurl and reads the whole response. Only absolute http and https URLs
// are used, so no other scheme can be reached and no scheme is guessed. A redirect is never
// followed: any 3xx answer is the request's failure ("refused redirect 307 to <location>"), since
// a followed redirect would let the server aim the studio's own request at the studio. Header
// names and values holding control characters are refused before anything is sent. Loopback is
// never sent through a proxy. Thread-safe: each call has its own handle.
std::expected<Response, Failure> perform(const Request& request);

// The status line and the headers a streamed body is read against.
struct Head {
  long status = 0;
  std::string reason;  // the standard phrase of the status, else the server's own
  std::optional<uint64_t> content_length;
  std::optional<std::string> content_range;
  // The body comes in chunks, so a transfer that succeeds has read the closing chunk.
  bool chunked = false;
};

// Whether a redirected request may connect to this socket address; a failure says why not.
using AddressCheck = std::function<Status(const sockaddr& address)>;

struct StreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The transfer fails when fewer than `low_speed_bytes` a second arrive for `low_speed_time`.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  // Requesting a stop aborts the transfer.
  std::stop_token stop;
  // When set, the transfer also ends (as stalled) once this much time has passed.
  std::optional<std::chrono::milliseconds> deadline;
  // When set, redirects are followed (up to 10), each hop on a fresh connection whose resolved
  // address this approves before the connection is opened, so a name that resolves again to
  // another address cannot slip past it. When empty, a 3xx answer is the request's failure.
  AddressCheck redirect_check;
};

// Why a streamed GET ended early. An error returned by a callback comes back unchanged with
// `from_callback`; otherwise `after_head` tells a failure to send the request or read its head
// from one while the body was read.
struct StreamFailure {
  bool after_head = false;
  bool from_callback = false;
  Error error;
};

// A GET whose body is handed over chunk by chunk as it arrives, never held whole; same URL,
// proxy and header rules as `perform`, redirects only as `redirect_check` allows, no overall
// time-out. `on_head` sees the final
// response's head once, before any chunk (also for a reply without a body); an error from either
// callback stops the transfer. Thread-safe: each call has its own handle.
std::expected<void, StreamFailure> stream_get(
    const StreamRequest& request, const std::function<Status(const Head&)>& on_head,
    const std::function<Status(std::span<const char>)>& on_chunk);
// The same on the session's handle.
std::expected<void, StreamFailure> stream_get(
    Session& session, const StreamRequest& request,
    const std::function<Status(const Head&)>& on_head,
    const std::function<Status(std::span<const char>)>& on_chunk);

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view standard_reason(long status);

// Checks that `url` is an absolute http or https URL with a host.
Status check_url(const std::string& url);

// The absolute URL a Location value names, read against the URL that answered it.
Result<std::string> resolve_location(const std::string& base, const std::string& location);

}  // namespace voruduv_studio::utils::http
