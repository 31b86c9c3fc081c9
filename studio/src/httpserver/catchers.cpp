/*
 * Turns a bare status or a named failure into a reply with a compact JSON error body. The named
 * builders mostly go through `json_error`, which takes its body from `error_body`; the lockout
 * reply alone uses a fixed string. `for_status` maps a status to one of these builders or to a
 * short generic message, so nothing here keeps state between calls.
 */
#include "httpserver/catchers.h"

#include <spdlog/spdlog.h>

#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::httpserver::catchers {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kRateLimitedBody =
    R"({"error":"too many failed auth attempts; back off"})";
// Pins the body's length: 10 bytes up to the message, 39 of message and 2 to close make 51, so
// rewording it fails to compile until the number is changed too.
static_assert(kRateLimitedBody.size() == 51);

}  // namespace

// Building the object through the JSON library escapes quotes and control characters in `message`,
// which pasting strings together would not.
std::string error_body(std::string_view message) {
  utils::json::Json body = utils::json::Json::object();
  body["error"] = std::string(message);
  return utils::json::dump(body);
}

Reply json_error(int status, std::string_view message) {
  return Reply{status, std::string(kJson), error_body(message), {}};
}

Reply try_again() {
  Reply reply = json_error(503, "studio busy; try again shortly");
  reply.headers.emplace_back("Retry-After", "2");
  return reply;
}

Reply not_found() {
  return json_error(404, "not found");
}

Reply unprocessable(std::string_view uri) {
  spdlog::warn("422 unprocessable entity {}", utils::log::kv("uri", uri));
  return json_error(422, "unprocessable request");
}

Reply payload_too_large() {
  return json_error(413, "request body too large");
}

Reply audio_too_large() {
  return json_error(413, "audio exceeds max upload size");
}

Reply internal_error() {
  return json_error(500, "internal server error");
}

Reply too_many_requests() {
  return Reply{429, std::string(kJson), std::string(kRateLimitedBody), {{"Retry-After", "60"}}};
}

// A 503 from here has no Retry-After header, unlike the one from `try_again`.
std::optional<Reply> for_status(int status, std::string_view uri) {
  switch (status) {
    case 404:
      return not_found();
    case 422:
      return unprocessable(uri);
    case 413:
      return payload_too_large();
    case 500:
      return internal_error();
    case 429:
      return too_many_requests();
    case 400:
      return json_error(400, "bad request");
    case 401:
      return json_error(401, "unauthorized");
    case 403:
      return json_error(403, "forbidden");
    case 503:
      return json_error(503, "service unavailable");
    case 411:
      return json_error(411, "length required");
    case 431:
      return json_error(431, "request header fields too large");
    case 501:
      return json_error(501, "not implemented");
    default:
      // Leaves the choice to the caller, so a status added elsewhere needs its own case here to
      // get a JSON body.
      return std::nullopt;
  }
}

}  // namespace voruduv_studio::httpserver::catchers
