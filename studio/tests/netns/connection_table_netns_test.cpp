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

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "blackbox/studio_process.h"
#include "handlers/app_files.h"
#include "netns/lan_namespace.h"
#include "support/raw_http.h"
#include "utils/error.h"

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
  int fd = raw_connect(port, {"192.0.2.1", source});
  const std::string head = "GET /health HTTP/1.1\r\nHost: 192.0.2.1\r\nX-Slow: ";
  if (fd >= 0 &&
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

// How many of `crowd` the studio still holds; those it has closed are closed here too.
size_t count_held(std::vector<int>& crowd) {
  size_t held = 0;
  for (int& fd : crowd) {
    if (fd >= 0 && closed_by_server(fd)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) ++held;
  }
  return held;
}

// The table holds 1,024 at most: once no more than that are held and the count has stayed put
// for a second, the studio has taken the crowd in and turned the rest away. How many it holds.
size_t settle(std::vector<int>& crowd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  size_t last = 0;
  int steady = 0;
  size_t held = count_held(crowd);
  for (; Clock::now() < deadline; held = count_held(crowd)) {
    steady = held <= 1024 && held == last ? steady + 1 : 0;
    if (steady == 10) break;
    last = held;
    std::this_thread::sleep_for(100ms);
  }
  return held;
}

struct Figures {
  int answered = 0;
  size_t crowd_held = 0;
  std::vector<double> latencies_ms;

  // Times one request; `ask` says whether it was answered.
  template <typename Ask>
  void ask(const Ask& answered_ok) {
    const auto started = Clock::now();
    if (!answered_ok()) return;
    ++answered;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  double p99_ms() {
    if (latencies_ms.empty()) return 0;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const size_t n = latencies_ms.size();
    return latencies_ms[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
  }
  void print(const char* who, int asked) {
    if (latencies_ms.empty()) return;
    const double p99 = p99_ms();
    std::cout << fmt::format("{}_answers={}/{} crowd_held={} median_ms={:.1f} p99_ms={:.1f}\n", who,
                             answered, asked, crowd_held, latencies_ms[latencies_ms.size() / 2],
                             p99);
  }
};

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Runs on the namespace's thread; the skip reason when the namespace could not be made.
std::optional<std::string> crowd_and_ask(Figures& figures) {
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i) addresses.push_back(crowd_address(i));
  if (auto skipped = enter_lan_namespace(addresses)) return skipped;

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
  settle(crowd, 6s);

  // Well within the crowd's header deadline, so it holds its places throughout.
  for (int i = 0; i < kOwnerRequests; ++i) {
    httplib::Client owner("127.0.0.1", studio.port());
    owner.set_connection_timeout(1s);
    owner.set_read_timeout(1s);
    figures.ask([&] {
      auto reply = owner.Get(i % 2 == 0 ? "/health" : "/entries", StudioProcess::token_header());
      return reply && reply->status == 200;
    });
  }
  figures.crowd_held = count_held(crowd);
  close_all(crowd);
  return std::nullopt;
}

TEST(ConnectionTableNamespace, TheOwnerOnLoopbackIsAnsweredWhileTheNetworkFillsTheTable) {
  Figures figures;
  if (auto skipped = on_own_thread([&] { return crowd_and_ask(figures); })) {
    GTEST_SKIP() << *skipped;
  }
  // The crowd really held the table: nearly all of it, from the network.
  EXPECT_GE(figures.crowd_held, 900u);
  EXPECT_EQ(figures.answered, kOwnerRequests);
  figures.print("owner", kOwnerRequests);
}


// The crowd that does not wait for a head: from 32 addresses, connections that send a whole head
// and then a body too slowly, or pipeline requests for a page asset and never read the replies.
constexpr int kCrowdAddresses = 32;
constexpr int kSlowBodies = 1000;
constexpr int kNonReaders = 1000;
constexpr int kBystanderRequests = 10;
constexpr const char* kBystander = "192.0.2.200";

std::string crowd_member(int i) {
  return fmt::format("192.0.2.{}", 10 + i % kCrowdAddresses);
}

// A head for a pairing or studio request and the first bytes of its body: half of them announce
// the size of an upload, half a body the route takes, which then never comes.
int slow_body_connection(int i, uint16_t port) {
  int fd = raw_connect(port, {"192.0.2.1", crowd_member(i)});
  if (fd < 0) return -1;
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 192.0.2.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{{\"schema_version\":1,",
      i % 4 < 2 ? "/pair" : "/come-aboard", port, i % 2 == 0 ? 1000000 : 4000);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// 200 pipelined requests for `asset` on a socket with a small receive buffer, never read.
int non_reading_connection(int i, uint16_t port, const std::string& asset) {
  int fd = raw_connect(port, {"192.0.2.1", crowd_member(i), 4096});
  if (fd < 0) return -1;
  std::string requests;
  for (int n = 0; n < 200; ++n) {
    requests += fmt::format("GET /app/{} HTTP/1.1\r\nHost: 192.0.2.1:{}\r\n\r\n", asset, port);
  }
  ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

std::optional<std::string> stall_and_ask(Figures& figures) {
  std::vector<std::string> addresses = {"192.0.2.1", kBystander};
  for (int i = 0; i < kCrowdAddresses; ++i) addresses.push_back(crowd_member(i));
  if (auto skipped = enter_lan_namespace(addresses)) return skipped;

  StudioProcess studio;
  studio.top_level["lan_interface"] = "\"0.0.0.0\"";
  if (!studio.start()) {
    ADD_FAILURE() << studio.diagnostics();
    return std::nullopt;
  }
  std::string asset;
  for (const auto& file : handlers::app_files::WebDist::files()) {
    if (file.path.starts_with("assets/rows.") && file.path.ends_with(".js")) asset = file.path;
  }
  EXPECT_FALSE(asset.empty());

  std::vector<int> crowd;
  for (int i = 0; i < std::max(kSlowBodies, kNonReaders); ++i) {
    if (i < kSlowBodies) crowd.push_back(slow_body_connection(i, studio.port()));
    if (i < kNonReaders) crowd.push_back(non_reading_connection(i, studio.port(), asset));
  }
  figures.crowd_held = settle(crowd, 5s);

  // Within the crowd's floors, so it holds its places throughout.
  for (int i = 0; i < kBystanderRequests; ++i) {
    figures.ask([&] {
      return raw_http(studio.port(), "GET /health HTTP/1.1\r\nHost: 192.0.2.1\r\nConnection: close\r\n\r\n",
                      2s, {"192.0.2.1", kBystander})
                 .statuses() == "200";
    });
  }
  close_all(crowd);
  return std::nullopt;
}

TEST(ConnectionTableNamespace, ALanBystanderIsAnsweredWhileSlowBodiesAndNonReadersFillTheTable) {
  Figures figures;
  if (auto skipped = on_own_thread([&] { return stall_and_ask(figures); })) {
    GTEST_SKIP() << *skipped;
  }
  // The crowd held most of the network's share of the table while the bystander asked.
  EXPECT_GE(figures.crowd_held, 800u);
  EXPECT_EQ(figures.answered, kBystanderRequests);
  // The latency is printed, not judged: it is a figure of the machine as much as of the studio.
  figures.print("bystander", kBystanderRequests);
}

}  // namespace
}  // namespace voruduv_studio::testing
