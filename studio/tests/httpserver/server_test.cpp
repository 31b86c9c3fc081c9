/*
 * Starts a real HttpServer on loopback for each test and checks its answers, through a client
 * library or through raw sockets where the exact bytes matter. Each ServerTest body calls start
 * with a route list, which builds the state, binds, and serves on a second thread until TearDown
 * stops and joins it. Small echo and mark routes replace the real table when framing is tested.
 * The marks counter is shared by the process, so tests that read it set it to zero first. The last
 * tests hold connections or workers open to show that others are still answered.
 */
#include "httpserver/server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/free_port.h"
#include "httpserver/route_guards.h"
#include "routes/table.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace voruduv_studio::httpserver {
namespace {

// One server on 127.0.0.1 serving on its own thread for the life of the fixture.
class ServerTest : public ::testing::Test {
 protected:
  // Call this once, before anything else in a test: server_ and client_ are null until it has run,
  // and a second call would assign over a running thread, which ends the program. A fatal check in
  // here returns from start only, not from the test that called it.
  void start(std::vector<Route> routes) {
    auto state = std::make_shared<ManagedState>();
    state->global_upload_token = guards::GlobalUploadToken::from_token("tok");
    state->rate_limiter = std::make_shared<rate_limit::RateLimiter>();
    state->pair_rate_limiter = std::make_shared<rate_limit::PairRateLimiter>(10);
    state->config.http_port = testing::free_port();
    state->config.data_root = root_.path();
    state->config_path = config::ConfigPath{"/etc/voruduv.toml"};
    auto server = HttpServer::create(*IpAddr::parse("127.0.0.1"), state, std::move(routes));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    // Binding happens on the test's own thread, before serve, so a port that can't be taken fails
    // here. The result of serve is discarded in the other thread and would not be noticed.
    ASSERT_TRUE(server_->bind().has_value());
    thread_ = std::thread([this] { (void)server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", state->config.http_port);
  }
  // stop comes first because join waits for serve to return. Both checks allow for a start that
  // ended early: server_ is null if create failed, and thread_ isn't joinable if bind did.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Declared first, so it is destroyed last: the directory handed to the server as data_root
  // outlives the server, the thread and the client.
  testing::TempDir root_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// Builds a route whose answer shows what body arrived: {} comes back as got {}, and an empty body
// gives the ten digits that the range test slices. guarded adds the upload token check, and ranges
// lets the route answer part of its content.
Route echo_route(Method method, std::string path, BodyKind body, bool guarded,
                 bool ranges = false) {
  Route route{method, std::move(path), {}, body, {}, nullptr, Servers::kBoth, ranges};
  if (guarded) route.guards.push_back(route_guards::upload_token);
  route.handler = [](const RouteRequest& request, Response& response) {
    response.set_content(request.body.empty() ? "0123456789" : "got " + request.body, "text/plain");
  };
  return route;
}

TEST_F(ServerTest, UnknownPathAndRefusalsAnswerJson) {
  start(routes_for(routes::table(), Servers::kLanOnly));
  auto missing = client_->Get("/no-such");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(missing->body, R"({"error":"not found"})");

  auto guarded = client_->Get("/tags");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);
  EXPECT_EQ(guarded->body, R"({"error":"unauthorized"})");

  // The media type takes part in route matching, so text/plain finds no route for this path and
  // gives 404. The missing token doesn't matter yet, as guards belong to a matched route.
  auto text = client_->Patch("/settings/config", "{}", "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 404);

  auto bare = client_->Post("/reset/device");
  ASSERT_TRUE(bare);
  // Loopback alone is no proof.
  EXPECT_EQ(bare->status, 401);
  auto reset = client_->Post("/reset/device", {{"X-Upload-Token", "tok"}}, "", "");
  ASSERT_TRUE(reset);
  // The guards pass; this frame has no database.
  EXPECT_EQ(reset->status, 500);
  EXPECT_EQ(reset->body, R"({"error":"database pool unavailable"})");
}

TEST_F(ServerTest, GuardsRunBeforeTheBodyLimit) {
  start(routes_for(routes::table(), Servers::kLanOnly));
  // One byte over the limit, the smallest body that is refused for its size. The same body is sent
  // twice, and only the token decides between 401 and 413.
  std::string big(kJsonLimit + 1, ' ');
  auto without = client_->Patch("/settings/config", big, "application/json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  httplib::Headers token{{"X-Upload-Token", "tok"}};
  auto with = client_->Patch("/settings/config", token, big, "application/json");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 413);
  EXPECT_EQ(with->body, R"({"error":"request body too large"})");
  auto fits = client_->Patch("/settings/config", token, "{}", "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, R"({"error":"no changes supplied"})");
}

TEST_F(ServerTest, AChunkedBodyFromAClientLibraryIsTaken) {
  start({echo_route(Method::kPost, "/echo", BodyKind::kJson, false)});
  auto reply = client_->Post(
      "/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes written so far and stays fixed within one call, so each
        // call takes a single branch: 0 writes five bytes, 5 writes two more, and 7 ends the body.
        // No length is given up front, so the library sends chunks.
        if (offset == 0) sink.write("{\"a\":", 5);
        if (offset == 5) sink.write("1}", 2);
        if (offset >= 7) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"(got {"a":1})");
}

TEST_F(ServerTest, RangeIsHonouredOnlyOnFileRangeRoutes) {
  start({echo_route(Method::kGet, "/plain", BodyKind::kNone, false),
         echo_route(Method::kGet, "/file", BodyKind::kNone, false, true)});
  // Both ends of a byte range are inclusive, so 0-1 asks for two bytes, the 01 of the ten digits.
  // The plain route ignores the header and answers 200 with all ten.
  httplib::Headers range{{"Range", "bytes=0-1"}};
  auto plain = client_->Get("/plain", range);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "0123456789");
  auto file = client_->Get("/file", range);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 206);
  EXPECT_EQ(file->body, "01");
}

TEST_F(ServerTest, RuntimeRouteAnswersTheManifestCompact) {
  start(routes_for(routes::table(), Servers::kLanOnly));
  auto reply = client_->Get("/__runtime");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(reply->body.starts_with(R"({"runtime":)")) << reply->body;
  EXPECT_NE(reply->body.find(R"("config_path":"/etc/voruduv.toml")"), std::string::npos);
}

TEST_F(ServerTest, SecondServerOnTheSamePortFailsToBind) {
  start({echo_route(Method::kGet, "/plain", BodyKind::kNone, false)});
  auto state = std::make_shared<ManagedState>();
  state->config.http_port = server_->port();
  state->config.data_root = root_.path();
  // create succeeds although the port is already held by the first server; the clash shows up only
  // in bind.
  auto second = HttpServer::create(*IpAddr::parse("127.0.0.1"), state, {});
  ASSERT_TRUE(second.has_value());
  auto bound = (*second)->bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().message().find("Address already in use"), std::string::npos)
      << bound.error().message();
}

// Requests that reach this route were run; a smuggled request aims at it.
std::atomic<int> marks{0};

// Routes for the framing tests. /mark counts its runs and repeats the query value n, so ?n=next
// answers mark next and the answers can be told apart. /echo takes a JSON body on three methods,
// and /guarded answers 401 when the token is missing.
std::vector<Route> framing_routes() {
  Route mark{Method::kGet, "/mark", {}, BodyKind::kNone, {}, nullptr, Servers::kBoth, false};
  mark.handler = [](const RouteRequest& request, Response& response) {
    ++marks;
    response.set_content("mark " + request.query("n").value_or(""), "text/plain");
  };
  return {mark,
          echo_route(Method::kPost, "/echo", BodyKind::kJson, false),
          echo_route(Method::kPatch, "/echo", BodyKind::kJson, false),
          echo_route(Method::kDelete, "/echo", BodyKind::kJson, false),
          echo_route(Method::kPost, "/guarded", BodyKind::kJson, true)};
}

// A complete request of 39 bytes. If the server took leftover body bytes for the next request on
// the connection, this would parse and run /mark, which the counter would show.
constexpr std::string_view kSmuggled = "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Each row sends a request that is refused for its framing, route, guard or size, with the
// smuggled request behind it or inside its body. One status and a closed connection is the sole
// accepted outcome, because bytes after an unread body can't be told from a new request.
TEST_F(ServerTest, DesyncProbesGetOneAnswerAndNoSmuggledRequestRuns) {
  start(framing_routes());
  marks = 0;
  const std::string smuggled(kSmuggled);
  // This is 39 for the length-framed row; the chunked rows write the same size as 27, since chunk
  // sizes are hexadecimal. With the right size the smuggled text is plain body data, so those
  // refusals come from the route or the guard, not from bad framing.
  const std::string length = std::to_string(smuggled.size());
  struct Probe {
    std::string name;
    std::string request;
    std::string status;
  } probes[] = {
      {"chunked unknown route",
       "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "404"},
      {"chunked body on a route without one",
       "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", smuggled.size()) + smuggled + "\r\n0\r\n\r\n",
       "400"},
      {"chunked, refused by a guard",
       "POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", smuggled.size()) + smuggled + "\r\n0\r\n\r\n",
       "401"},
      {"chunk size that is no number",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled,
       "400"},
      {"chunk size ended by a bare LF",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n0\n\r\n" + smuggled,
       "400"},
      {"chunk data longer than its size",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}x\r\n0\r\n\r\n" +
           smuggled,
       "400"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "400"},
      {"chunked under another coding", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "501"},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "400"},
      {"chunked with a length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "400"},
      {"odd transfer coding", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       "501"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: " +
                          std::to_string(smuggled.size() + 2) + "\r\n\r\n{}" + smuggled,
       "400"},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n" + smuggled, "400"},
      {"absurd length",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999999999999999\r\n\r\n" + smuggled,
       "400"},
      {"length in hex", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0x10\r\n\r\n" + smuggled, "400"},
      {"refused by a guard", "POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length +
                                 "\r\n\r\n" + smuggled,
       "401"},
      {"over the limit", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(kJsonLimit + 1) + "\r\n\r\n" + smuggled,
       "413"},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    auto exchange = testing::raw_http(server_->port(), probe.request);
    // statuses joins the codes of the answers with spaces, so equality with a single code also
    // proves that no second answer followed.
    EXPECT_EQ(exchange.statuses(), probe.status) << exchange.received;
    EXPECT_TRUE(exchange.closed);
  }
  EXPECT_EQ(marks, 0);
}

// Request forms a client may send, each on a connection of its own: what comes back, whether the
// connection ends, and a text the answers hold. The slow bodies wait out the body deadline, so
// the rows run side by side.
TEST_F(ServerTest, WireFormsAreTakenOrRefusedByTheirRules) {
  start(framing_routes());
  const uint16_t port = server_->port();
  const std::string close = "Connection: close\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string next = "GET /mark?n=next HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n";
  std::string big;
  // Chunks of 4096 bytes, 1000 in hex. The loop condition includes the limit, so even when the
  // limit is a multiple of 4096 one more chunk is added and the data ends up past it.
  for (size_t sent = 0; sent <= kJsonLimit; sent += 4096) big += "1000\r\n" + std::string(4096, ' ') + "\r\n";
  struct Form {
    std::string name;
    std::string request;
    std::string statuses;
    bool closed;
    std::string holds;
  };
  // In the extension row the text after a semicolon is ignored: 1;a=b carries the opening brace
  // and 1 ; c the closing one, giving the body {}. The last row announces 64 in hex, 100 bytes,
  // and sends five, which leaves the server waiting until the body deadline.
  const std::vector<Form> forms = {
      {"chunked body, then a pipelined request",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + chunked + "\r\n2\r\n{}\r\n0\r\n\r\n" + next,
       "200 200", true, "got {}"},
      {"chunks with extensions and a trailer",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + close + chunked +
           "\r\n1;a=b\r\n{\r\n1 ; c\r\n}\r\n0\r\nX-Sum: 2\r\n\r\n",
       "200", true, "got {}"},
      {"chunked, expecting 100-continue",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + json + close + chunked +
           "\r\n2\r\n{}\r\n0\r\n\r\n",
       "100 200", true, "got {}"},
      {"chunked past the route's limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + chunked + "\r\n" + big + "0\r\n\r\n" + next,
       "413", true, "request body too large"},
      {"absolute-form target", "GET http://127.0.0.1:" + std::to_string(port) +
                                   "/mark?n=abs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n",
       "200", true, "mark abs"},
      {"absolute-form target in capitals, without a port",
       "GET HTTP://LOCALHOST/mark?n=caps HTTP/1.1\r\nHost: elsewhere.example\r\n" + close + "\r\n",
       "200", true, "mark caps"},
      {"absolute-form target naming another host",
       "GET http://rebound.example:" + std::to_string(port) + "/mark HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           close + "\r\n",
       "421", true, "misdirected"},
      {"absolute-form target with a port out of range",
       "GET http://127.0.0.1:70000/mark HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n", "400",
       true, "bad request"},
      {"absolute-form target with user info",
       "GET http://me@127.0.0.1/mark HTTP/1.1\r\nHost: 127.0.0.1\r\n" + close + "\r\n", "400", true,
       "bad request"},
      {"Host port out of range", "GET /mark HTTP/1.1\r\nHost: 127.0.0.1:65536\r\n" + close + "\r\n",
       "400", true, "bad request"},
      {"Host port that is no number", "GET /mark HTTP/1.1\r\nHost: 127.0.0.1:8o\r\n" + close + "\r\n",
       "400", true, "bad request"},
      {"Host with the highest port", "GET /mark?n=top HTTP/1.1\r\nHost: 127.0.0.1:65535\r\n" + close +
                                         "\r\n",
       "200", true, "mark top"},
      {"folded header line", "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n" + next,
       "400", true, "bad request"},
      {"folded with a tab", "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo\r\n\r\n",
       "400", true, "bad request"},
      // Answered at once: the wait for the head's deadline would be longer than this row's.
      {"head ended by bare LFs", "GET /mark HTTP/1.1\nHost: 127.0.0.1\n\n", "400", true, "bad request"},
      {"one bare LF among CRLFs", "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\nX-A: b\r\n\r\n", "400",
       true, "bad request"},
      {"length-framed body that stops",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + "Content-Length: 100\r\n\r\n{\"a\":", "408",
       true, "request timeout"},
      {"chunked body that stops",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json + chunked + "\r\n64\r\n{\"a\":", "408",
       true, "request timeout"},
  };
  marks = 0;
  // Declared after forms and so destroyed before it. A future from std::async waits for its task
  // on destruction, which keeps the references to forms valid even if the test leaves early.
  std::vector<std::future<testing::RawExchange>> sent;
  for (const Form& form : forms) {
    // launch::async forces a thread per row; under the default policy a row could be put off until
    // get, and the slow rows would then add up one after another.
    sent.push_back(std::async(std::launch::async, [&form, port] {
      // Longer than the body deadline, so a slow body is answered before the wait runs out.
      return testing::raw_http(port, form.request, kBodyStall + std::chrono::seconds(5));
    }));
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(forms[i].name);
    auto exchange = sent[i].get();
    EXPECT_EQ(exchange.statuses(), forms[i].statuses) << exchange.received;
    EXPECT_EQ(exchange.closed, forms[i].closed);
    EXPECT_NE(exchange.received.find(forms[i].holds), std::string::npos) << exchange.received;
  }
  // Four marks answered: the pipelined one after the chunked body and the three that were named;
  // nothing after a refusal ran.
  EXPECT_EQ(marks, 4);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start(framing_routes());
  // Five requests in a single write. The 404 in the middle belongs to a request without a body and
  // doesn't end the connection, unlike the chunked request to an unknown route in the probes
  // above. The last request asks for the close.
  std::string batch = "GET /mark?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2\r\n\r\n{}"
                      "GET /mark?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      "GET /no-such HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                      "GET /mark?n=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto exchange = testing::raw_http(server_->port(), batch);
  EXPECT_EQ(exchange.statuses(), "200 200 200 404 200") << exchange.received;
  EXPECT_TRUE(exchange.closed);
  size_t one = exchange.received.find("mark 1");
  size_t echo = exchange.received.find("got {}");
  size_t two = exchange.received.find("mark 2");
  size_t three = exchange.received.find("mark 3");
  // find gives npos, the largest size_t, for a missing text. A missing earlier text fails a
  // comparison below, but a missing mark 3 would pass as greater than two, so it is checked apart.
  ASSERT_NE(three, std::string::npos) << exchange.received;
  EXPECT_LT(one, echo);
  EXPECT_LT(echo, two);
  EXPECT_LT(two, three);
}

TEST_F(ServerTest, FrameRefusesBodiesOnReadMethodsAndOversizedOrSwollenHeaders) {
  start(framing_routes());
  marks = 0;
  const std::string smuggled(kSmuggled);
  // OPTIONS has no route here, yet it gets 400 and not 404: a declared body on these methods is
  // refused whether or not a route matches.
  for (std::string method : {"GET", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto exchange = testing::raw_http(
        server_->port(), method + " /mark HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    EXPECT_EQ(exchange.statuses(), "400");
    EXPECT_TRUE(exchange.closed);
  }
  EXPECT_EQ(marks, 0);

  // Answered from the declared length alone: no byte of the body is ever sent.
  auto declared = testing::raw_http(
      server_->port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kJsonLimit + 1) + "\r\n\r\n");
  EXPECT_EQ(declared.statuses(), "413");
  EXPECT_TRUE(declared.closed);

  // count is the total number of fields in the request. Two are fixed, so a count of 20 adds 18
  // X-Field lines.
  auto with_fields = [](size_t count, size_t value_size) {
    std::string request = "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (size_t i = 2; i < count; ++i) {  // Host and Connection count too
      request += fmt::format("X-Field-{}: {}\r\n", i, std::string(value_size, 'v'));
    }
    return request + "\r\n";
  };
  EXPECT_EQ(testing::raw_http(server_->port(), with_fields(kMaxHeaderFields, 8)).statuses(), "200");
  auto many = testing::raw_http(server_->port(), with_fields(kMaxHeaderFields + 1, 8));
  EXPECT_EQ(many.statuses(), "431");
  EXPECT_TRUE(many.closed);
  // 18 values of a sixteenth of the limit each come to 18/16 of it, so the header bytes are over
  // the limit even before the names are counted.
  auto large = testing::raw_http(server_->port(), with_fields(20, kMaxHeaderBytes / 16));
  EXPECT_EQ(large.statuses(), "431");
  EXPECT_TRUE(large.closed);
  EXPECT_NE(large.received.find(R"({"error":"request header fields too large"})"),
            std::string::npos);
  EXPECT_EQ(marks, 1);
}

TEST_F(ServerTest, SlowHeadersHoldNoThreadAndAreClosedAtTheirDeadline) {
  start(framing_routes());
  // More trickling clients than the server has threads of any kind.
  std::vector<int> slow;
  for (size_t i = 0; i < kWorkerThreads + kMaxEventStreams + 8; ++i) {
    int fd = testing::raw_connect(server_->port());
    ASSERT_GE(fd, 0);
    constexpr std::string_view kPartial = "GET /mark HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(fd, kPartial.data(), kPartial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kPartial.size()));
    slow.push_back(fd);
  }
  // Taken after the last connect, so the first client has already waited a little longer than this
  // measures. The lower bound below allows a second for that.
  auto opened = std::chrono::steady_clock::now();
  client_->set_read_timeout(5, 0);
  auto answer = client_->Get("/mark?n=owner");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "mark owner");

