/*
 * Holds many event streams open against a real studio, using one curl process for each, to check
 * delivery, the limit on streams and a clean shutdown. The listeners write to files, which the
 * tests poll until the expected text appears. Streams must be known to be subscribed before an
 * upload is sent, or its events could be missed. At the end the studio is stopped first and the
 * curl processes are collected afterwards, since their exit codes tell how the streams ended.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "support/process.h"

namespace voruduv_studio::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Reads the file from the start at each call, because curl is still appending to it. A file that
// cannot be opened gives an empty string, so polling may begin early.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `curl -N` on the event stream, as a browser holds it: one process per stream, its output in a
// file.
struct Listener {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

Listener listen_events(const StudioProcess& studio, const std::string& name) {
  Listener listener{-1, studio.data_root() / (name + ".out"), studio.data_root() / (name + ".err")};
  std::string url = "http://127.0.0.1:" + std::to_string(studio.port()) +
                    "/events?token=" + StudioProcess::kToken;
  // Without -N curl would hold events back in its buffer and the polls would see them late. The
  // --noproxy setting keeps the loopback request away from a proxy set in the environment.
  listener.pid = spawn_process({"curl", "-sS", "-N", "--noproxy", "*", url}, {}, listener.out,
                               listener.err);
  return listener;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds patience) {
  auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// The exit code, or -1 when the process did not end in time or by a signal.
int reap(pid_t pid, std::chrono::seconds patience) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, and the pid once it has ended. wait_for
  // stops at the first success, so a collected child is not waited for again.
  bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, patience);
  if (!ended) {
    kill(pid, SIGKILL);
    // The second wait blocks until the killed child is collected, so that it does not stay behind
    // as a zombie.
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens `count` streams and waits until each is subscribed: every stream greets at once, so a
// comment in its output means it is.
void open_subscribed(StudioProcess& studio, int count, std::vector<Listener>& listeners) {
  // The processes are started together and awaited afterwards, so their start-up times overlap. A
  // gtest ASSERT can only return from a void function, hence the output parameter, and callers
  // need ASSERT_NO_FATAL_FAILURE to stop when it fails.
  for (int i = 0; i < count; ++i)
    listeners.push_back(listen_events(studio, "stream-" + std::to_string(i)));
  for (const auto& listener : listeners) {
    ASSERT_TRUE(wait_for([&] { return slurp(listener.out).starts_with(":\n\n"); },
                         std::chrono::seconds(20)))
        << slurp(listener.err);
  }
}

TEST(EventStream, OpenStreamsSeeUploadsLeaveRoomForRequestsAndEndWhenTheStudioStops) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();

  std::vector<Listener> listeners;
  ASSERT_NO_FATAL_FAILURE(open_subscribed(studio, 20, listeners));

  auto client = studio.client();
  httplib::MultipartFormDataItems form = {
      {"audio", std::string(2048, '\0'), "memo.wav", "audio/wav"},
      {"device_id", "phone-1", "", ""},
      {"client_uuid", kUuid, "", ""},
      {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
      {"duration_s", "1.5", "", ""},
      {"mode", "thoughts", "", ""}};
  auto uploaded = client.Post("/upload", StudioProcess::token_header(), form);
  ASSERT_TRUE(uploaded);
  ASSERT_LT(uploaded->status, 300) << uploaded->body;

  // Twenty held streams leave the studio its threads for ordinary requests.
  auto listed = client.Get("/entries", StudioProcess::token_header());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);

  const std::string new_entry = std::string("event: new-entry\ndata: ") + kUuid + "\n\n";
  for (const auto& listener : listeners) {
    EXPECT_TRUE(wait_for(
        [&] {
          std::string seen = slurp(listener.out);
          // Both events have to be in the file, in either order.
          return seen.find(new_entry) != std::string::npos &&
                 seen.find("\"kind\":\"entry-arrived\"") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << slurp(listener.out);
  }

  auto stopping = Clock::now();
  EXPECT_EQ(studio.stop(), 0) << studio.diagnostics();
  auto stop_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
  ::testing::Test::RecordProperty("stop_ms", static_cast<int>(stop_ms));
  // The stream ends with its closing chunk, which curl takes as a clean end.
  for (const auto& listener : listeners)
    EXPECT_EQ(reap(listener.pid, std::chrono::seconds(10)), 0) << slurp(listener.err);
}

TEST(EventStream, AStreamBeyondTheCapIsRefusedAndTheStudioStillAnswers) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  std::vector<Listener> listeners;
  ASSERT_NO_FATAL_FAILURE(open_subscribed(studio, 32, listeners));
  auto client = studio.client();
  // The 33rd stream, with 32 already held. It goes through the ordinary client, since a refusal is
  // a complete reply.
  auto refused = client.Get(std::string("/events?token=") + StudioProcess::kToken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, R"({"error":"service unavailable"})");
  // A wrong token gets 401 even while the limit is reached, so the token is checked before the
  // number of streams.
  auto unauthorized = client.Get("/events?token=wrong");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  auto listed = client.Get("/entries", StudioProcess::token_header());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);

  EXPECT_EQ(studio.stop(), 0) << studio.diagnostics();
  for (const auto& listener : listeners)
    EXPECT_EQ(reap(listener.pid, std::chrono::seconds(10)), 0) << slurp(listener.err);
  // The rejected token must not turn up in the studio's output.
  EXPECT_EQ(studio.out().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace voruduv_studio::testing
