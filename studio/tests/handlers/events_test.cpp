#include "handlers/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "httpserver/server.h"
#include "httpserver/state.h"
#include "support/test_db.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::events {
namespace {

constexpr const char* kToken = "studio-token";
constexpr const char* kEntry = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The handler called directly, its stream then driven turn by turn into a recording sink.
class EventsRoute : public ::testing::Test {
 protected:
  EventsRoute() : notifier_(entry_notifier::EntryNotifier::with_pool(db_.pool(), "studio-1")) {
    state_.global_upload_token = httpserver::guards::GlobalUploadToken::from_token(kToken);
    state_.require_auth.value = true;
    state_.entry_notifier = notifier_;
    state_.event_streams = std::make_shared<httpserver::StreamSlots>(2);
    sink_.write = [this](const char* data, size_t length) {
      written_.append(data, length);
      return writable_;
    };
    sink_.done = [this] { done_ = true; };
    sink_.is_writable = [this] { return writable_; };
  }

  // Opens a stream as `peer` with the given "token" query.
  std::unique_ptr<httpserver::Response> open(std::optional<std::string> token,
                                          const char* peer = "127.0.0.1") {
    httpserver::Request http;
    http.path = "/events";
    if (token) http.params.emplace("token", *token);
    httpserver::RouteRequest request{http, state_, httpserver::IpAddr::parse(peer), {}, {}, {},
                                     {},   {},     nullptr};
    auto response = std::make_unique<httpserver::Response>();
    events(request, *response);
    return response;
  }

  bool turn(httpserver::Response& response) { return response.content_provider_(0, 0, sink_); }
  // Turns until the recorded bytes hold `text` (each turn waits at most a fifth of a second).
  bool turn_until(httpserver::Response& response, std::string_view text, int turns = 20) {
    for (int i = 0; i < turns && written_.find(text) == std::string::npos; ++i) {
      if (!turn(response)) return false;
    }
    return written_.find(text) != std::string::npos;
  }

