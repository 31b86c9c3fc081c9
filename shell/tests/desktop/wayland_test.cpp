#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "desktop/shell_process.h"
#include "fakes/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell::testing {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// A headless Wayland compositor on a socket of its own in the suite's runtime folder.
class HeadlessWeston {
 public:
  explicit HeadlessWeston(const fs::path& scratch) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    socket_ = "ostrelle-wl-" + std::to_string(::getpid());
    pid_ = voruduv_studio::testing::spawn_process(
        {"weston", "--backend=headless-backend.so", "--socket=" + socket_, "--idle-time=0"}, {},
        scratch / "weston.out", scratch / "weston.err");
    for (int i = 0; i < 100 && runtime != nullptr && !fs::exists(fs::path(runtime) / socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = runtime != nullptr && fs::exists(fs::path(runtime) / socket_);
  }
  ~HeadlessWeston() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The line that says how the owner can toggle, or empty.
std::string offered(const ShellProcess& shell) {
  const std::string log = shell.out() + shell.err();
  const auto at = log.find("capture toggle offered");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// On Wayland no X grab sees the keys: the shell claims no hotkey and says that the owner binds
// "voruduv-shell --toggle" instead, natively and under XWayland alike.
TEST(ShellWayland, TheShellSaysItOffersTheToggleCommandAndClaimsNoHotkey) {
  TempDir home;
  HeadlessWeston weston(home.path());
  ASSERT_TRUE(weston.ready()) << "weston did not start";
  struct Case {
    const char* name;
    const char* backend;
  };
  for (const Case c : {Case{"native Wayland", "wayland"}, Case{"XWayland", "x11"}}) {
    SCOPED_TRACE(c.name);
    const fs::path root = home / c.backend;
    const uint16_t port = voruduv_studio::testing::free_port();
    ASSERT_TRUE(files::write_atomically(home / "shell.toml", write_test_config(root, port)));
    ShellProcess shell({"--config", (home / "shell.toml").string()},
                       {{"WAYLAND_DISPLAY", weston.socket()}, {"GDK_BACKEND", c.backend}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (offered(shell).empty() && shell.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string line = offered(shell);
    EXPECT_NE(line.find("voruduv-shell --toggle"), std::string::npos) << shell.diagnostics();
    EXPECT_EQ(shell.out().find("capture hotkey registered"), std::string::npos) << shell.diagnostics();
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait_exit(30), 0) << shell.diagnostics();
  }
}

}  // namespace
}  // namespace voruduv_shell::testing
