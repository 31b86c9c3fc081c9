#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "first_mate/first_mate.h"
#include "utils/error.h"
#include "utils/json.h"

namespace voruduv_studio::remote_chat {

// Requests to a remote model are bounded by this unless a caller (a test) says otherwise.
inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::minutes(10);
// About 80K tokens; a longer user text is cut on a character boundary.
inline constexpr size_t kMaxUserBytes = 320000;

// The texts that tell the two remote back ends' failures apart.
struct Wording {
  std::string_view send_failed;
  std::string_view non_2xx;
  std::string_view parse_failed;
  std::string_view timed_out;
  std::string_view log_target;
};

// The user text cut to at most kMaxUserBytes, never inside a UTF-8 character; a cut is logged.
std::string cut_user_text(std::string_view user, std::string_view log_target);

// The system and user messages as the chat APIs take them.
utils::json::Json messages(const first_mate::ChatRequest& request, std::string_view log_target);

// Posts `body` as JSON and returns the parsed reply body. Failures carry the wording's texts as
// their outermost phrase over the transport, status or parser error; the time-out has no cause.
Result<utils::json::Json> post_json(const std::string& url,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    const utils::json::Json& body, const Wording& wording,
                                    std::chrono::milliseconds limit, std::stop_token stop = {});

// The endpoint without any trailing "/".
std::string trim_endpoint(std::string endpoint);

}  // namespace voruduv_studio::remote_chat
