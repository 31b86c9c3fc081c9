/*
 * Waits for another studio's decision on a come-aboard request and stores the seat when it is
 * granted. run_poll_task repeats a GET on the pending token until an answer ends it, and hands a
 * 200 body to seat_granted, which checks each value before it takes a connection and writes the
 * peer row. Time, sleep and HTTP all come through PollEnv. Nobody waits for a result, so failures
 * are logged and not returned. The two URL helpers also serve the request handlers.
 */
#include "handlers/come_aboard/initiate.h"

#include <thread>

#include <spdlog/spdlog.h>

#include "callsign/callsign.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::come_aboard {
namespace {

using utils::json::Json;
using utils::log::kv;

// Besides the length, this guarantees that the token holds no "/", "?" or other character that
// would change the poll URL it is appended to.
bool is_lower_hex_token(std::string_view token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A body that cannot be parsed turns into an empty object, which seat_granted then reports as
// missing fields.
Json json_or_empty(const std::string& body) {
  auto parsed = utils::json::parse(body);
  return parsed ? std::move(*parsed) : Json::object();
}

std::optional<std::string> text_member(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The grant's values, checked before anything is stored: another studio is outside input.
void seat_granted(const PollTask& task, const Json& body, const std::string& peer) {
  // These three are required, while the label read further down may be absent. The original
  // spelling of the id is kept for the log in case it is refused.
  auto named_id = text_member(body, "studio_id");
  auto upload_token = text_member(body, "upload_token");
  auto base_url = text_member(body, "peer_base_url");
  if (!named_id || !upload_token || !base_url) {
    spdlog::error("granted come-aboard body missing fields {}", kv("peer", peer));
    return;
  }
  // A peer that names this studio's own id would make it seat itself, so that is refused along
  // with ids that do not parse.
  const std::optional<std::string> studio_id = utils::canonical_uuid(*named_id);
  if (!studio_id || *studio_id == task.own_studio_id) {
    spdlog::error("granted come-aboard body names an unusable studio id {} {}", kv("peer", peer),
                  kv("studio_id", *named_id));
    return;
  }
  if (!is_lower_hex_token(*upload_token)) {
    spdlog::error("granted come-aboard token is not 64 lowercase hex {}", kv("peer", peer));
    return;
  }
  if (!is_http_url(*base_url)) {
    spdlog::error("granted come-aboard body has a base url that is not http(s) {}",
                  kv("peer", peer));
    return;
  }
  std::optional<std::string> label = text_member(body, "studio_label");
  // Taken only after the values have passed, so a bad answer costs no connection.
  auto lease = task.pool.checkout();
  if (!lease) {
    spdlog::error("db unavailable seating come-aboard peer {}", kv("error", lease.error().message()));
    return;
  }
  auto existing = store::peers::get_by_device_id_any_status(lease->connection(), *studio_id);
  if (!existing) {
    spdlog::error("db unavailable seating come-aboard peer {}",
                  kv("error", existing.error().message()));
    return;
  }
  // The id comes from the peer, so it could match a phone's row, which must not be overwritten
  // with a studio's token and URL.
  if (*existing && (*existing)->node_kind != "studio") {
    spdlog::error("granted come-aboard body names a paired phone {} {}", kv("peer", peer),
                  kv("studio_id", *studio_id));
    return;
  }
  // A studio the owner revoked or refused is seated again only after it comes aboard anew.
  if (*existing && ((*existing)->status == "revoked" || (*existing)->status == "denied")) {
    spdlog::error("granted come-aboard body names a closed studio row {} {} {}", kv("peer", peer),
                  kv("studio_id", *studio_id), kv("status", (*existing)->status));
    return;
  }
  auto seated = store::peers::seat_studio_outbound_peer(lease->connection(), *studio_id, label,
                                                        *upload_token, *base_url);
  if (!seated) {
    spdlog::error("seat_studio_outbound_peer failed (web initiate) {}",
                  kv("error", seated.error().message()));
    return;
  }
  spdlog::info("come-aboard: outbound direction seated from web initiate {}",
               kv("peer", callsign::derive(callsign::kStudio, *studio_id)));
}

}  // namespace

// The environment of the live thread: a monotonic clock, so changes to the system time do not move
// the deadline, and a GET limited to ten seconds and kMaxPeerBodyBytes.
PollEnv PollEnv::real() {
  PollEnv env;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
  env.get = [](const std::string& url) {
    utils::http::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    request.max_response_bytes = kMaxPeerBodyBytes;
    return utils::http::perform(request);
  };
  return env;
}

std::string strip_userinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool is_http_url(std::string_view text) {
  size_t start = 0;
  if (text.starts_with("http://")) {
    start = 7;
  } else if (text.starts_with("https://")) {
    start = 8;
  } else {
    return false;
  }
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // A bracketed IPv6 literal holds colons of its own; elsewhere a colon starts the port.
  const std::string_view host = authority.starts_with('[')
                                    ? authority.substr(0, authority.find(']') + 1)
                                    : authority.substr(0, authority.find(':'));
  return !host.empty() && host != "[]";
}

void run_poll_task(const PollTask& task, const PollEnv& env) {
  const std::string peer = strip_userinfo(task.given_url);
  if (!is_lower_hex_token(task.pending_token)) {
    spdlog::warn("come-aboard pending_token is not 64 lowercase hex; not polling {}",
                 kv("peer", peer));
    return;
  }
  const std::string url = task.given_url + "/come-aboard/pending/" + task.pending_token;
  const auto deadline = env.now() + kPollDeadline;
  for (;;) {
    // Checked before the sleep, so one last poll may start after the deadline: at 299 seconds with
    // an interval of 2, it goes out at 301.
    if (env.now() > deadline) {
      spdlog::warn("come-aboard poll timed out before grant {}", kv("peer", peer));
      return;
    }
    env.sleep(task.interval);
    auto answer = env.get(url);
    // A failed connection is not an answer, so the loop tries again until the deadline.
    if (!answer) {
      std::string error = answer.error().timed_out ? "timed out" : answer.error().error.message();
      spdlog::warn("come-aboard poll request failed {} {}", kv("error", error), kv("peer", peer));
      continue;
    }
    if (answer->status == 202) continue;
    if (answer->status == 200) {
      seat_granted(task, json_or_empty(answer->body), peer);
      return;
    }
    if (answer->status == 403) {
      spdlog::info("peer operator refused come-aboard {}", kv("peer", peer));
      return;
    }
    // A 404 for an unknown token and a 410 for an expired grant both end here, as asking again
    // would not change them.
    spdlog::warn("unexpected come-aboard poll status {} {}", kv("peer", peer),
                 kv("status", answer->status));
    return;
  }
}

}  // namespace voruduv_studio::handlers::come_aboard
