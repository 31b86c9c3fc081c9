/*
 * Takes a request from its headers to a finished response in three steps that share one Exchange.
 * route checks the host and origin and finds the route; admit runs the guards and decides whether
 * and where a body is read; complete checks the body, runs the handler and finishes the headers.
 * Between the last two, exchange.next says what has to be read first. A response status of -1
 * means that nothing has answered yet, so a refusal in an early step keeps the handler from
 * running.
 */
#include "httpserver/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "httpserver/catchers.h"
#include "httpserver/exchange.h"
#include "httpserver/site.h"
#include "httpserver/transport.h"
#include "httpserver/wire.h"
#include "mdns/backend.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::httpserver {
namespace {

using utils::log::kv;

size_t limit_for(BodyKind kind, const Request& request) {
  if (kind == BodyKind::kMultipart) return kMultipartLimit;
  if (kind == BodyKind::kJson || kind == BodyKind::kJsonMedia) return kJsonLimit;
  if (kind == BodyKind::kBulkJson) return kBulkJsonLimit;
  if (kind == BodyKind::kSmallJson) return kSmallJsonLimit;
  std::string type = request.get_header_value("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded")) return kFormLimit;
  return kTextLimit;
}

bool has_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool takes_json(BodyKind kind) {
  return kind == BodyKind::kJson || kind == BodyKind::kJsonMedia || kind == BodyKind::kBulkJson ||
         kind == BodyKind::kSmallJson;
}

