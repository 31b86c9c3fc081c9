#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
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
  // A larger response body is refused instead of filling memory.
  size_t max_response_bytes = 64u << 20;
  // A stop request ends the transfer within about a second ("cancelled").
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
  // The final response's header lines (after any redirect), names as sent.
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

// Sends one request with libcurl and reads the whole response. Only absolute http and https URLs
// are used, redirects included (up to 10), so no other scheme can be reached and no scheme is
// guessed. Header names and values holding control characters are refused before anything is
// sent. Loopback is never sent through a proxy. Thread-safe: each call has its own handle.
std::expected<Response, Failure> perform(const Request& request);

// Checks that `url` is an absolute http or https URL with a host.
Status check_url(const std::string& url);

}  // namespace voruduv_studio::utils::http
