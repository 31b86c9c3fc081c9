#include "httpserver/transport.h"

#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "httpserver/catchers.h"
#include "httpserver/exchange.h"
#include "httpserver/server.h"
#include "httpserver/wire.h"
#include "utils/error.h"
#include "utils/log.h"

namespace voruduv_studio::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using utils::log::kv;

// One per core within bounds; each runs its own event loop, so a connection's work never
// crosses threads except for the hand-off to the worker pool.
size_t io_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
}
constexpr size_t kReadChunk = 64 << 10;
constexpr int kNotSentLowWater = 16 << 10;
// After a refusal whose body was not read, what the client still sends is read and dropped for a
// moment before the close, so the reply is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool known_method(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == known) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_bare_lf(std::string_view head) {
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

// A field line that begins with white space continues the one before it (obs-fold).
bool has_folded_line(std::string_view head) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    char next = head[at + 2];
    if (next == ' ' || next == '\t') return true;
    at = head.find("\r\n", at + 2);
  }
  return false;
}

// A request target in origin form, and the authority an absolute-form target named (empty for
// a target in origin form).
struct Target {
  std::string authority;
  std::string origin_form;
};

// Absolute form ("http://host:port/path?query") as a server must take it; none for a form no
// route can answer (another scheme, user info, an empty host, a target that is neither).
std::optional<Target> read_target(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.starts_with('/') || target == "*") return Target{{}, std::string(target)};
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(0, "/");
  return Target{std::string(authority), std::move(path)};
}

class Session;

}  // namespace

struct Transport::Impl {
  explicit Impl(HttpServer& owner) : server(owner) {}

  HttpServer& server;
  // Declared before the I/O context, so sessions it destroys can still leave the registry.
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> sessions;
  std::map<std::string, size_t, std::less<>> per_peer;
  size_t remote_sessions = 0;  // those not from loopback

