#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <httplib.h>

#include "httpserver/ip_addr.h"
#include "httpserver/route.h"
#include "httpserver/router.h"
#include "httpserver/state.h"
#include "utils/error.h"

namespace voruduv_studio::httpserver {

// Body limits, applied after every guard has passed.
inline constexpr size_t kJsonLimit = 1 << 20;
// A peer's exchange carries its whole known-ids map; 1 MiB would stop sync at about 27,000 events.
inline constexpr size_t kBulkJsonLimit = size_t{64} << 20;
inline constexpr size_t kTextLimit = 1 << 20;
inline constexpr size_t kFormLimit = 2 << 20;
inline constexpr size_t kMultipartLimit = size_t{512} << 20;

// Server threads, and how many of them event streams may hold at once.
inline constexpr size_t kServerThreads = 64;
inline constexpr size_t kMaxEventStreams = 32;

// One HTTP server on one address: the framework underneath, our router in front of its handlers
// so that guards run before a body is read. Built without binding; `bind` then `serve` launch it.
// `stop` may be called from any thread.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> create(IpAddr address,
                                                    std::shared_ptr<const ManagedState> state,
                                                    std::vector<Route> routes);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds the listening socket with SO_REUSEADDR (never SO_REUSEPORT), so a second studio on
  // the same address and port fails here instead of sharing it.
  Status bind();
  // Accepts connections until `stop`; binds first when `bind` was not called.
  Status serve();
  void stop();

  const IpAddr& address() const { return address_; }
  uint16_t port() const { return state_->config.http_port; }
  const Router& router() const { return router_; }

 private:
  HttpServer(IpAddr address, std::shared_ptr<const ManagedState> state, std::vector<Route> routes);
  void configure();
  void dispatch(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);

  const IpAddr address_;
  const std::shared_ptr<const ManagedState> state_;
  const Router router_;
  httplib::Server server_;
  bool bound_ = false;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
  // Shares its stop state with the managed state's `shutdown`.
  std::stop_source shutdown_;
};

}  // namespace voruduv_studio::httpserver
