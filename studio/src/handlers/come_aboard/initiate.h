#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "utils/http_client.h"

// The asking side of the come-aboard ceremony: the poll of the other studio's pending request and
// the seat on its grant.
namespace voruduv_studio::handlers::come_aboard {

// The most of another studio's answer that is read.
inline constexpr size_t kMaxPeerBodyBytes = 1u << 20;
inline constexpr std::chrono::seconds kPollDeadline{300};

// What the poll task needs of the world, so tests can drive its clock.
struct PollEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::expected<utils::http::Response, utils::http::Failure>(const std::string&)>
      get;
  static PollEnv real();
};

struct PollTask {
  std::string given_url;
  std::string pending_token;
  db::DbPool pool;
  std::chrono::seconds interval{2};
  std::string own_studio_id;
};

// Polls until a grant (then seats the peer), a refusal, any other ending answer or the
// deadline; every outcome ends in a log line.
void run_poll_task(const PollTask& task, const PollEnv& env);

// The URL with any "user:password@" removed, for log fields.
std::string strip_userinfo(std::string_view url);

// Whether `text` is an absolute http(s) URL, by its exact lowercase prefix, naming a host.
bool is_http_url(std::string_view text);

}  // namespace voruduv_studio::handlers::come_aboard
