/*
 * Holds what the remote chat back ends share: building the message list, posting JSON and tidying
 * the endpoint. A back end calls messages for its body, which cuts an overlong user text, then
 * post_json, which turns a transport failure, a bad status or an unparsable body into an error
 * worded by the caller's Wording.
 */
#include "first_mate/remote_chat.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::remote_chat {

using utils::json::Json;
using utils::log::kv;

std::string cut_user_text(std::string_view user, std::string_view log_target) {
  // A text of exactly kMaxUserBytes passes whole and unlogged.
  if (user.size() <= kMaxUserBytes) return std::string(user);
  // The logged truncated_to is the cap; the result is a little shorter when a multi-byte character
  // straddles it.
  spdlog::warn("input exceeds ~80K token estimate; truncating {} {} {}", kv("target", log_target),
               kv("original_len", user.size()), kv("truncated_to", kMaxUserBytes));
  return std::string(utils::text::utf8_prefix(user, kMaxUserBytes));
}

Json messages(const first_mate::ChatRequest& request, std::string_view log_target) {
  Json system = {{"role", "system"}, {"content", request.system}};
  Json user = {{"role", "user"}, {"content", cut_user_text(request.user, log_target)}};
  return Json::array({std::move(system), std::move(user)});
}

Result<Json> post_json(const std::string& url,
                       std::vector<std::pair<std::string, std::string>> headers, const Json& body,
                       const Wording& wording, std::chrono::milliseconds limit,
                       std::stop_token stop) {
  utils::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.headers.insert(request.headers.begin(), {"Content-Type", "application/json"});
  request.body = utils::json::dump(body);
  request.timeout = limit;
  request.stop = std::move(stop);

  auto response = utils::http::perform(request);
  if (!response) {
    // Tested before the general transport error, because a time-out gets its own text and the
    // kUnavailable kind.
    if (response.error().timed_out) {
      return fail(ErrorKind::kUnavailable, std::string(wording.timed_out));
    }
    return wrap(std::move(response.error().error), std::string(wording.send_failed));
  }
  // A redirect status such as 302 that reaches this point is a failure too, and the reply body is
  // not parsed.
  if (response->status < 200 || response->status > 299) {
    return wrap(Error(ErrorKind::kUnavailable, fmt::format("HTTP status {}", response->status)),
                std::string(wording.non_2xx));
  }
  auto parsed = utils::json::parse(response->body);
  if (!parsed) return wrap(std::move(parsed), std::string(wording.parse_failed));
  return std::move(*parsed);
}

// Callers append a path that starts with "/", so "host//" must become "host" to avoid a doubled
// slash.
std::string trim_endpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace voruduv_studio::remote_chat
