#include "handlers/events.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "auth.h"
#include "httpserver/route_guards.h"
#include "httpserver/state.h"
#include "httpserver/stream_slots.h"
#include "utils/broadcast.h"

namespace voruduv_studio::handlers::events {
namespace {

// Bounds how long one provider call waits, so a stream notices a gone client or a stop soon.
constexpr auto kTurn = std::chrono::milliseconds(200);
constexpr std::string_view kComment = ":\n\n";

void append_clean(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
}

// What refuses the stream, or none to open it. Guesses at the token count in the same
// per-address lockout as every other token check.
std::optional<httpserver::guards::Refusal> refusal(const httpserver::RouteRequest& request) {
  const auto& state = request.state;
  if (!httpserver::guards::token_required(state.require_auth.value, request.peer)) {
    return std::nullopt;
  }
  auto refused = httpserver::guards::limited_check(
      request.peer, state.rate_limiter.get(), request.query("token"),
      [&](const std::string& token) {
        return auth::compare_token_to_hash(token, state.global_upload_token.hash);
      });
  return refused;
}

// What one open stream owns; released with the response when the stream ends.
struct Stream {
  httpserver::StreamSlots::Slot slot;
  utils::Broadcast<entry_notifier::Notice>::Receiver receiver;
  std::stop_token shutdown;
  std::chrono::steady_clock::time_point last_write{};
  bool greeted = false;
};

bool write(httpserver::DataSink& sink, Stream& stream, std::string_view bytes) {
  stream.last_write = std::chrono::steady_clock::now();
  return sink.write(bytes.data(), bytes.size());
}

// One turn of the stream: false ends it as failed (the client is gone).
bool turn(Stream& stream, httpserver::DataSink& sink) {
  using Got = utils::Received<entry_notifier::Notice>::Status;
  if (!stream.greeted) {
    // At once, so a client knows its subscription is in place.
    stream.greeted = true;
    return write(sink, stream, kComment);
  }
  if (stream.shutdown.stop_requested()) {
    sink.done();
    return true;
  }
  auto received = stream.receiver.recv_for(kTurn, stream.shutdown);
  switch (received.status) {
    case Got::kValue:
      return write(sink, stream, frame(*received.value));
    case Got::kLagged:
      return true;
    case Got::kStopped:
      sink.done();
      return true;
    case Got::kTimedOut:
      break;
  }
  if (std::chrono::steady_clock::now() - stream.last_write >= kHeartbeat) {
    return write(sink, stream, kComment);
  }
  return true;
}

}  // namespace

std::string frame(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  append_clean(out, name);
  out += "\ndata: ";
  append_clean(out, data);
  out += "\n\n";
  return out;
}

std::string frame(const entry_notifier::Notice& notice) {
  auto event = entry_notifier::to_server_sent_event(notice);
  return frame(event.event, event.data);
}

void events(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (auto refused = refusal(request)) {
    httpserver::send(httpserver::route_guards::refusal_reply(*refused, request.http.target),
                     response);
    return;
  }
  const auto& state = request.state;
  if (!state.entry_notifier || !state.event_streams) {
    response.status = 503;
    return;
  }
  auto slot = state.event_streams->try_acquire();
  if (!slot) {
    response.status = 503;
    return;
  }
  // Subscribed before the reply starts, so nothing sent after this request arrived is missed.
  auto stream = std::make_shared<Stream>(
      Stream{std::move(*slot), state.entry_notifier->subscribe(), state.shutdown.get_token()});
  response.status = 200;
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httpserver::DataSink& sink) { return turn(*stream, sink); });
}

}  // namespace voruduv_studio::handlers::events