  // The first one is closed by the deadline of its header phase, not before.
  char byte = 0;
  // A result of 0 is an orderly close with nothing sent before it: a head that runs out of time
  // gets no answer, unlike a stalled body, which gets 408.
  ssize_t got = ::recv(slow.front(), &byte, 1, 0);
  auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(got, 0);
  EXPECT_GE(waited, kHeaderDeadline - std::chrono::seconds(1));
  EXPECT_LT(waited, kHeaderDeadline + std::chrono::seconds(5));
  for (int fd : slow) ::close(fd);
}


TEST_F(ServerTest, QuickRoutesAnswerWhileEveryWorkerIsHeldByABlockingHandler) {
  // Shared with the handlers, which may still be finishing when the test body has returned.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    size_t held = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Opens the gate when the test body is left, even by a fatal check. That happens before
  // TearDown, which would otherwise stop and join a server whose handlers still wait at the gate.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->changed.notify_all();
    }
  } opener{gate};

  Route blocking{Method::kGet, "/blocking", {}, BodyKind::kNone, {}, nullptr, Servers::kBoth, false};
  blocking.handler = [gate](const RouteRequest&, Response& response) {
    std::unique_lock lock(gate->mutex);
    ++gate->held;
    gate->changed.notify_all();
    // wait gives up the mutex while it sleeps, so the other handlers can enter and be counted too.
    // The predicate lets a handler that arrives after the opening pass at once.
    gate->changed.wait(lock, [&] { return gate->open; });
    response.set_content("released", "text/plain");
  };
  // The last initializer, left out of the blocking route, is what lets this one be answered while
  // no worker is free.
  Route quick{Method::kGet, "/quick", {}, BodyKind::kNone, {}, nullptr, Servers::kBoth, false, true};
  quick.handler = [](const RouteRequest&, Response& response) {
    response.set_content("quick", "text/plain");
  };
  auto routes = framing_routes();
  routes.push_back(blocking);
  routes.push_back(quick);
  start(std::move(routes));

  // One blocking request per worker, on connections spread over every I/O thread.
  std::vector<int> held;
  for (size_t i = 0; i < kWorkerThreads; ++i) {
    int fd = testing::raw_connect(server_->port());
    ASSERT_GE(fd, 0);
    constexpr std::string_view kRequest = "GET /blocking HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kRequest.size()));
    held.push_back(fd);
  }
  {
    // Waits until each worker is known to be inside the handler; without this the next request
    // could go to a worker that is still idle. The lock ends with the block.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return gate->held == kWorkerThreads; }));
  }

  // An ordinary route now waits for a worker, while a quick route and a refusal are answered.
  auto waiting = testing::raw_http(server_->port(), "GET /mark HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                   std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.answers(), 0u) << waiting.received;
  auto quick_answer = testing::raw_http(
      server_->port(), "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(quick_answer.statuses(), "200") << quick_answer.received;
  EXPECT_NE(quick_answer.received.find("quick"), std::string::npos);
  EXPECT_LT(quick_answer.waited, std::chrono::seconds(2));
  auto refused = testing::raw_http(
      server_->port(), "GET /no-such HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.statuses(), "404");

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  for (int fd : held) {
    // Caps each read at five seconds, so a request that is never released shows as a failed check
    // and not as a hang.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[512] = {};
    // One byte is kept back, so the zero-filled buffer still ends in a null and can be read as a
    // string, even when recv fails.
    ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
    EXPECT_GT(got, 0);
    EXPECT_TRUE(std::string_view(buffer).starts_with("HTTP/1.1 200")) << buffer;
    ::close(fd);
  }
}

}  // namespace
}  // namespace voruduv_studio::httpserver
