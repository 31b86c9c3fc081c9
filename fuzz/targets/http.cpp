// The HTTP request reader: a connection's bytes as a client sends them, cut into writes at
// points the input chooses (first byte: how many cuts; then one byte per cut, the bytes that
// go before it). A server on 127.0.0.1 with routes of every body kind answers; the connection is
// then half-closed and read to its end, so a request that hangs the reader is a timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "httpserver/route_guards.h"
#include "httpserver/server.h"
#include "input.h"

using namespace voruduv_studio;
using namespace voruduv_studio::httpserver;

namespace {

uint16_t kernel_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Route echo(Method method, std::string path, BodyKind body, bool guarded, bool ranges = false) {
  Route route{method, std::move(path), {}, body, {}, nullptr, Servers::kBoth, ranges};
  if (guarded) route.guards.push_back(route_guards::upload_token);
  route.handler = [](const RouteRequest& request, Response& response) {
    response.set_content(request.body.empty() ? "0123456789" : "got " + request.body, "text/plain");
  };
  return route;
}

uint16_t serve_once() {
  static uint16_t port = [] {
    spdlog::set_level(spdlog::level::off);
    auto state = std::make_shared<ManagedState>();
    state->global_upload_token = guards::GlobalUploadToken::from_token("tok");
    state->rate_limiter = std::make_shared<rate_limit::RateLimiter>();
    state->pair_rate_limiter = std::make_shared<rate_limit::PairRateLimiter>(10);
    state->config.http_port = kernel_port();
    state->config.data_root = std::filesystem::temp_directory_path() / ("ostrelle-fuzz-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state->config.data_root);
    state->config_path = config::ConfigPath{"/etc/voruduv.toml"};
    std::vector<Route> routes = {
        echo(Method::kGet, "/open", BodyKind::kNone, false),
        echo(Method::kGet, "/file/<uuid>", BodyKind::kNone, false, true),
        echo(Method::kPost, "/json", BodyKind::kJson, false),
        echo(Method::kPost, "/small", BodyKind::kSmallJson, false),
        echo(Method::kPut, "/media", BodyKind::kJsonMedia, true),
        echo(Method::kPost, "/form", BodyKind::kMultipart, false),
        echo(Method::kDelete, "/guarded", BodyKind::kNone, true),
    };
    auto server = HttpServer::create(*IpAddr::parse("127.0.0.1"), state, std::move(routes));
    FUZZ_CHECK(server.has_value());
    FUZZ_CHECK((*server)->bind().has_value());
    // Kept for the life of the process and never torn down: it serves until the process ends.
    static HttpServer* kept = server->release();
    std::thread([] { (void)kept->serve(); }).detach();
    return state->config.http_port;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = serve_once();
  ostrelle_fuzz::Input in(data, size);
  const int cuts = in.byte() % 4;
  std::vector<size_t> pieces;
  for (int i = 0; i < cuts; ++i) pieces.push_back(in.byte());
  std::string_view stream = in.rest();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closed with a reset, so tens of thousands of runs leave no ports waiting out TIME_WAIT.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Loopback out of ports for a moment: the harness's trouble, not the reader's.
    ::close(fd);
    return 0;
  }
  pieces.push_back(stream.size());
  for (size_t piece : pieces) {
    std::string_view part = stream.substr(0, piece);
    stream.remove_prefix(part.size());
    while (!part.empty()) {
      const ssize_t sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      part.remove_prefix(static_cast<size_t>(sent));
    }
    // Let the server read what came so far on its own.
    std::this_thread::yield();
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  pollfd wait{fd, POLLIN, 0};
  // The server's own deadlines are seconds long; a reader that keeps a half-closed connection
  // open past them has lost track of it.
  while (::poll(&wait, 1, 15000) > 0) {
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
