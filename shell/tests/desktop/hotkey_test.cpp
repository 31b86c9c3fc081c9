#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app.h"
#include "fakes/fake_audio_input.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;

// A studio that takes the connection and never answers, as one hung on a slow disk would.
class SilentStudio {
 public:
  SilentStudio() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);  // never accepted: the kernel completes the connection, nobody reads
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentStudio() { ::close(listener_); }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

size_t files_ending(const fs::path& dir, const std::string& suffix) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) n += entry.path().filename().string().ends_with(suffix);
  return n;
}

// Runs the main loop until `done` holds, noting the longest time one iteration kept it busy.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds& longest, int timeout_ms = 20000) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (clock::now() > deadline) return false;
    const auto before = clock::now();
    const bool busy = g_main_context_iteration(nullptr, FALSE);
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - before));
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ShellHotkey, AStopWaitingOnAStudioThatNeverAnswersLeavesTheWindowLive) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir root;
  httplib::Server pages;
  pages.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><body>page</body>", "text/html");
  });
  const int page_port = pages.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { pages.listen_after_bind(); });

  // Two short attempts stand for the two 30 s ones: the point is where they wait, not how long.
  SilentStudio studio;
  const auto attempt = std::chrono::milliseconds(2000);
  desktop_capture::CaptureDeps deps;
  deps.input = std::make_shared<testing::FakeAudioInput>(testing::FakeInputSetup{});
  deps.submit = {attempt, std::chrono::milliseconds(500)};
  auto cell = std::make_shared<desktop_capture::CaptureCell>("desktop-t", root.path(), studio.port(), "",
                                                             std::move(deps));
  const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/";
  auto* app = new App(cell, url, url + "settings");  // lives to the process end, like the shell's
  voruduv_studio::transcribe_notify::TranscribeNotifier notifier;
  ASSERT_TRUE(setup(*app, notifier.subscribe()));
  const fs::path recovery = root / "staging" / "desktop-recovery";
  auto press = [&] {
    auto pressed = voruduv_studio::testing::run_process({"xdotool", "key", "alt+super+r"}, {}, root.path());
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  };

  std::chrono::milliseconds longest{0};
  press();
  ASSERT_TRUE(pump_until([&] { return files_ending(recovery, ".wav") == 1; }, longest))
      << "the press did not start a recording";
  const auto recording_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  pump_until([&] { return std::chrono::steady_clock::now() > recording_until; }, longest);

  longest = std::chrono::milliseconds(0);
  press();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return files_ending(recovery, ".recover.json") == 1; }, longest))
      << "the stop never gave up on the studio";
  // Both attempts ran out while the main loop kept turning.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2 * attempt);
  // A loaded machine can hold one turn for a while; the upload would hold it for over 4.5 s.
  EXPECT_LT(longest, attempt) << "the main loop was held for " << longest.count() << " ms";
  {
    std::lock_guard lock(cell->mutex);
    EXPECT_FALSE(cell->capture.recording());
  }
  EXPECT_EQ(files_ending(recovery, ".wav"), 1u);
  pages.stop();
}

}  // namespace
}  // namespace voruduv_shell
