#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A reverse proxy on 127.0.0.1 in front of one studio's HTTP port, counting what passes: every
// request with its method, path and status, and the bytes each way (request line, headers and
// body; status line, headers and body). It keeps connections alive on both sides, as the sync
// pass does, and may rewrite an answer's body before it goes back (to stand in for a peer of an
// older build). Header-only, for the tests and the sync benchmark alike.
namespace voruduv_studio::testing {

class CountingProxy {
 public:
  struct Seen {
    std::string method;
    std::string path;
    int status = 0;
    uint64_t sent = 0;      // bytes of the request, towards the studio
    uint64_t received = 0;  // bytes of the answer, back to the caller
    std::chrono::steady_clock::time_point at{};  // when the answer went back
  };
  // Given the request and the answer's status, may change the answer's body.
  using Rewrite = std::function<void(const httplib::Request&, int status, std::string& body)>;
  // May change a request's body before it is forwarded.
  using RewriteRequest = std::function<void(const httplib::Request&, std::string& body)>;

  explicit CountingProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
    // Small writes go out at once, so the proxy adds no delayed-acknowledgement waits of its own.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1u << 20);
    server_.set_keep_alive_timeout(60);
    server_.set_read_timeout(120);
    server_.set_write_timeout(120);
    // The proxy forwards Range as it came; the framework must not slice the answer itself.
    server_.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto forward = [this](const httplib::Request& q, httplib::Response& r) { relay(q, r); };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Put(".*", forward);
    server_.Delete(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CountingProxy() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void rewrite_answers(Rewrite rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
  }
  void rewrite_requests(RewriteRequest rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_request_ = std::move(rewrite);
  }

  // What passed since the last reset, and forgets it.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // When the last answer went back; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_answer() {
    std::lock_guard lock(mutex_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back().at;
  }

  struct Totals {
    uint64_t requests = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  static Totals totals(const std::vector<Seen>& seen) {
    Totals out;
    for (const auto& s : seen) {
      ++out.requests;
      out.sent += s.sent;
      out.received += s.received;
    }
    return out;
  }

 private:
  static bool hop_by_hop(const std::string& name) {
    static const char* const kSkip[] = {"host",           "content-length", "connection",
                                        "keep-alive",     "transfer-encoding", "remote_addr",
                                        "remote_port",    "local_addr",     "local_port",
                                        "accept-encoding"};
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char* skip : kSkip) {
      if (lower == skip) return true;
    }
    return false;
  }

  std::unique_ptr<httplib::Client> borrow() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto client = std::move(idle_.back());
        idle_.pop_back();
        return client;
      }
    }
    auto client = std::make_unique<httplib::Client>("127.0.0.1", upstream_port_);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(120);
    client->set_write_timeout(120);
    client->set_connection_timeout(10);
    return client;
  }
  void give_back(std::unique_ptr<httplib::Client> client) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(client));
  }

  void relay(const httplib::Request& q, httplib::Response& r) {
    Seen seen{q.method, q.path, 0, 0, 0};
    httplib::Headers headers;
    seen.sent += q.method.size() + q.path.size() + 11;
    for (const auto& [name, value] : q.headers) {
      if (hop_by_hop(name)) continue;
      headers.emplace(name, value);
      seen.sent += name.size() + value.size() + 4;
    }
    std::string body = q.body;
    RewriteRequest rewrite_request;
    Rewrite rewrite;
    {
      std::lock_guard lock(mutex_);
      rewrite_request = rewrite_request_;
      rewrite = rewrite_;
    }
    if (rewrite_request) rewrite_request(q, body);
    seen.sent += body.size();
    auto client = borrow();
    httplib::Result result{nullptr, httplib::Error::Unknown};
    const std::string type = q.get_header_value("Content-Type");
    if (q.method == "GET") {
      result = client->Get(q.path.c_str(), headers);
    } else if (q.method == "POST") {
      result = client->Post(q.path.c_str(), headers, body, type);
    } else if (q.method == "PUT") {
      result = client->Put(q.path.c_str(), headers, body, type);
    } else {
      result = client->Delete(q.path.c_str(), headers, body, type);
    }
    if (!result) {
      r.status = 502;
      seen.status = 502;
    } else {
      give_back(std::move(client));
      r.status = result->status;
      seen.status = result->status;
      seen.received += 15 + result->reason.size();
      for (const auto& [name, value] : result->headers) {
        seen.received += name.size() + value.size() + 4;
        if (hop_by_hop(name)) continue;
        r.headers.emplace(name, value);
      }
      r.body = std::move(result->body);
      if (rewrite) rewrite(q, r.status, r.body);
      seen.received += r.body.size();
    }
    seen.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  uint16_t upstream_port_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::unique_ptr<httplib::Client>> idle_;
  std::vector<Seen> seen_;
  Rewrite rewrite_;
  RewriteRequest rewrite_request_;
};

}  // namespace voruduv_studio::testing
