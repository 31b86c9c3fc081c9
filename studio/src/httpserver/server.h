#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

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
// What a route that anyone may call takes: a pairing request or a studio's knock is a few hundred
// bytes, and a larger body would only hold a place in the connection table for longer.
inline constexpr size_t kSmallJsonLimit = 8 << 10;
inline constexpr size_t kTextLimit = 1 << 20;
inline constexpr size_t kFormLimit = 2 << 20;
inline constexpr size_t kMultipartLimit = size_t{512} << 20;

// Threads that run guards and handlers (they do blocking database work); connections never hold
// one while they wait on the network.
inline constexpr size_t kWorkerThreads = 32;
// Open event streams; each turn of one runs on a thread of its own pool of this size.
inline constexpr size_t kMaxEventStreams = 32;

// What a connection may take of the server.
inline constexpr std::chrono::seconds kHeaderDeadline{10};   // request line and headers, whole
inline constexpr std::chrono::seconds kKeepAliveIdle{15};    // between requests
inline constexpr std::chrono::seconds kBodyStall{10};        // one body read, and the rate window
inline constexpr size_t kMinBodyBytesPerWindow = 64 << 10;   // per kBodyStall window
// A reply's write taking no byte: as long as a client's own stall window, since one
// retransmission on a slow, deep-queued link can outlast 10 s.
inline constexpr std::chrono::seconds kWriteStall{30};
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kMaxHeaderFields = 100;
inline constexpr size_t kMaxConnectionsPerPeer = 32;         // loopback exempt
// The connection table. When it is full, a connection waiting on its client (for a head, a body,
// or the reading of a reply) gives way, taken from the address that holds the most. Its last
// kLoopbackReserve places are loopback's alone, so the owner on the studio's own machine is never
// crowded out by the network.
inline constexpr size_t kMaxConnections = 1024;
inline constexpr size_t kLoopbackReserve = 64;

class Transport;
struct Exchange;

// One HTTP server on one address: an event-driven transport reads each request with strict
// framing, our router and guards run before a body is read, and handlers run on a worker pool.
// Built without binding; `bind` then `serve` launch it. `stop` may be called from any thread.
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

  // The transport's calls into the frame. `route`, on the I/O thread (it never blocks): the
  // checks before routing and the routing itself; true when the rest may run there too (a
  // refusal is set, or the route is quick). Then, on a worker thread unless `route` said so:
  // `admit`: guards and body limits, before any byte of the body is read; `complete`: with the
  // body in, its checks, the handler and the catchers.
  bool route(Exchange& exchange) const;
  void admit(Exchange& exchange) const;
  void complete(Exchange& exchange) const;

 private:
  HttpServer(IpAddr address, std::shared_ptr<const ManagedState> state, std::vector<Route> routes);

  const IpAddr address_;
  const std::shared_ptr<const ManagedState> state_;
  const Router router_;
  std::unique_ptr<Transport> transport_;
  // Shares its stop state with the managed state's `shutdown`.
  std::stop_source shutdown_;
};

}  // namespace voruduv_studio::httpserver
