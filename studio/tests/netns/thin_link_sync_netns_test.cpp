// Two studios in network namespaces of their own, each host's tap on a hub of its own, the hubs
// joined by a wire that carries 3,000 bytes a second with 150 ms each way: a weak mobile link. A
// catalogue on one reaches the empty other. Skips, saying why, where the machine cannot make the
// namespaces or lacks the switch and the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "sync/catalogue.h"
#include "sync/sync_studio.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/process.h"

namespace voruduv_studio::reconcile_sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::SyncStudio;

// Enough memos that the opening answer and a full push each take far longer than a write's
// stall at this rate, with audio kept small since it travels on requests of its own.
// VORUDUV_THIN_LINK_MEMOS sets another count, and VORUDUV_THIN_LINK_AUDIO another audio size,
// for measuring by hand.
constexpr size_t kMemos = 300;
constexpr size_t kAudioBytes = 200;
constexpr const char* kBandwidth = "3000";  // bytes a second, each way
constexpr const char* kDelayMs = "150";     // each way
constexpr auto kBudget = 12min;

size_t from_environment(const char* name, size_t otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr) return otherwise;
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  return (end != text && *end == '\0' && n > 0 && n <= 100000) ? n : otherwise;
}

std::optional<std::string> run_checked(const std::vector<std::string>& argv) {
  auto ran = utils::process::run(argv, 10s);
  if (!ran) return argv[0] + ": " + ran.error().message();
  if (!ran->success()) return argv[0] + " " + argv[1] + ": " + ran->err;
  return std::nullopt;
}

// A network namespace kept by a descriptor, not by a name anyone else could see.
class Netns {
 public:
  Netns() = default;
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The reason when the machine cannot make one.
  std::optional<std::string> make() {
    std::optional<std::string> why;
    // The thread that makes it ends there; the test's own threads stay where they are.
    std::thread maker([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why = "cannot make a network namespace (needs CAP_SYS_ADMIN): " + errno_text(errno);
        return;
      }
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) why = "cannot keep the namespace: " + errno_text(errno);
    });
    maker.join();
    return why;
  }

  // Runs `inside` on a thread of its own in this namespace; sockets it opens, threads and
  // processes it starts, stay in it.
  std::optional<std::string> run(const std::function<std::optional<std::string>()>& inside) const {
    std::optional<std::string> result;
    std::thread thread([&] {
      if (::setns(fd_, CLONE_NEWNET) != 0) {
        result = "cannot enter the namespace: " + errno_text(errno);
        return;
      }
      result = inside();
    });
    thread.join();
    return result;
  }

 private:
  int fd_ = -1;
};

// Two hosts, 192.0.2.1 and 192.0.2.2, each on a hub of its own with its tap, and the wire
// between the hubs. The switches and the wire are stopped when it goes.
class ThinLink {
 public:
  static constexpr const char* kAddresses[2] = {"192.0.2.1", "192.0.2.2"};

  ThinLink(const ThinLink&) = delete;
  ThinLink& operator=(const ThinLink&) = delete;
  ThinLink() = default;
  ~ThinLink() {
    for (const char* name : {"wire", "hub0", "hub1"}) {
      auto pid = utils::files::read_file(dir_.path() / (std::string(name) + ".pid"));
      if (!pid) continue;
      pid_t daemon = static_cast<pid_t>(std::atoi(pid->c_str()));
      if (daemon > 1) ::kill(daemon, SIGTERM);
    }
  }

  const Netns& host(int n) const { return hosts_[n]; }

