// Requests per second and p99 latency of GET /__runtime on the real studio binary, measured by
// wrk with 16 keep-alive connections while 32 further connections sit idle.
// Usage: http_bench [duration_s]   (wrk must be on PATH)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/files.h"
#include "utils/process.h"
#include "utils/random.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using voruduv_studio::utils::files::UniqueFd;

constexpr int kConnections = 16;
constexpr int kIdleConnections = 32;

uint16_t free_port() {
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

UniqueFd connect_loopback(uint16_t port) {
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return sock;
}

bool answers(uint16_t port) {
  UniqueFd sock = connect_loopback(port);
  if (!sock.valid()) return false;
  std::string request = "GET /__runtime HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  if (write(sock.get(), request.data(), request.size()) < 0) return false;
  char buffer[64] = {};
  return read(sock.get(), buffer, sizeof buffer - 1) > 0 &&
         std::string_view(buffer).starts_with("HTTP/1.1 200");
}

// Keeps `count` idle connections open, reopening any that the server closes.
void hold_idle(uint16_t port, std::atomic<bool>& done) {
  std::vector<UniqueFd> idle(kIdleConnections);
  while (!done) {
    for (auto& sock : idle) {
      char byte;
      bool closed = !sock.valid() || recv(sock.get(), &byte, 1, MSG_DONTWAIT) == 0;
      if (closed) sock = connect_loopback(port);
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int duration_s = argc > 1 ? std::atoi(argv[1]) : 10;
  fs::path root =
      fs::temp_directory_path() / ("http-bench-" + voruduv_studio::utils::random_hex(6));
  fs::create_directories(root);
  uint16_t port = free_port();
  {
    std::ofstream(root / "token") << "bench-token\n";
    chmod((root / "token").c_str(), 0600);
    std::ofstream config(root / "studio.toml");
    config << "data_root = \"" << root.string() << "\"\nwireguard_interface = \"\"\n"
           << "wireguard_endpoint_port = 51820\nhttp_port = " << port
           << "\nlan_interface = \"127.0.0.1\"\nupload_token_file = \"" << (root / "token").string()
           << "\"\nrequire_auth = true\n\n[stt]\nruntime = \"whisper\"\nmodel = \"m.bin\"\n"
           << "quantization = \"q8_0\"\ndevice = \"auto\"\n"
           << "\n[llm]\nruntime = \"openai\"\nendpoint = \"http://127.0.0.1:9\"\nmodel = \"m\"\n"
           << "api_key = \"\"\nenabled = false\n\n[modes]\ndefault = \"thoughts\"\n"
           << "\n[mdns]\nenabled = false\nservice_name = \"_b._tcp\"\ninstance_name = \"B\"\n"
           << "\n[logging]\nlevel = \"warn\"\njournald = false\n";
  }
  std::string binary = OSTRELLE_STUDIO_BINARY;
  std::string flag = "--config";
  std::string config = (root / "studio.toml").string();
  char* studio_argv[] = {binary.data(), flag.data(), config.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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

  std::atomic<bool> done = false;
  std::thread idle([&] { hold_idle(port, done); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__runtime";
  // Warm-up, discarded.
  std::vector<std::string> warm = {"wrk", "-t2", "-c" + std::to_string(kConnections), "-d2s", url};
  (void)voruduv_studio::utils::process::run(warm, 60s);
  std::vector<std::string> measure = {"wrk",
                                      "-t2",
                                      "-c" + std::to_string(kConnections),
                                      "-d" + std::to_string(duration_s) + "s",
                                      "--latency",
                                      url};
  auto result = voruduv_studio::utils::process::run(measure, std::chrono::seconds(duration_s + 60));
  done = true;
  idle.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(root);

  if (!result || !result->success()) {
    std::fprintf(stderr, "http_bench: wrk failed: %s\n",
                 result ? result->err.c_str() : result.error().message().c_str());
    return 1;
  }
  const std::string& out = result->out;
  std::smatch m;
  std::string rps =
      std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ? m[1].str() : "?";
  std::string p99 = "?";
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) {
    double value = std::stod(m[1].str());
    if (m[2] == "us") value /= 1000;
    if (m[2] == "s") value *= 1000;
    p99 = std::to_string(value);
  }
  std::string errors = "0";
  if (std::regex_search(
          out, m,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    errors = m[1].str() + "/" + m[2].str() + "/" + m[3].str() + "/" + m[4].str();
  }
  std::printf(
      "bench=http route=/__runtime connections=%d idle=%d duration_s=%d rps=%s p99_ms=%s "
      "socket_errors_connect_read_write_timeout=%s\n",
      kConnections, kIdleConnections, duration_s, rps.c_str(), p99.c_str(), errors.c_str());
  return 0;
}