  // Each loop is run by one thread, so a connection on it needs no strand.
  std::vector<std::unique_ptr<asio::io_context>> loops = make_loops();
  size_t next_loop = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  tcp::acceptor acceptor{*loops.front()};
  asio::steady_timer accept_pause{*loops.front()};
  asio::thread_pool workers{kWorkerThreads};
  asio::thread_pool streams{kMaxEventStreams};
  bool bound = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};

  static std::vector<std::unique_ptr<asio::io_context>> make_loops() {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (size_t i = 0; i < io_threads(); ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }
  void accept();
  void on_accept(asio::io_context& loop, tcp::socket socket);
  void close_all();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Transport::Impl& impl, asio::io_context& loop, tcp::socket socket,
          std::string peer_address, bool is_loopback)
      : peer(std::move(peer_address)),
        loopback(is_loopback),
        impl_(impl),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        hold_timer_(socket_.get_executor()),
        accepted_(Clock::now()) {}

  ~Session() {
    std::lock_guard lock(impl_.mutex);
    impl_.sessions.erase(slot);
    if (!loopback) {
      --impl_.remote_sessions;
      auto it = impl_.per_peer.find(peer);
      if (it != impl_.per_peer.end() && --it->second == 0) impl_.per_peer.erase(it);
    }
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      auto remote = self->socket_.remote_endpoint(ec);
      auto local = self->socket_.local_endpoint(ec);
      self->remote_port_ = remote.port();
      self->local_addr_ = local.address().to_string();
      self->local_port_ = local.port();
      beast::error_code ignored;
      self->socket_.set_option(tcp::no_delay(true), ignored);
      // The kernel wakes a writer only once half its queue has gone, which on a slow link is
      // longer than a write's stall; a low mark keeps the wake-ups in step with what the link
      // takes.
      const int lowat = kNotSentLowWater;
      (void)::setsockopt(self->socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                         sizeof lowat);
      self->wait_request();
    });
  }

  // From any thread.
  void close_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->away_);
      self->close();
    });
  }

  // From any thread, when the server stops: a connection between requests closes now, one with a
  // request in hand once its reply is out (an event stream ends with its closing chunk).
  void stop_soon() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->away_);
      if (!self->responding_) self->close();
    });
  }

  const std::string peer;
  const bool loopback;
  std::list<std::weak_ptr<Session>>::iterator slot;
  // Since when the connection has been waiting on its client (the clock's count), or 0 while the
  // studio has its request in hand. It waits between requests, while the client sends a head or
  // a body, while a reply's write is held up by a client that does not read, and while it
  // lingers after a refusal. A waiting connection may be closed to make room in a full table.
  std::atomic<int64_t> waiting_since{0};

 private:
  enum class Mode { kBody, kFixed, kChunked, kUntilClose };

  void arm(Clock::time_point deadline) {
    ++timer_generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation = timer_generation_.load()](
                          const beast::error_code& ec) {
      if (!ec && generation == self->timer_generation_) self->close();
    });
  }

  // A body's deadline: the read waiting on it is cancelled, and its handler answers 408.
  void arm_body(Clock::time_point deadline) {
    ++timer_generation_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation = timer_generation_.load()](
                          const beast::error_code& ec) {
      if (ec || generation != self->timer_generation_ || self->closed_) return;
      self->stalled_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    gone_ = true;
    waiting_since = 0;
    disarm();
    hold_timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void wait_request() {
    if (closed_) return;
    auto now = Clock::now();
    waiting_since = (first_ ? accepted_ : now).time_since_epoch().count();
    if (buffer_.size() > 0) {
      // A pipelined request is already here.
      header_deadline_ = now + kHeaderDeadline;
      read_header();
      return;
    }
    arm(first_ ? accepted_ + kHeaderDeadline : Clock::now() + kKeepAliveIdle);
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](const beast::error_code& ec, size_t n) {
          if (ec || self->closed_) return self->close();
          self->buffer_.commit(n);
          self->header_deadline_ =
              self->first_ ? self->accepted_ + kHeaderDeadline : Clock::now() + kHeaderDeadline;
          self->read_header();
        });
  }

  // The head is gathered whole, within its byte bound and its deadline, before the parser sees
  // it: the parser's own limit would let many small fields through.
  void read_header() {
    std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t end = held.find("\r\n\r\n");
    std::string_view head = end == std::string_view::npos ? held : held.substr(0, end + 4);
    // Parsers disagree on both, and a head ended by bare LFs would otherwise wait for its deadline.
    if (has_bare_lf(head) || has_folded_line(head)) return refuse(400);
    if (end != std::string_view::npos) {
      if (end + 4 > kMaxHeaderBytes) return refuse(431);
      return parse_header(end + 4);
    }
    if (held.size() >= kMaxHeaderBytes) return refuse(431);
    arm(header_deadline_);
    socket_.async_read_some(
        buffer_.prepare(kMaxHeaderBytes + 4 - held.size()),
        [self = shared_from_this()](const beast::error_code& ec, size_t got) {
          self->disarm();
          if (ec || self->closed_) return self->close();
          self->buffer_.commit(got);
          self->read_header();
        });
  }

  void parse_header(size_t length) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // Body limits are the routes', applied once the guards have passed.
    parser_->body_limit(boost::none);
    parser_->eager(false);
    beast::error_code ec;
    size_t used = 0;
    while (!ec && !parser_->is_header_done() && used < length) {
      size_t step = parser_->put(
          asio::buffer(static_cast<const char*>(buffer_.data().data()) + used, length - used), ec);
      if (step == 0 && !ec) break;
      used += step;
    }
    if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
    buffer_.consume(used);
    on_header(ec);
  }

  void on_header(const beast::error_code& ec) {
    disarm();
    if (closed_) return;
    waiting_since = 0;
    if (ec == http::error::header_limit) return refuse(431);
    if (ec) return refuse(400);

    auto& message = parser_->get();
    size_t fields = 0;
    size_t lengths = 0;
    for (const auto& field : message) {
      ++fields;
      if (field.name() == http::field::content_length) ++lengths;
    }
    if (fields > kMaxHeaderFields) return refuse(431);
    if (lengths > 1) return refuse(400);
    // Only a body framed one way is taken: chunked alone, as the last and only coding, and never
    // beside a length, or a proxy in front might read another request into it.
    size_t codings = 0;
    bool chunked = false;
    for (const auto& field : message) {
      if (field.name() != http::field::transfer_encoding) continue;
      ++codings;
      chunked = iequals(trim(field.value()), "chunked");
    }
    if (codings > 0 && (lengths > 0 || message.version() == 10)) return refuse(400);
    if (codings > 1 || (codings == 1 && !chunked)) return refuse(501);
    if (!known_method(message.method_string())) return refuse(400);
    auto read = read_target(message.target());
    if (!read) return refuse(400);
    std::string_view target = read->origin_form;

    exchange_ = std::make_shared<Exchange>();
    Request& request = exchange_->request;
    request.method = std::string(message.method_string());
    request.target = std::string(target);
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
      request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    // The authority of an absolute-form target stands for the Host, under the Host's own rules.
    if (!read->authority.empty() && request.headers.count("Host") == 1) {
      request.headers.find("Host")->second = read->authority;
    }
    size_t question = target.find('?');
    request.path = wire::decode_url(target.substr(0, question), false);
    if (question != std::string_view::npos) {
      wire::parse_query(target.substr(question + 1), request.params);
    }
    if (auto range = message.find(http::field::range); range != message.end()) {
      if (auto parsed = wire::parse_range(range->value())) request.ranges.push_back(*parsed);
    }
    request.remote_addr = peer;
    request.remote_port = remote_port_;
    request.local_addr = local_addr_;
    request.local_port = local_port_;
    exchange_->body_length = static_cast<size_t>(parser_->content_length().value_or(0));
    exchange_->chunked = chunked;
    keep_alive_ = message.keep_alive();
    head_ = request.method == "HEAD";
    body_unread_ = exchange_->body_length > 0 || chunked;
    parser_.reset();

    responding_ = true;
    quick_ = impl_.server.route(*exchange_);
    if (quick_) {
      impl_.server.admit(*exchange_);
      if (exchange_->next == Exchange::Next::kReply) impl_.server.complete(*exchange_);
      return after_admit();
    }
    asio::post(impl_.workers, [self = shared_from_this(), work = asio::make_work_guard(loop_)] {
      Exchange& exchange = *self->exchange_;
      self->impl_.server.admit(exchange);
      if (exchange.next != Exchange::Next::kReply) {
        asio::post(self->socket_.get_executor(), [self] { self->after_admit(); });
        return;
      }
      self->impl_.server.complete(exchange);
      self->reply_from_worker();
    });
  }

  // Answers a request the transport itself refuses and closes the connection.
  void refuse(int status) {
    responding_ = true;
    std::string target;
    if (parser_) target = std::string(parser_->get().target());
    parser_.reset();
    exchange_ = std::make_shared<Exchange>();
    exchange_->request.target = target;
    auto reply = catchers::for_status(status, target);
    if (reply) send(*reply, exchange_->response);
    exchange_->response.status = status;
    keep_alive_ = false;
    body_unread_ = true;
    head_ = false;
    write_response();
  }

  void after_admit() {
    if (closed_) return;
    if (exchange_->next == Exchange::Next::kReply) return write_response();
    remaining_ = exchange_->body_length;
    taken_ = 0;
    decoder_ = wire::ChunkedDecoder();
    start_window(Clock::now());
    wait_on_client();
    if (iequals(exchange_->request.get_header_value("Expect"), "100-continue")) {
      arm(Clock::now() + kWriteStall);
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const beast::error_code& ec, size_t) {
                          self->disarm();
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // Each window of the body owes the floor's bytes, or the whole rest when less is left, so a
  // small body is in within one window.
  void start_window(Clock::time_point now) {
    window_start_ = now;
    window_bytes_ = 0;
    const size_t unread = remaining_ > buffer_.size() ? remaining_ - buffer_.size() : 0;
    window_due_ = exchange_->chunked ? kMinBodyBytesPerWindow
                                     : std::min(kMinBodyBytesPerWindow, unread);
  }

  void wait_on_client() { waiting_since = Clock::now().time_since_epoch().count(); }

  // 0, or the errno of the spool's failed write.
  int take_body(const char* data, size_t length) {
    if (exchange_->next == Exchange::Next::kReadBody) {
      exchange_->routed->body.append(data, length);
      return 0;
    }
    if (utils::files::write_all(exchange_->spool.get(), std::string_view(data, length))) return 0;
    return errno != 0 ? errno : EIO;
  }

  // Answers in place of the request whose body is being read, and closes after.
  void fail_body(const Reply& reply) {
    exchange_->response = Response();
    send(reply, exchange_->response);
    exchange_->next = Exchange::Next::kReply;
    keep_alive_ = false;
    write_response();
  }

  // False when a write to the body's destination failed, which has then been answered.
  bool deliver(const char* data, size_t length) {
    int failed = take_body(data, length);
    if (failed == 0) return true;
    const bool full = failed == ENOSPC || failed == EDQUOT;
    spdlog::error("spooling a request body {}", kv("error", errno_text(failed)));
    fail_body(full ? catchers::json_error(507, "insufficient storage") : catchers::internal_error());
    return false;
  }

  // Moves what the buffer holds of the body on; false when that ended in an answer.
  bool drain_body() {
    const char* data = static_cast<const char*>(buffer_.data().data());
    if (!exchange_->chunked) {
      size_t n = std::min(buffer_.size(), remaining_);
      if (n == 0) return true;
      if (!deliver(data, n)) return false;
      buffer_.consume(n);
      remaining_ -= n;
      return true;
    }
    bool over = false;
    bool failed = false;
    size_t used = decoder_.feed(data, buffer_.size(), [&](const char* piece, size_t n) {
      if (over || failed) return;
      if (n > exchange_->body_limit - taken_) {
        over = true;
        return;
      }
      taken_ += n;
      failed = !deliver(piece, n);
    });
    if (failed) return false;
    buffer_.consume(used);
    if (over) {
      const bool form = exchange_->route != nullptr && exchange_->route->body == BodyKind::kMultipart;
      fail_body(form ? catchers::audio_too_large() : catchers::payload_too_large());
      return false;
    }
    if (decoder_.state() == wire::ChunkedDecoder::State::kFailed) {
      fail_body(*catchers::for_status(400, exchange_->request.target));
      return false;
    }
    if (decoder_.state() == wire::ChunkedDecoder::State::kDone) {
      exchange_->body_length = taken_;
      // An empty chunked body is no body, as an empty length is.
      if (taken_ == 0) exchange_->next = Exchange::Next::kReply;
    }
    return true;
  }

  bool body_done() const {
    return exchange_->chunked ? decoder_.state() == wire::ChunkedDecoder::State::kDone
                              : remaining_ == 0;
  }

  // The body came slower than the floor: answered while the client may still read.
  void too_slow() {
    stalled_ = false;
    fail_body(catchers::json_error(408, "request timeout"));
  }

  void read_body() {
    if (closed_) return;
    if (!drain_body()) return;
    if (body_done()) {
      body_unread_ = false;
      waiting_since = 0;
      if (quick_) {
        impl_.server.complete(*exchange_);
        return write_response();
      }
      asio::post(impl_.workers, [self = shared_from_this(), work = asio::make_work_guard(loop_)] {
        self->impl_.server.complete(*self->exchange_);
        self->reply_from_worker();
      });
      return;
    }
    // A window that still owes bytes ends at its close, not at a later read.
    arm_body(window_bytes_ < window_due_ ? window_start_ + kBodyStall : Clock::now() + kBodyStall);
    const size_t want = exchange_->chunked ? kReadChunk : std::min(kReadChunk, remaining_);
    socket_.async_read_some(
        buffer_.prepare(want), [self = shared_from_this()](const beast::error_code& ec, size_t got) {
          self->disarm();
          if (self->closed_) return;
          if (self->stalled_) return self->too_slow();
          if (ec) return self->close();
          self->buffer_.commit(got);
          self->window_bytes_ += got;
          auto now = Clock::now();
          if (now - self->window_start_ >= kBodyStall) {
            // A body that trickles in below the minimum rate would hold its spool and its slot.
            if (self->window_bytes_ < self->window_due_) return self->too_slow();
            self->start_window(now);
          }
          self->read_body();
        });
  }

  // The reply is written and the next read started from the worker that produced it: the event
  // loop is not woken for that, only when the socket next has something for it. The loop runs
  // nothing of this connection meanwhile but closes asked from other threads, which wait here.
  void reply_from_worker() {
    std::lock_guard lock(away_);
    write_response();
  }

  // Writes what the socket takes at once, never waiting; how much that was.
  size_t send_now(const std::array<asio::const_buffer, 2>& buffers) {
    std::array<iovec, 2> parts{};
    size_t count = 0;
    for (const auto& buffer : buffers) {
      if (buffer.size() == 0) continue;
      parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A failure is met again, and handled, by the write that follows.
    return sent < 0 ? 0 : static_cast<size_t>(sent);
  }

  void write_response() {
    if (closed_) return;
    Response& response = exchange_->response;
    if (response.hold.count() > 0) {
      // A held reply waits on a timer, not on a worker; its connection gives way in a full table.
      auto hold = std::exchange(response.hold, std::chrono::milliseconds(0));
      wait_on_client();
      hold_timer_.expires_after(hold);
      hold_timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        if (ec || self->closed_) return self->close();
        self->waiting_since = 0;
        self->write_response();
      });
      return;
    }
    if (response.status < 100) response.status = 500;
    mode_ = Mode::kBody;
    if (response.content_provider_) {
      if (response.is_chunked_content_provider_) {
        mode_ = exchange_->request.version == "HTTP/1.0" ? Mode::kUntilClose : Mode::kChunked;
      } else {
        mode_ = response.content_length_ > 0 ? Mode::kFixed : Mode::kUntilClose;
      }
    }
    close_after_ = !keep_alive_ || body_unread_ || impl_.stopping || mode_ == Mode::kUntilClose ||
                   mode_ == Mode::kChunked;

    // An empty Content-Type marks a reply that must go without one.
    if (auto type = response.headers.find("Content-Type"); type != response.headers.end()) {
      if (type->second.empty()) response.headers.erase(type);
    } else if (!response.body.empty() || response.content_provider_) {
      response.headers.emplace("Content-Type", "text/plain");
    }
    std::string reason(http::obsolete_reason(static_cast<http::status>(response.status)));
    head_text_ = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason);
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
          iequals(name, "Connection")) {
        continue;
      }
      head_text_ += name;
      head_text_ += ": ";
      head_text_ += value;
      head_text_ += "\r\n";
    }
    if (mode_ == Mode::kBody) {
      head_text_ += fmt::format("Content-Length: {}\r\n", response.body.size());
    } else if (mode_ == Mode::kFixed) {
      head_text_ += fmt::format("Content-Length: {}\r\n", response.content_length_);
    } else if (mode_ == Mode::kChunked) {
      head_text_ += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after_) {
      head_text_ += "Connection: close\r\n";
    } else if (exchange_->request.version == "HTTP/1.0") {
      head_text_ += "Connection: keep-alive\r\n";
    }
    head_text_ += "\r\n";

    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text_), asio::const_buffer()};
    bool body_now = !head_ && mode_ == Mode::kBody;
    if (body_now) buffers[1] = asio::buffer(response.body);
    offset_ = 0;
    if (head_ || mode_ == Mode::kBody) {
      size_t sent = send_now(buffers);
      if (sent == buffers[0].size() + buffers[1].size()) return finish();
      for (auto& buffer : buffers) {
        size_t step = std::min(sent, buffer.size());
        buffer += step;
        sent -= step;
      }
    }
    // What the socket did not take at once waits on the client reading.
    wait_on_client();
    write_paced(buffers, [self = shared_from_this()] {
      if (self->head_ || self->mode_ == Mode::kBody) return self->finish();
      if (self->mode_ == Mode::kChunked) self->watch_for_close();
      self->pump();
    });
  }

  // Writes `buffers` whole, then runs `then`. What ends the write is kWriteStall without the
  // client taking a byte, not a total: a slow link that reads gets a large reply.
  void write_paced(std::array<asio::const_buffer, 2> buffers, std::function<void()> then) {
    arm(Clock::now() + kWriteStall);
    socket_.async_write_some(buffers, [self = shared_from_this(), buffers,
                                       then = std::move(then)](const beast::error_code& ec,
                                                               size_t wrote) mutable {
      self->disarm();
      if (ec || self->closed_) return self->close();
      for (auto& buffer : buffers) {
        size_t step = std::min(wrote, buffer.size());
        buffer += step;
        wrote -= step;
      }
      if (buffers[0].size() + buffers[1].size() > 0) {
        return self->write_paced(buffers, std::move(then));
      }
      self->waiting_since = 0;
      then();
    });
  }

  // An event stream writes rarely; a read that ends tells it the client has gone.
  void watch_for_close() {
    socket_.async_read_some(asio::buffer(probe_),
                            [self = shared_from_this()](const beast::error_code& ec, size_t) {
                              if (ec || self->closed_) {
                                self->gone_ = true;
                                return;
                              }
                              self->watch_for_close();
                            });
  }

  // One call of the reply's content provider on a pool thread, then its output written here.
  void pump() {
    if (closed_ || gone_) return close();
    bool streaming = mode_ == Mode::kChunked || mode_ == Mode::kUntilClose;
    auto& pool = streaming ? impl_.streams : impl_.workers;
    asio::post(pool, [self = shared_from_this(), chunked = mode_ == Mode::kChunked,
                      work = asio::make_work_guard(loop_)] {
      Response& response = self->exchange_->response;
      std::string produced;
      bool done = false;
      DataSink sink;
      sink.write = [&](const char* data, size_t length) {
        if (length == 0) return !self->gone_;
        if (chunked) {
          produced += fmt::format("{:x}\r\n", length);
          produced.append(data, length);
          produced += "\r\n";
        } else {
          produced.append(data, length);
        }
        return !self->gone_.load();
      };
      sink.done = [&done] { done = true; };
      sink.is_writable = [&] { return !self->gone_.load(); };
      bool ok = false;
      try {
        size_t left = response.content_length_ > self->offset_
                          ? response.content_length_ - self->offset_
                          : 0;
        ok = response.content_provider_(self->offset_, left, sink);
      } catch (const std::exception& e) {
        spdlog::error("content provider failed {}", e.what());
      } catch (...) {
        spdlog::error("content provider failed");
      }
      asio::post(self->socket_.get_executor(),
                 [self, produced = std::move(produced), done, ok]() mutable {
                   self->after_pump(std::move(produced), done, ok);
                 });
    });
  }

  void after_pump(std::string produced, bool done, bool ok) {
    if (closed_) return;
    if (!ok) return close();
    if (mode_ == Mode::kFixed) {
      offset_ += produced.size();
      if (offset_ >= exchange_->response.content_length_) done = true;
    }
    if (done && mode_ == Mode::kChunked) produced += "0\r\n\r\n";
    if (produced.empty()) return done ? finish() : pump();
    out_ = std::move(produced);
    wait_on_client();
    write_paced({asio::buffer(out_), asio::const_buffer()}, [self = shared_from_this(), done] {
      if (done) return self->finish();
      self->pump();
    });
  }

  void finish() {
    bool linger = body_unread_;
    exchange_.reset();
    out_.clear();
    responding_ = false;
    if (!close_after_ && !impl_.stopping) {
      first_ = false;
      // A pipelined request goes round the loop, so a long batch cannot nest calls here.
      if (buffer_.size() > 0) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wait_request(); });
        return;
      }
      return wait_request();
    }
    if (!linger) return close();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    wait_on_client();
    lingered_ = 0;
    arm(Clock::now() + kLinger);
    discard();
  }

  void discard() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const beast::error_code& ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->closed_ || self->lingered_ > kLingerBytes) {
                                return self->close();
                              }
                              self->buffer_.commit(n);
                              self->discard();
                            });
  }

  Transport::Impl& impl_;
  asio::io_context& loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer hold_timer_;
  // Advanced by a worker replying while an outdated wait may still complete on the loop.
  std::atomic<uint64_t> timer_generation_{0};
  const Clock::time_point accepted_;
  Clock::time_point header_deadline_;
  int remote_port_ = -1;
  std::string local_addr_;
  int local_port_ = -1;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<Exchange> exchange_;
  bool first_ = true;
  // The request is answered on this thread, without the worker pool.
  bool quick_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool closed_ = false;
  bool body_unread_ = false;
  bool close_after_ = false;
  // From the head's arrival until the reply is out.
  bool responding_ = false;
  // Read by provider calls on pool threads.
  std::atomic<bool> gone_{false};

  size_t remaining_ = 0;
  wire::ChunkedDecoder decoder_;
  size_t taken_ = 0;  // of a chunked body
  // The body's deadline passed while its read waited.
  bool stalled_ = false;
  Clock::time_point window_start_;
  size_t window_bytes_ = 0;
  size_t window_due_ = 0;
  size_t lingered_ = 0;

  Mode mode_ = Mode::kBody;
  std::string head_text_;
  std::string out_;
  size_t offset_ = 0;
  std::array<char, 512> probe_{};
  // Held by a worker while it replies, and by closes asked from other threads.
  std::mutex away_;
};

}  // namespace

