// Requests per second and p99 latency on the real studio binary, measured by wrk with 16
// keep-alive connections. Plain: GET /__runtime while 32 further connections sit idle. Attack:
// GET /entries and GET /__runtime in turn while 200 idle keep-alive connections and 64
// connections sending their headers at one byte a second are held for the whole run.
// Uploads: 50 uploads of 1 MiB sent at once, each on its own connection; the slowest and the
// median answer, and the studio's peak resident memory over its life.
// Usage: http_bench [duration_s] [attack|uploads]   (wrk must be on PATH for the first two;
// HTTP_BENCH_STUDIO names another studio binary to measure)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "bench_studio.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/random.h"
#include "utils/uuid.h"

// Starts a studio process on a free loopback port with a throwaway data directory, polls it
// through answers, then loads it and prints the figures. In uploads mode, send_uploads produces
// the load from threads of this process. Otherwise background threads hold extra connections open
// while run_wrk measures one route after another. Those threads share one atomic flag, done, which
// main sets before joining them. The studio is stopped and reaped after the load ends and before
// its directory is removed, and the figures are printed last.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using voruduv_studio::utils::files::UniqueFd;

// Connections wrk opens for the warm-up and for each measured run; the held ones below come on
// top.
constexpr int kConnections = 16;
constexpr int kIdleConnections = 32;
constexpr int kAttackIdleConnections = 200;
constexpr int kSlowHeaderConnections = 64;

// Returns an empty descriptor when the connection fails, so callers test valid() before using the
// result.
UniqueFd connect_loopback(uint16_t port) {
  // Not inherited by wrk, whose event loop only takes descriptors below a small bound.
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return sock;
}

// True once the studio answers GET /__runtime with status 200. A refused connection gives false,
// which lets main call this in a loop while the studio is still starting.
bool answers(uint16_t port) {
  UniqueFd sock = connect_loopback(port);
  if (!sock.valid()) return false;
  std::string request = "GET /__runtime HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  if (write(sock.get(), request.data(), request.size()) < 0) return false;
  // One byte fewer than the buffer is read, so the zeroed last byte still ends the string for the
  // string_view.
  char buffer[64] = {};
  return read(sock.get(), buffer, sizeof buffer - 1) > 0 &&
         std::string_view(buffer).starts_with("HTTP/1.1 200");
}