  std::optional<std::string> start() {
    for (const char* program : {"vde_switch", "wirefilter", "ip"}) {
      if (!on_path(program)) return std::string("needs ") + program + " (packages vde2, iproute2)";
    }
    for (int n = 0; n < 2; ++n) {
      if (auto why = hosts_[n].make()) return why;
      const std::string tap = "tap" + std::to_string(n);
      const std::string hub = "hub" + std::to_string(n);
      auto why = hosts_[n].run([&]() -> std::optional<std::string> {
        if (auto failed = run_checked({"ip", "link", "set", "lo", "up"})) return failed;
        if (auto failed = daemon({"vde_switch", "--daemon", "--hub", "--tap", tap, "--sock",
                                  (dir_.path() / hub).string(), "--pidfile",
                                  (dir_.path() / (hub + ".pid")).string()},
                                 hub)) {
          return failed;
        }
        if (auto failed = run_checked({"ip", "addr", "add", std::string(kAddresses[n]) + "/24",
                                       "dev", tap})) {
          return failed;
        }
        return run_checked({"ip", "link", "set", tap, "up"});
      });
      if (why) return why;
    }
    return daemon({"wirefilter", "--daemon", "--pidfile", (dir_.path() / "wire.pid").string(), "-v",
                   (dir_.path() / "hub0").string() + ":" + (dir_.path() / "hub1").string(), "-b",
                   kBandwidth, "-d", kDelayMs},
                  "wire");
  }

 private:
  static bool on_path(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      if (end > start && ::access((path.substr(start, end - start) + "/" + program).c_str(),
                                  X_OK) == 0)
        return true;
      start = end + 1;
    }
    return false;
  }

  // Starts a program that puts itself in the background and writes `<name>.pid`; the reason when
  // it does not.
  std::optional<std::string> daemon(const std::vector<std::string>& argv, const std::string& name) {
    const fs::path log = dir_.path() / (name + ".log");
    pid_t pid = testing::spawn_process(argv, {}, log, log);
    if (pid < 0) return argv[0] + " would not start: " + errno_text(errno);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const fs::path pidfile = dir_.path() / (name + ".pid");
    for (int waited = 0; waited < 100 && !fs::exists(pidfile); ++waited)
      std::this_thread::sleep_for(50ms);
    if (!fs::exists(pidfile)) {
      return argv[0] + " did not start: " + utils::files::read_file(log).value_or("");
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  Netns hosts_[2];
};

TEST(SlowThinLinkSync, ACatalogueReachesAnEmptyStudioOverAWeakLink) {
  using Clock = std::chrono::steady_clock;
  ThinLink link;
  if (auto why = link.start()) GTEST_SKIP() << *why;

  std::unique_ptr<SyncStudio> studios[2];
  for (int n = 0; n < 2; ++n) {
    ASSERT_FALSE(link.host(n).run([&]() -> std::optional<std::string> {
      studios[n] = std::make_unique<SyncStudio>(true, ThinLink::kAddresses[n]);
      return std::nullopt;
    }));
  }
  SyncStudio& full = *studios[0];
  SyncStudio& empty = *studios[1];
  testing::seat_each_other(full, empty);
  const auto catalogue =
      testing::seed_catalogue(full, 0, from_environment("VORUDUV_THIN_LINK_MEMOS", kMemos),
                              from_environment("VORUDUV_THIN_LINK_AUDIO", kAudioBytes));

  // Both loops run, as two studios meeting for the first time run them: the empty one asks, the
  // full one pushes.
  const auto began = Clock::now();
  int passes = 0;
  size_t left = testing::lacking(empty, catalogue);
  while (left > 0 && Clock::now() - began < kBudget) {
    const auto pass_began = Clock::now();
    (void)link.host(1).run([&] {
      empty.cycle();
      return std::optional<std::string>();
    });
    (void)link.host(0).run([&] {
      full.cycle();
      return std::optional<std::string>();
    });
    ++passes;
    left = testing::lacking(empty, catalogue);
    std::printf("[ thin link ] pass %d took %.1f s, %zu of %zu memos still lacking\n", passes,
                std::chrono::duration<double>(Clock::now() - pass_began).count(), left,
                catalogue.size());
    std::fflush(stdout);
  }
  std::printf("[ thin link ] %zu memos: %s after %.1f s, %d passes\n", catalogue.size(),
              left == 0 ? "converged" : "not converged",
              std::chrono::duration<double>(Clock::now() - began).count(), passes);
  EXPECT_EQ(left, 0u);
  for (auto& studio : studios) studio.reset();
}

}  // namespace
}  // namespace voruduv_studio::reconcile_sync