// Connections are taken with accept4 rather than the framework's accept, which would leave each
// descriptor open in every process the studio (or a library in it) starts.
void Transport::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const beast::error_code& ec) {
    if (stopping || !acceptor.is_open()) return;
    bool pause = static_cast<bool>(ec);
    // A batch at a time, then back to the loop, so a flood cannot starve the acceptor's loop.
    for (int taken = 0; !pause && taken < 64; ++taken) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        pause = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      asio::io_context& loop = *loops[next_loop++ % loops.size()];
      tcp::socket socket(loop);
      beast::error_code assigned;
      socket.assign(acceptor.local_endpoint(assigned).protocol(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      on_accept(loop, std::move(socket));
    }
    if (!pause) return accept();
    // Out of descriptors, most likely: wait a moment instead of spinning.
    accept_pause.expires_after(std::chrono::milliseconds(50));
    accept_pause.async_wait([this](const beast::error_code& wait) {
      if (!wait) accept();
    });
  });
}

void Transport::Impl::on_accept(asio::io_context& loop, tcp::socket socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string peer = address.to_string();
  bool loopback = address.is_loopback();

  std::shared_ptr<Session> session;
  // A session whose last reference drops under the lock would deadlock in its destructor, so
  // those seen under it are released only after it.
  std::vector<std::shared_ptr<Session>> seen;
  {
    std::lock_guard lock(mutex);
    if (!loopback) {
      auto it = per_peer.find(peer);
      if (it != per_peer.end() && it->second >= kMaxConnectionsPerPeer) return;
    }
    const bool full = loopback ? sessions.size() >= kMaxConnections
                               : remote_sessions >= kMaxConnections - kLoopbackReserve;
    if (full) {
      // A connection waiting on its client gives way: one from the network before one from
      // loopback, then one of the address holding the most, then the one waiting longest. A
      // newcomer from the network only displaces a network connection of an address holding at
      // least two more than its own, so a crowd of addresses cannot churn a lighter one out, and
      // the first connection of any other address always finds room. With none to give way, the
      // newcomer is turned away.
      auto held = [this](const Session& s) -> size_t {
        if (s.loopback) return 0;
        auto it = per_peer.find(s.peer);
        return it == per_peer.end() ? 0 : it->second;
      };
      size_t own = 0;
      if (auto it = per_peer.find(peer); !loopback && it != per_peer.end()) own = it->second;
      // Ordered so that the smallest key gives way first.
      using Key = std::tuple<bool, size_t, int64_t>;
      std::shared_ptr<Session> victim;
      Key victim_key{};
      for (const auto& weak : sessions) {
        auto candidate = weak.lock();
        if (!candidate) continue;
        seen.push_back(candidate);
        const int64_t since = candidate->waiting_since;
        if (since == 0) continue;
        const size_t share = held(*candidate);
        if (!loopback && (candidate->loopback || share < own + 2)) continue;
        Key key{candidate->loopback, kMaxConnections - share, since};
        if (!victim || key < victim_key) {
          victim = std::move(candidate);
          victim_key = key;
        }
      }
      if (!victim) return;
      victim->waiting_since = 0;
      victim->close_soon();
    }
    session = std::make_shared<Session>(*this, loop, std::move(socket), peer, loopback);
    session->slot = sessions.insert(sessions.end(), session);
    if (!loopback) {
      ++per_peer[peer];
      ++remote_sessions;
    }
  }
  session->start();
}