std::optional<std::string> header(const Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

std::string exception_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Reads a spooled body back in pieces.
bool read_spool(int fd, size_t length, const ContentReceiver& receiver) {
  std::vector<char> buffer(64 << 10);
  size_t offset = 0;
  while (offset < length) {
    size_t want = std::min(buffer.size(), length - offset);
    // pread leaves the descriptor's own offset alone, so each call of read_spool starts from byte
    // 0 and a body can be read more than once. A length of 100000 takes two reads, 65536 and then
    // 34464 bytes, if neither comes back short.
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // End of file before length bytes counts as a failure, just like a read error.
    if (got <= 0) return false;
    if (!receiver(buffer.data(), static_cast<size_t>(got))) return false;
    offset += static_cast<size_t>(got);
  }
  return true;
}

// A 500 is this studio's own failure: the caller (a peer, a page) sees only the status, so the
// cause is logged here, once for every route. The path alone: a query may hold a token.
void log_internal_error(const Request& request, const Response& response) {
  constexpr size_t kCauseBytes = 400;
  std::string cause = response.body;
  if (auto parsed = utils::json::parse(response.body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) cause = error->get<std::string>();
  }
  cause = std::string(utils::text::utf8_prefix(cause, kCauseBytes));
  spdlog::error("answered 500 {} {} {}", kv("method", request.method), kv("path", request.path),
                kv("cause", cause));
}

// The status a handler left unset is 200, or 206 with the body cut to a single satisfiable
// range on the routes that serve files by range.
void apply_range(const Request& request, Response& response) {
  if (response.status != -1) return;
  response.status = 200;
  // No range or several give the whole body with 200; route has already cleared the list for
  // routes that do not serve ranges.
  if (request.ranges.size() != 1) return;
  bool provided = response.content_provider_ && !response.is_chunked_content_provider_ &&
                  response.content_length_ > 0;
  size_t total = provided ? response.content_length_ : response.body.size();
  auto [first, last] = request.ranges.front();
  size_t begin = 0;
  size_t end = 0;  // exclusive
  // A negative first marks a suffix range with its length in last: 300 out of 1000 bytes gives 700
  // to 999, and a length above the total gives everything.
  if (first < 0) {
    size_t tail = std::min(static_cast<size_t>(last), total);
    begin = total - tail;
    end = total;
  } else {
    begin = static_cast<size_t>(first);
    // last is inclusive and end is not, so 0-99 gives end 100; a negative last means up to the
    // end.
    end = last < 0 ? total : std::min(total, static_cast<size_t>(last) + 1);
  }
  // This covers a start at or past the end, a suffix of length 0 and each range of an empty body.
  if (begin >= end || begin >= total) {
    send(catchers::json_error(416, "range not satisfiable"), response);
    response.content_provider_ = nullptr;
    response.set_header("Content-Range", fmt::format("bytes */{}", total));
    return;
  }
  response.status = 206;
  response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", begin, end - 1, total));
  if (provided) {
    auto inner = std::move(response.content_provider_);
    // The provider is now asked for offsets counted from the slice: with begin 700, offset 0 reads
    // the inner one at byte 700.
    response.content_length_ = end - begin;
    response.content_provider_ = [inner, begin](size_t offset, size_t length, DataSink& sink) {
      return inner(offset + begin, length, sink);
    };
  } else {
    response.body = response.body.substr(begin, end - begin);
  }
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::create(IpAddr address,
                                                       std::shared_ptr<const ManagedState> state,
                                                       std::vector<Route> routes) {
  // The path is taken before state is moved into the server. admit creates its spool files in this
  // directory, so it has to exist before a request comes.
  std::filesystem::path tmp = state->config.data_root / "tmp";
  if (auto made = utils::files::create_directories_durably(tmp); !made) {
    return wrap(std::move(made), fmt::format("creating server temporary directory {}", tmp.string()));
  }
  std::unique_ptr<HttpServer> server(new HttpServer(address, std::move(state), std::move(routes)));
  server->transport_ = std::make_unique<Transport>(*server);
  return server;
}

// shutdown_ reads the member state_, since the parameter is already moved from; state_ must
// therefore be declared before it.
HttpServer::HttpServer(IpAddr address, std::shared_ptr<const ManagedState> state,
                       std::vector<Route> routes)
    : address_(address),
      state_(std::move(state)),
      router_(std::move(routes)),
      shutdown_(state_->shutdown) {}

HttpServer::~HttpServer() {
  // The transport is stopped and destroyed while the members it can reach through the server are
  // still alive.
  stop();
  transport_.reset();
}

// Returns true when the exchange need not wait: either a reply is already set or the route is
// quick. False means the guards or the handler may block and belong on a worker. An early reply
// leaves exchange.route unset, which admit and complete use to skip the guards and the handler.
bool HttpServer::route(Exchange& exchange) const {
  const Request& request = exchange.request;
  auto reply = [&](const Reply& r) {
    send(r, exchange.response);
    exchange.next = Exchange::Next::kReply;
    return true;
  };
  // One Host, naming the studio: a name a stranger's DNS points here is no name of ours.
  if (request.get_header_value_count("Host") != 1) {
    return reply(*catchers::for_status(400, request.target));
  }
  if (!site::is_host_value(request.get_header_value("Host"))) {
    return reply(*catchers::for_status(400, request.target));
  }
  const site::StudioNames names{site::machine_host_name(), mdns::advertised_host_name(),
                                state_->config.host_names};
  if (!site::names_studio(request.get_header_value("Host"), names)) {
    return reply(catchers::json_error(421, "misdirected request"));
  }
  // A request that a page of another site made: any page the owner opens shares the owner's
  // address, so nothing such a page sends may act as the owner, or count as a guess at the token
  // that locks the owner out. A link followed from elsewhere still opens what it names, as if it
  // carried no token, since a token in it could only be one of the page's making.
  const bool marked = site::is_cross_site(header(request, "Origin"), header(request, "Host"),
                                          header(request, "Sec-Fetch-Site"));
  if (marked && (has_body_method(request.method) ||
                 !site::is_navigation(header(request, "Sec-Fetch-Mode")))) {
    return reply(*catchers::for_status(403, request.target));
  }
  if (marked ||
      site::referred_from_elsewhere(header(request, "Referer"), header(request, "Host"))) {
    // The token is removed from the header and the query before routes are matched and guards run,
    // so both see the request as one without it.
    exchange.request.headers.erase("X-Upload-Token");
    exchange.request.params.erase("token");
  }
  // A method without a body may not carry one: it would be read before any guard.
  if ((exchange.body_length > 0 || exchange.chunked) && !has_body_method(request.method)) {
    return reply(*catchers::for_status(400, request.target));
  }
  auto method = parse_method(request.method);
  std::string content_type = request.get_header_value("Content-Type");
  auto match = method ? router_.match(*method, request.path, content_type,
                                      [&request](std::string_view name) {
                                        return request.has_param(std::string(name));
                                      })
                      : std::nullopt;
  if (!match) {
    bool unprocessable = method && router_.misses_query(*method, request.path, content_type);
    return reply(unprocessable ? catchers::unprocessable(request.target) : catchers::not_found());
  }
  const Route& route = *match->route;
  exchange.route = &route;
  // With the list empty apply_range leaves the whole body in place, even if the client sent a
  // Range header.
  if (!route.ranges) exchange.request.ranges.clear();

  // RouteRequest holds references to the exchange's request and the server's state, so it must not
  // outlive either.
  exchange.routed.reset(new RouteRequest{request, *state_, IpAddr::parse(request.remote_addr),
                                         std::move(match->params), {}, {}, {}, {}, nullptr});
  return route.quick;
}

void HttpServer::admit(Exchange& exchange) const {
  const Request& request = exchange.request;
  Response& response = exchange.response;
  auto reply = [&](const Reply& r) {
    send(r, response);
    exchange.next = Exchange::Next::kReply;
  };
  if (exchange.route == nullptr) return;
  const Route& route = *exchange.route;
  try {
    for (const Guard& guard : route.guards) {
      if (auto refusal = guard(*exchange.routed)) return reply(*refusal);
    }
  } catch (...) {
    spdlog::error("guard failed {} {}", kv("path", request.path),
                  kv("error", exception_text(std::current_exception())));
    return reply(catchers::internal_error());
  }
  // With nothing to read the status is still -1, so complete goes straight to the handler.
  if ((exchange.body_length == 0 && !exchange.chunked) || route.body == BodyKind::kNone) {
    exchange.next = Exchange::Next::kReply;
    return;
  }
  // A chunked body is counted against the limit as it arrives.
  exchange.body_limit = limit_for(route.body, request);
  if (exchange.body_length > exchange.body_limit) {
    return reply(route.body == BodyKind::kMultipart ? catchers::audio_too_large()
                                                    : catchers::payload_too_large());
  }
  // A page of another site can send a body of another type without asking first; a JSON one it
  // cannot.
  if (takes_json(route.body) && !is_json_media_type(request.get_header_value("Content-Type"))) {
    return reply(catchers::json_error(415, "unsupported media type"));
  }
  if (route.body != BodyKind::kMultipart) {
    // The declared length has passed the limit check above, so the sender's header cannot make
    // this reserve more than body_limit.
    exchange.routed->body.reserve(exchange.body_length);
    exchange.next = Exchange::Next::kReadBody;
    return;
  }
  std::string pattern = (state_->config.data_root / "tmp" / "request-XXXXXX").string();
  // mkostemp replaces the six X in pattern with the real name, which the unlink below needs, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  exchange.spool = utils::files::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!exchange.spool.valid()) {
    spdlog::error("spooling a request body {}", kv("error", errno_text(errno)));
    return reply(catchers::internal_error());
  }
  // Unlinked at once: the body never outlives its request, whatever happens to the process.
  ::unlink(pattern.c_str());
  exchange.next = Exchange::Next::kSpoolBody;
}

void HttpServer::complete(Exchange& exchange) const {
  const Request& request = exchange.request;
  Response& response = exchange.response;
  if (exchange.next != Exchange::Next::kReply) {
    const Route& route = *exchange.route;
    RouteRequest& routed = *exchange.routed;
    if (route.body == BodyKind::kMultipart) {
      int fd = exchange.spool.get();
      size_t length = exchange.body_length;
      std::string boundary = wire::multipart_boundary(request.get_header_value("Content-Type"));
      // The lambdas copy the descriptor number but do not own it; they work only while
      // exchange.spool is open. boundary is copied because the local ends with this block.
      exchange.reader.emplace(
          [fd, length](ContentReceiver receiver) { return read_spool(fd, length, receiver); },
          [fd, length, boundary](MultipartContentHeader header, ContentReceiver receiver) {
            wire::MultipartParser parser(boundary, std::move(header), std::move(receiver));
            bool read = read_spool(fd, length, [&parser](const char* data, size_t size) {
              return parser.feed(data, size);
            });
            return read && parser.finish();
          });
      routed.reader = &*exchange.reader;
    } else {
      bool wants_json = route.body == BodyKind::kJson || route.body == BodyKind::kJsonMedia ||
                        route.body == BodyKind::kSmallJson;
      if (wants_json && !utils::json::parse(routed.body)) {
        send(*catchers::for_status(400, request.target), response);
        return;
      }
    }
  }
  bool threw = false;
  if (exchange.route != nullptr && response.status == -1) {
    try {
      exchange.route->handler(*exchange.routed, response);
    } catch (...) {
      // The path alone: a query may hold a token.
      spdlog::error("handler failed {} {}", kv("path", request.path),
                    kv("error", exception_text(std::current_exception())));
      // Starting afresh drops headers or content the handler set before it threw.
      response = Response();
      send(catchers::internal_error(), response);
      threw = true;
    }
    // The file was unlinked when created, so closing the descriptor frees its disk space without
    // waiting for the exchange to end.
    exchange.spool = utils::files::UniqueFd();
  }
  if (response.status >= 400 && response.body.empty() && !response.content_provider_) {
    if (auto reply = catchers::for_status(response.status, request.target)) send(*reply, response);
  }
  // A thrown error was logged in the catch block with its own cause, so it is not logged twice.
  if (response.status == 500 && !threw) log_internal_error(request, response);
  // This must follow the handler and the error replies: it turns a status still at -1 into 200 or
  // 206. The headers below come after it so that a 416 gets them too.
  apply_range(request, response);
  response.set_header("X-Content-Type-Options", "nosniff");
  if (response.get_header_value("Content-Type").starts_with("text/html")) {
    response.set_header("X-Frame-Options", "DENY");
    if (!response.has_header("Content-Security-Policy")) {
      response.set_header("Content-Security-Policy", site::page_policy(std::nullopt));
    }
  }
}

Status HttpServer::bind() {
  return transport_->bind();
}

Status HttpServer::serve() {
  return transport_->serve();
}

void HttpServer::stop() {
  // The stop is signalled before the transport is told to stop. transport_ is null when building
  // it threw in create and the destructor runs.
  shutdown_.request_stop();
  if (transport_) transport_->stop();
}

}  // namespace voruduv_studio::httpserver
