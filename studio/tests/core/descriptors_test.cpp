// A studio booted in this process, as the desktop shell boots it, lends none of its descriptors
// to a child process: one that held the listening socket would keep the port after the studio
// has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "blackbox/studio_process.h"
#include "boot/studio.h"
#include "config/config.h"
#include "support/raw_http.h"

extern char** environ;

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;

// Each open descriptor of a process and what it refers to.
std::map<int, std::string> descriptors_of(const fs::path& fd_dir) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    std::error_code link;
    auto target = fs::read_symlink(entry.path(), link);
    out[std::stoi(entry.path().filename().string())] = link ? "?" : target.string();
  }
  return out;
}

// What of this process a child would inherit: the descriptors without close-on-exec.
std::map<int, std::string> inheritable_now() {
  std::map<int, std::string> out;
  for (const auto& [fd, target] : descriptors_of("/proc/self/fd")) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out[fd] = target;
  }
  return out;
}

TEST(Descriptors, AChildStartedWhileTheStudioServesInheritsNoneOfItsDescriptors) {
  StudioProcess settings;  // its config and data root only; the studio runs here
  {
    std::ofstream file(settings.config_path());
    file << settings.config_text();
  }
  auto config = config::Config::load(settings.config_path());
  ASSERT_TRUE(config) << config.error().message();
  const auto before = inheritable_now();

  auto studio = boot::Studio::start(*config, settings.config_path());
  ASSERT_TRUE(studio) << studio.error().message();
  std::thread serving([&] { (void)studio->run(); });

  // The studio at work: connections accepted and in every phase, the database and its journal
  // open, an event stream held.
  httplib::Client client("127.0.0.1", settings.port());
  client.set_keep_alive(true);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto reply = client.Get("/entries", StudioProcess::token_header());
    up = reply && reply->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up);
  int half_head = raw_connect(settings.port());
  ASSERT_GE(half_head, 0);
  ASSERT_GT(::send(half_head, "GET /health HTTP/1.1\r\nHo", 24, MSG_NOSIGNAL), 0);
  httplib::Client stream_client("127.0.0.1", settings.port());
  stream_client.set_read_timeout(std::chrono::seconds(20));
  std::thread stream([&] {
    // Until the studio stops, which ends the stream.
    stream_client.Get(std::string("/events?token=") + StudioProcess::kToken,
                      [](const char*, size_t) { return true; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  pid_t child = -1;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto inherited = descriptors_of(fs::path("/proc") / std::to_string(child) / "fd");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  for (const auto& [fd, target] : inherited) {
    auto was = before.find(fd);
    EXPECT_TRUE(was != before.end() && was->second == target)
        << "the child holds descriptor " << fd << " (" << target << ") of the studio";
  }

  ::close(half_head);
  studio->stop();
  serving.join();
  stream.join();
}

}  // namespace
}  // namespace voruduv_studio::testing