void Transport::Impl::close_all() {
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  // The loops end once their connections have closed.
  keep_running.clear();
  // Stopped outside the lock: a session released here may be the last reference, and its
  // destructor takes the lock.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (const auto& session : live) session->stop_soon();
}

Transport::Transport(HttpServer& server) : impl_(std::make_unique<Impl>(server)) {}

Transport::~Transport() {
  stop();
  impl_->streams.join();
  impl_->workers.join();
}

Status Transport::bind() {
  if (impl_->bound) return {};
  const IpAddr& address = impl_->server.address();
  std::string host = address.to_string();
  uint16_t port = impl_->server.port();
  auto failed = [&](const beast::error_code& ec) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("binding {}:{}: {}", address.is_v4() ? host : "[" + host + "]", port,
                            ec.message()));
  };
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return failed(ec);
  tcp::endpoint endpoint(ip, port);
  // Opened close-on-exec here, as the framework would not: a child must never hold the port.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    IPPROTO_TCP);
  if (fd < 0) return failed(beast::error_code(errno, beast::system_category()));
  impl_->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return failed(ec);
  }
  // SO_REUSEADDR only: a second studio on the same port must fail here, not share it.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return failed(ec);
  }
  impl_->bound = true;
  return {};
}

Status Transport::serve() {
  if (auto bound = bind(); !bound) return bound;
  if (impl_->stopping) return {};
  impl_->serving = true;
  for (auto& loop : impl_->loops) impl_->keep_running.push_back(asio::make_work_guard(*loop));
  impl_->accept();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    threads.emplace_back([loop = impl_->loops[i].get()] { loop->run(); });
  }
  impl_->loops.front()->run();
  for (auto& thread : threads) thread.join();
  impl_->serving = false;
  return {};
}

void Transport::stop() {
  if (!impl_->stopping.exchange(true)) {
    asio::post(*impl_->loops.front(), [impl = impl_.get()] { impl->close_all(); });
  }
  // Connections close on their own threads; whatever is still running after a moment is
  // stopped where it stands.
  for (int i = 0; i < 400 && impl_->serving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& loop : impl_->loops) loop->stop();
  while (impl_->serving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace voruduv_studio::httpserver