  testing::TestDb db_;
  entry_notifier::EntryNotifier notifier_;
  httpserver::ManagedState state_;
  httpserver::DataSink sink_;
  std::string written_;
  bool writable_ = true;
  bool done_ = false;
};

TEST(EventFrame, NamesEventsAndKeepsEveryValueOnItsOwnLine) {
  struct Case {
    std::string name, data, framed;
  } cases[] = {
      {"new-entry", kEntry, std::string("event: new-entry\ndata: ") + kEntry + "\n\n"},
      {"log-cleared", "", "event: log-cleared\ndata: \n\n"},
      {"new\r\n-entry", "a\nb\rc\r\n\r\ndata: x", "event: new-entry\ndata: abcdata: x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame(c.name, c.data), c.framed);
  }

  entry_notifier::ActivityEvent activity;
  activity.kind = entry_notifier::ActivityKind::kEntryArrived;
  activity.at = 1700000000123;
  activity.uuid = kEntry;
  activity.source = entry_notifier::DeviceRef{"phone-1", "phone", "Tall Heron"};
  activity.dest = entry_notifier::DeviceRef{"studio-1", "studio", "Grey Otter"};
  EXPECT_EQ(frame(entry_notifier::Notice(activity)),
            std::string("event: activity\ndata: {\"kind\":\"entry-arrived\",\"at\":1700000000123,"
                        "\"uuid\":\"") +
                kEntry +
                "\",\"source\":{\"device_id\":\"phone-1\",\"node_kind\":\"phone\",\"callsign\":"
                "\"Tall Heron\"},\"dest\":{\"device_id\":\"studio-1\",\"node_kind\":\"studio\","
                "\"callsign\":\"Grey Otter\"}}\n\n");
}

TEST_F(EventsRoute, OnlyTheStudioTokenInTheQueryOpensTheStreamWhileAuthIsOn) {
  struct Case {
    bool require_auth;
    std::optional<std::string> token;
    const char* peer;
    int status;
  } cases[] = {
      {true, std::nullopt, "127.0.0.1", 401},
      {true, "wrong", "127.0.0.1", 401},
      {true, "", "127.0.0.1", 401},
      {true, kToken, "127.0.0.1", 200},
      {true, kToken, "192.0.2.7", 200},
      {false, std::nullopt, "127.0.0.1", 200},
      {false, std::nullopt, "127.3.0.9", 200},
      {false, std::nullopt, "::1", 200},
      // Auth off still keeps the log from the rest of the network.
      {false, std::nullopt, "192.0.2.7", 401},
      {false, "wrong", "192.0.2.7", 401},
      {false, kToken, "192.0.2.7", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " token=" + c.token.value_or("(none)") +
                 " auth=" + (c.require_auth ? "on" : "off"));
    state_.require_auth.value = c.require_auth;
    auto response = open(c.token, c.peer);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(response->is_chunked_content_provider_);
      EXPECT_EQ(response->get_header_value("Content-Type"), "text/event-stream");
    } else {
      EXPECT_FALSE(response->content_provider_);
    }
  }
}

TEST_F(EventsRoute, RelaysNoticesSentAfterSubscribingInOrder) {
  notifier_.notify_new_entry("sent-before-the-stream-opened");
  auto response = open(kToken);
  ASSERT_EQ(response->status, 200);
  // Sent before the first turn, after the handler: the subscription is already in place.
  notifier_.notify_new_entry(kEntry);
  ASSERT_TRUE(turn(*response));
  EXPECT_EQ(written_, ":\n\n");  // the first turn only greets
  notifier_.notify_entry_updated(kEntry);
  notifier_.notify_log_cleared();

  ASSERT_TRUE(turn_until(*response, "\"kind\":\"log-cleared\""));
  std::string expected = std::string(":\n\nevent: new-entry\ndata: ") + kEntry +
                         "\n\nevent: entry-updated\ndata: " + kEntry +
                         "\n\nevent: log-cleared\ndata: \n\nevent: activity\ndata: ";
  ASSERT_TRUE(written_.starts_with(expected)) << written_;
  auto activity = utils::json::parse(written_.substr(expected.size(),
                                                     written_.size() - expected.size() - 2));
  ASSERT_TRUE(activity.has_value()) << written_;
  EXPECT_EQ((*activity)["kind"], "log-cleared");
  EXPECT_FALSE(activity->contains("uuid"));
  EXPECT_FALSE(activity->contains("source"));
  EXPECT_EQ((*activity)["dest"]["device_id"], "studio-1");
  EXPECT_FALSE(done_);
}

TEST_F(EventsRoute, AReaderThatFellBehindSkipsTheLostNoticesAndStaysOpen) {
  auto response = open(kToken);
  ASSERT_TRUE(turn(*response));  // greeting
  for (int i = 0; i < 200; ++i)
    notifier_.notify_new_entry("id-" + std::to_string(i));
  ASSERT_TRUE(turn_until(*response, "data: id-199\n\n", 400));
  EXPECT_EQ(written_.find("data: id-71\n"), std::string::npos);
  EXPECT_NE(written_.find("event: new-entry\ndata: id-72\n\n"), std::string::npos);
  size_t events = 0;
  for (size_t at = written_.find("event: "); at != std::string::npos;
       at = written_.find("event: ", at + 1))
    ++events;
  EXPECT_EQ(events, entry_notifier::kCapacity);
  EXPECT_FALSE(done_);
}

TEST_F(EventsRoute, StreamsAreCappedAndGiveTheirSlotBack) {
  auto first = open(kToken);
  auto second = open(kToken);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);
  auto third = open(kToken);
  EXPECT_EQ(third->status, 503);
  second.reset();  // the response owns the stream, as the server's does until the client goes
  EXPECT_EQ(open(kToken)->status, 200);
}

TEST_F(EventsRoute, ShutdownEndsTheStreamAndAGoneClientEndsIt) {
  auto response = open(kToken);
  ASSERT_TRUE(turn(*response));
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state_.shutdown.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50 && !done_; ++i)
    ASSERT_TRUE(turn(*response));
  stopper.join();
  EXPECT_TRUE(done_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  state_.shutdown = std::stop_source();  // a new signal for the second stream
  done_ = false;
  auto other = open(kToken);
  writable_ = false;
  notifier_.notify_new_entry(kEntry);
  EXPECT_FALSE(turn(*other));  // the greeting's write fails: the client is gone
}

TEST(EventsServer, StoppingTheServerRequestsTheShutdownSignal) {
  testing::TempDir root;
  auto state = std::make_shared<httpserver::ManagedState>();
  state->config.data_root = root.path();
  std::stop_token token = state->shutdown.get_token();
  auto server = httpserver::HttpServer::create(*httpserver::IpAddr::parse("127.0.0.1"), state, {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_FALSE(token.stop_requested());
  (*server)->stop();
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace voruduv_studio::handlers::events