// Keeps `count` idle connections open, reopening any that the server closes. With `used`, each
// first answers one request, so it idles as a kept-alive connection.
void hold_idle(uint16_t port, int count, bool used, std::atomic<bool>& done) {
  // The descriptors start out empty, so the first round of the loop opens all of them.
  std::vector<UniqueFd> idle(static_cast<size_t>(count));
  const std::string request = "GET /__runtime HTTP/1.1\r\nHost: b\r\n\r\n";
  while (!done) {
    for (auto& sock : idle) {
      char buffer[4096];
      // A non-blocking recv that returns 0 means the server closed its end. A result of -1 with
      // nothing waiting leaves the connection in place, and a positive result drains part of the
      // earlier reply.
      bool closed = !sock.valid() || recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT) == 0;
      if (!closed) continue;
      sock = connect_loopback(port);
      if (used && sock.valid()) (void)send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Keeps connections that send their request head one byte a second and never finish it.
void hold_slow_headers(uint16_t port, std::atomic<bool>& done) {
  std::vector<UniqueFd> slow(kSlowHeaderConnections);
  // The head stops inside a header value, without a line end. Each later "a" lengthens that value,
  // so the server never sees the blank line that would complete the head.
  const std::string head = "GET /__runtime HTTP/1.1\r\nHost: b\r\nX-Slow: ";
  while (!done) {
    for (auto& sock : slow) {
      char buffer[4096];
      bool closed = !sock.valid() || recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT) == 0;
      if (closed) {
        sock = connect_loopback(port);
        if (sock.valid()) (void)send(sock.get(), head.data(), head.size(), MSG_NOSIGNAL);
        continue;
      }
      // A connection that cannot take its byte is dropped here and opened again in the next round.
      if (send(sock.get(), "a", 1, MSG_NOSIGNAL) != 1) sock = UniqueFd();
    }
    // Twenty sleeps of 50 ms make up the second between bytes. Slicing it lets the thread notice
    // done within about 50 ms instead of a full second.
    for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(50ms);
  }
}

// Figures kept as text for printing; "?" stays where the output of wrk held no matching line.
struct Measured {
  std::string rps = "?";
  std::string p50 = "?";
  std::string p99 = "?";
  std::string errors = "?";
};

// Converts a latency match to milliseconds, with the number in group 1 and the unit in group 2:
// 850us becomes 0.850000, 1.20s becomes 1200.000000, and ms passes through unchanged.
std::string millis(const std::smatch& m) {
  double value = std::stod(m[1].str());
  if (m[2] == "us") value /= 1000;
  if (m[2] == "s") value *= 1000;
  return std::to_string(value);
}

// Runs wrk once against url and picks the figures out of its text report. Gives nullopt, after a
// message on stderr, when wrk cannot be run, runs over time or exits with a failure.
std::optional<Measured> run_wrk(const std::string& url, int duration_s,
                                const std::vector<std::string>& headers) {
  std::vector<std::string> measure = {"wrk", "-t2", "-c" + std::to_string(kConnections),
                                      "-d" + std::to_string(duration_s) + "s", "--latency"};
  for (const auto& header : headers) {
    measure.push_back("-H");
    measure.push_back(header);
  }
  measure.push_back(url);
  // The limit leaves wrk a minute beyond its own measuring time.
  auto result = voruduv_studio::utils::process::run(measure, std::chrono::seconds(duration_s + 60));
  if (!result || !result->success()) {
    std::fprintf(stderr, "http_bench: wrk failed: %s\n",
                 result ? result->err.c_str() : result.error().message().c_str());
    return std::nullopt;
  }
  // The matches in m point into this text, so result has to outlive them.
  const std::string& out = result->out;
  Measured measured;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) measured.rps = m[1];
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) measured.p50 = millis(m);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) measured.p99 = millis(m);
  // wrk prints its socket error line only when there were errors, so a missing line means zeros
  // rather than "?".
  measured.errors = "0/0/0/0";
  if (std::regex_search(
          out, m,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    measured.errors = m[1].str() + "/" + m[2].str() + "/" + m[3].str() + "/" + m[4].str();
  }
  return measured;
}

struct Uploads {
  int accepted = 0;
  int64_t total_ms = 0;
  int64_t median_ms = 0;
  int64_t max_ms = 0;
};

