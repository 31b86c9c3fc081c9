// The connection table under a crowd from the network, inside a network namespace of the test's
// own: 35 documentation addresses on a veth interface hold slow-header connections to the real
// studio while the owner asks on loopback. Nothing of it can reach the host's network. Skips,
// saying why, where the machine cannot make the namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "blackbox/studio_process.h"
#include "utils/error.h"
#include "utils/process.h"

namespace voruduv_studio::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each address stays under its cap of 32 connections while together they overfill the table.
constexpr int kAddresses = 35;
constexpr int kCrowd = 1100;
constexpr int kOwnerRequests = 10;

std::string crowd_address(int i) {
  return fmt::format("192.0.2.{}", 1 + i % kAddresses);  // TEST-NET-1, only inside the namespace
}

// Sends the start of a request head from `source` and never finishes it; -1 when refused.
int slow_header_connection(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  const std::string head = "GET /health HTTP/1.1\r\nHost: 192.0.2.1\r\nX-Slow: ";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the studio has closed the connection.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

struct Figures {
  int answered = 0;
  size_t crowd_held = 0;
  std::vector<double> latencies_ms;
};

// Runs on the namespace's thread; the skip reason when the namespace could not be made.
std::optional<std::string> crowd_and_ask(Figures& figures) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return "cannot make a network namespace (needs CAP_SYS_ADMIN): " + errno_text(errno);
  }
  std::vector<std::vector<std::string>> setup = {{"ip", "link", "set", "lo", "up"},
                                                 {"ip", "link", "add", "crowd0", "type", "veth",
                                                  "peer", "name", "crowd1"},
                                                 {"ip", "link", "set", "crowd0", "up"},
                                                 {"ip", "link", "set", "crowd1", "up"}};
  for (int i = 0; i < kAddresses; ++i) {
    setup.push_back({"ip", "addr", "add", crowd_address(i) + "/32", "dev", "crowd0"});
  }
  for (const auto& argv : setup) {
    auto ran = utils::process::run(argv, 10s);
    if (!ran || !ran->success()) {
      return "cannot set up the namespace's network (" + argv[1] + " " + argv[2] + "): " +
             (ran ? ran->err : ran.error().message());
    }
  }

  StudioProcess studio;
  studio.top_level["lan_interface"] = "\"0.0.0.0\"";
  if (!studio.start()) {
    ADD_FAILURE() << studio.diagnostics();
    return std::nullopt;
  }

  // The crowd connects and each sends the start of a head; the studio takes in what fits.
  std::vector<int> crowd(kCrowd, -1);
  for (int i = 0; i < kCrowd; ++i) {
    crowd[i] = slow_header_connection(crowd_address(i), studio.port());
  }
  auto count_held = [&] {
    size_t held = 0;
    for (int& fd : crowd) {
      if (fd >= 0 && closed_by_server(fd)) {
        ::close(fd);
        fd = -1;
      }
      if (fd >= 0) ++held;
    }
    return held;
  };
  // The table holds 1,024 at most: once no more than that are held and the count stays put, the
  // studio has taken the crowd in and turned the rest away.
  const auto deadline = Clock::now() + 5s;
  size_t last = 0;
  for (size_t held = count_held(); Clock::now() < deadline; held = count_held()) {
    if (held <= 1024 && held == last) break;
    last = held;
    std::this_thread::sleep_for(100ms);
  }

  // Well within the crowd's header deadline, so it holds its places throughout.
  for (int i = 0; i < kOwnerRequests; ++i) {
    httplib::Client owner("127.0.0.1", studio.port());
    owner.set_connection_timeout(1s);
    owner.set_read_timeout(1s);
    auto started = Clock::now();
    auto reply = owner.Get(i % 2 == 0 ? "/health" : "/entries", StudioProcess::token_header());
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (reply && reply->status == 200) {
      ++figures.answered;
      figures.latencies_ms.push_back(took);
    }
  }
  figures.crowd_held = count_held();
  for (int fd : crowd) {
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;
}

TEST(ConnectionTableNamespace, TheOwnerOnLoopbackIsAnsweredWhileTheNetworkFillsTheTable) {
  Figures figures;
  std::optional<std::string> skipped;
  std::thread inside([&] { skipped = crowd_and_ask(figures); });
  inside.join();
  if (skipped) GTEST_SKIP() << *skipped;
  // The crowd really held the table: nearly all of it, from the network.
  EXPECT_GE(figures.crowd_held, 900u);
  EXPECT_EQ(figures.answered, kOwnerRequests);
  std::sort(figures.latencies_ms.begin(), figures.latencies_ms.end());
  if (!figures.latencies_ms.empty()) {
    const auto& l = figures.latencies_ms;
    const size_t p99 = std::min(l.size() - 1, (l.size() * 99 + 99) / 100 - 1);
    std::cout << fmt::format("owner_answers={}/{} crowd_held={} median_ms={:.1f} p99_ms={:.1f}\n",
                             figures.answered, kOwnerRequests, figures.crowd_held,
                             l[l.size() / 2], l[p99]);
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
