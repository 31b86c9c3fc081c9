#include "httpserver/server.h"

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "httpserver/catchers.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::httpserver {
namespace {

using utils::log::kv;

// Reads and drops what is left of a body that will not be used, up to a bound, so that it is not
// taken for the next request on a kept-alive connection.
void drain(const httplib::Request& request, const httplib::ContentReader* reader) {
  if (reader == nullptr) return;
  constexpr size_t kDrainLimit = 8 << 20;
  size_t seen = 0;
  auto count = [&seen](const char*, size_t length) {
    seen += length;
    return seen <= kDrainLimit;
  };
  // The framework reads a multipart body only through its part callbacks; the plain reader
  // would call empty ones.
  if (request.is_multipart_form_data()) {
    (*reader)([](const httplib::MultipartFormData&) { return true; }, count);
  } else {
    (*reader)(count);
  }
}

std::optional<size_t> content_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  std::string text = request.get_header_value("Content-Length");
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return SIZE_MAX;
  return value;
}

size_t limit_for(BodyKind kind, const httplib::Request& request) {
  if (kind == BodyKind::kMultipart) return kMultipartLimit;
  if (kind == BodyKind::kJson || kind == BodyKind::kJsonMedia) return kJsonLimit;
  if (kind == BodyKind::kBulkJson) return kBulkJsonLimit;
  std::string type = request.get_header_value("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded")) return kFormLimit;
  return kTextLimit;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::create(IpAddr address,
                                                       std::shared_ptr<const ManagedState> state,
                                                       std::vector<Route> routes) {
  std::filesystem::path tmp = state->config.data_root / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) {
    return fail(ErrorKind::kIo, fmt::format("creating server temporary directory {}: {}",
                                            tmp.string(), ec.message()));
  }
  std::unique_ptr<HttpServer> server(new HttpServer(address, std::move(state), std::move(routes)));
  server->configure();
  return server;
}

HttpServer::HttpServer(IpAddr address, std::shared_ptr<const ManagedState> state,
                       std::vector<Route> routes)
    : address_(address),
      state_(std::move(state)),
      router_(std::move(routes)),
      shutdown_(state_->shutdown) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::configure() {
  server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);
  server_.set_payload_max_length(kMultipartLimit);
  server_.set_address_family(address_.is_v4() ? AF_INET : AF_INET6);

  auto plain = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response, nullptr);
  };
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    dispatch(request, response, &reader);
  };
  server_.Get(".*", plain);
  server_.Post(".*", with_body);
  server_.Put(".*", with_body);
  server_.Patch(".*", with_body);
  server_.Delete(".*", with_body);
  server_.Options(".*", plain);

  // Statuses the framework produces on its own (a bad request line, a body over the payload cap)
  // get the JSON error object too; replies that carry a body go out as built.
  // A file whose extension has no media type is sent with an empty Content-Type, which keeps the
  // framework from adding "text/plain"; the header is dropped here, before it is written.
  server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    auto type = response.headers.find("Content-Type");
    if (type != response.headers.end() && type->second.empty()) response.headers.erase(type);
  });
  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        auto reply = catchers::for_status(response.status, request.target);
        if (!reply) return httplib::Server::HandlerResponse::Unhandled;
        send(*reply, response);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        // The path alone: a query may hold a token.
        spdlog::error("handler failed {} {}", kv("path", request.path), kv("error", what));
        send(catchers::internal_error(), response);
      });
}

void HttpServer::dispatch(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader* reader) {
  // The framework's payload cap does not apply to chunked bodies, so none is accepted.
  if (request.has_header("Transfer-Encoding")) {
    send(*catchers::for_status(411, request.target), response);
    return;
  }
  auto method = parse_method(request.method);
  std::string content_type = request.get_header_value("Content-Type");
  auto match = method ? router_.match(*method, request.path, content_type,
                                      [&request](std::string_view name) {
                                        return request.has_param(std::string(name).c_str());
                                      })
                      : std::nullopt;
  if (!match) {
    drain(request, reader);
    bool unprocessable = method && router_.misses_query(*method, request.path, content_type);
    send(unprocessable ? catchers::unprocessable(request.target) : catchers::not_found(), response);
    return;
  }
  const Route& route = *match->route;
  if (!route.ranges) {
    // The framework slices any reply by a parsed Range header; only file routes may honour one.
    const_cast<httplib::Request&>(request).ranges.clear();
  }

  RouteRequest routed{request, *state_, std::nullopt, std::move(match->params), {}, {},
                      {},      {},      nullptr};
  routed.peer = IpAddr::parse(request.remote_addr);
  for (const Guard& guard : route.guards) {
    if (auto refusal = guard(routed)) {
      drain(request, reader);
      send(*refusal, response);
      return;
    }
  }
  if (reader != nullptr) {
    size_t limit = limit_for(route.body, request);
    auto declared = content_length(request);
    if (declared && *declared > limit) {
      drain(request, reader);
      send(catchers::payload_too_large(), response);
      return;
    }
    if (route.body == BodyKind::kMultipart) {
      routed.reader = reader;
    } else {
      bool too_large = false;
      (*reader)([&](const char* data, size_t length) {
        if (routed.body.size() + length > limit) {
          too_large = true;
          return false;
        }
        routed.body.append(data, length);
        return true;
      });
      if (too_large) {
        send(catchers::payload_too_large(), response);
        return;
      }
      bool wants_json = route.body == BodyKind::kJson || route.body == BodyKind::kJsonMedia;
      if (wants_json && !utils::json::parse(routed.body)) {
        send(*catchers::for_status(400, request.target), response);
        return;
      }
    }
  }

  route.handler(routed, response);
  if (response.status >= 400 && response.body.empty()) {
    if (auto reply = catchers::for_status(response.status, request.target)) send(*reply, response);
  }
}

Status HttpServer::bind() {
  if (bound_) return {};
  std::string host = address_.to_string();
  errno = 0;
  if (!server_.bind_to_port(host.c_str(), state_->config.http_port)) {
    int saved = errno;
    std::string cause = saved != 0 ? errno_text(saved) : "could not bind";
    return fail(ErrorKind::kUnavailable,
                fmt::format("binding {}:{}: {}", address_.is_v4() ? host : "[" + host + "]",
                            state_->config.http_port, cause));
  }
  bound_ = true;
  return {};
}

Status HttpServer::serve() {
  if (auto bound = bind(); !bound) return bound;
  serving_ = true;
  bool accepted = stop_requested_ || server_.listen_after_bind();
  serving_ = false;
  if (!accepted) {
    return fail(ErrorKind::kUnavailable,
                fmt::format("serving {}:{}: accept loop failed", address_.to_string(),
                            state_->config.http_port));
  }
  return {};
}

void HttpServer::stop() {
  stop_requested_ = true;
  shutdown_.request_stop();
  // The framework ignores a stop that comes before its accept loop runs, so repeat it until
  // serving has ended.
  while (serving_) {
    server_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace voruduv_studio::httpserver