// Starts one thread per upload, waits for all of them, then sums up. The total runs from before
// the first thread is created to after the last is joined, so it includes the cost of starting
// threads.
Uploads send_uploads(uint16_t port) {
  constexpr int kUploads = 50;
  const std::string audio(1 << 20, 'a');
  // Sized up front and never resized while the threads run: each thread writes only its own index,
  // so no lock is needed, and the values are read after the joins.
  std::vector<int64_t> took(kUploads, 0);
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::thread> senders;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    senders.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(120s);
      client.set_write_timeout(120s);
      httplib::MultipartFormDataItems form = {
          {"audio", audio, "memo.wav", "audio/wav"},
          {"device_id", "phone-1", "", ""},
          {"client_uuid", voruduv_studio::utils::new_uuid_v4(), "", ""},
          {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
          {"duration_s", "30", "", ""},
          {"mode", "thoughts", "", ""}};
      const auto sent = std::chrono::steady_clock::now();
      // The token matches the one write_config puts in the studio's token file.
      auto reply = client.Post("/upload", {{"X-Upload-Token", "bench-token"}}, form);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - sent)
                    .count();
      // -1 stands for no reply at all. Only status 202 counts as accepted, but the times of all
      // uploads enter the median and the maximum.
      statuses[i] = reply ? reply->status : -1;
    });
  }
  for (auto& sender : senders) sender.join();
  Uploads result;
  result.total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
  result.accepted = static_cast<int>(std::count(statuses.begin(), statuses.end(), 202));
  std::sort(took.begin(), took.end());
  // With 50 sorted times this is index 25, the 26th smallest.
  result.median_ms = took[took.size() / 2];
  result.max_ms = took.back();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int duration_s = argc > 1 ? std::atoi(argv[1]) : 10;
  fs::path root =
      fs::temp_directory_path() / ("http-bench-" + voruduv_studio::utils::random_hex(6));
  fs::create_directories(root);
  uint16_t port = bench_studio::free_port();
  bench_studio::write_config(root, port, "B", "warn");
  // Another build of the studio may be measured for comparison.
  const char* other = std::getenv("HTTP_BENCH_STUDIO");
  // Held in strings because the argument array needs writable character pointers; binary, flag and
  // config must live until the spawn call.
  std::string binary = other != nullptr ? other : OSTRELLE_STUDIO_BINARY;
  std::string flag = "--config";
  std::string config = (root / "studio.toml").string();
  char* studio_argv[] = {binary.data(), flag.data(), config.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the studio's standard output to /dev/null, which keeps it out of the result lines; its
  // standard error is still inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, studio_argv, environ) != 0) {
    std::fprintf(stderr, "http_bench: cannot start %s\n", binary.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!answers(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  // The mode is the second argument, so a duration has to come first even though uploads do not
  // use it: "http_bench 10 uploads".
  if (argc > 2 && std::string_view(argv[2]) == "uploads") {
    const Uploads uploads = send_uploads(port);
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    // wait4 reaps this one child and returns its own usage, so the peak covers the studio from
    // start to exit and none of this process. ru_maxrss is in KiB on Linux, hence the division.
    wait4(pid, &status, 0, &usage);
    fs::remove_all(root);
    std::printf(
        "bench=http mode=uploads uploads=50 size_mib=1 accepted=%d total_ms=%lld median_ms=%lld "
        "max_ms=%lld studio_peak_rss_mib=%ld\n",
        uploads.accepted, static_cast<long long>(uploads.total_ms),
        static_cast<long long>(uploads.median_ms), static_cast<long long>(uploads.max_ms),
        usage.ru_maxrss / 1024);
    // The 50 here and in the printed line repeats kUploads in send_uploads; change them together.
    return uploads.accepted == 50 ? 0 : 1;
  }
  const bool attack = argc > 2 && std::string_view(argv[2]) == "attack";
  std::atomic<bool> done = false;
  std::vector<std::thread> holders;
  if (attack) {
    // The holders take port and done by reference, so both must outlive the joins below.
    holders.emplace_back([&] { hold_idle(port, kAttackIdleConnections, true, done); });
    holders.emplace_back([&] { hold_slow_headers(port, done); });
    // Long enough for every attacking connection to be in place.
    std::this_thread::sleep_for(2s);
  } else {
    holders.emplace_back([&] { hold_idle(port, kIdleConnections, false, done); });
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Warm-up, discarded.
  std::vector<std::string> warm = {"wrk", "-t2", "-c" + std::to_string(kConnections), "-d2s",
                                   base + "/__runtime"};
  (void)voruduv_studio::utils::process::run(warm, 60s);
  struct Row {
    std::string route;
    std::optional<Measured> measured;
  };
  std::vector<Row> rows;
  // The routes are measured in sequence while the same held connections stay in place.
  rows.push_back({"/__runtime", run_wrk(base + "/__runtime", duration_s, {})});
  if (attack) {
    rows.push_back({"/entries", run_wrk(base + "/entries", duration_s,
                                        {"X-Upload-Token: bench-token"})});
  }
  // Must come before the joins, since the holders loop until they see it. Joining them before the
  // SIGTERM also keeps them from trying to reconnect to a studio that is shutting down.
  done = true;
  for (auto& holder : holders) holder.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(root);

  for (const Row& row : rows) {
    // A failed wrk run is reported only here, after the studio has been stopped and its directory
    // removed. Rows before the failed one are still printed.
    if (!row.measured) return 1;
    std::printf(
        "bench=http mode=%s route=%s connections=%d idle=%d slow_headers=%d duration_s=%d rps=%s "
        "p50_ms=%s p99_ms=%s socket_errors_connect_read_write_timeout=%s\n",
        attack ? "attack" : "plain", row.route.c_str(), kConnections,
        attack ? kAttackIdleConnections : kIdleConnections, attack ? kSlowHeaderConnections : 0,
        duration_s, row.measured->rps.c_str(), row.measured->p50.c_str(),
        row.measured->p99.c_str(), row.measured->errors.c_str());
  }
  return 0;
}
