#include "httpserver/server.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/free_port.h"
#include "handlers/not_implemented.h"
#include "httpserver/route_guards.h"
#include "httpserver/routes.h"
#include "support/temp_dir.h"

namespace voruduv_studio::httpserver {
namespace {

// One server on 127.0.0.1 serving on its own thread for the life of the fixture.
class ServerTest : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(server_->bind().has_value());
    thread_ = std::thread([this] { (void)server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", state->config.http_port);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  testing::TempDir root_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

Route echo_route(Method method, std::string path, BodyKind body, bool guarded,
                 bool ranges = false) {
  Route route{method, std::move(path), {}, body, {}, nullptr, Servers::kBoth, ranges};
  if (guarded) route.guards.push_back(route_guards::upload_token);
  route.handler = [](const RouteRequest& request, httplib::Response& response) {
    response.set_content(request.body.empty() ? "0123456789" : "got " + request.body, "text/plain");
  };
  return route;
}

TEST_F(ServerTest, UnknownPathAndNotImplementedAnswerJson) {
  auto routes = routes_for(Servers::kLanOnly);
  routes.push_back(Route{Method::kGet, "/stub", {}, BodyKind::kNone, {},
                         [](const RouteRequest&, httplib::Response& response) {
                           handlers::not_implemented(response);
                         },
                         Servers::kBoth, false});
  start(std::move(routes));
  auto missing = client_->Get("/no-such");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(missing->body, R"({"error":"not found"})");

  auto stub = client_->Get("/stub");
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->status, 501);
  EXPECT_EQ(stub->body, R"({"error":"not implemented"})");

  auto guarded = client_->Get("/tags");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 401);
  EXPECT_EQ(guarded->body, R"({"error":"unauthorized"})");

  auto text = client_->Patch("/settings/config", "{}", "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 404);

  auto reset = client_->Post("/reset/device");
  ASSERT_TRUE(reset);
  // Loopback passes the local-only guard; this frame has no database.
  EXPECT_EQ(reset->status, 500);
  EXPECT_EQ(reset->body, R"({"error":"database pool unavailable"})");
}

TEST_F(ServerTest, GuardsRunBeforeTheBodyLimit) {
  start(routes_for(Servers::kLanOnly));
  std::string big(kJsonLimit + 1, ' ');
  auto without = client_->Patch("/settings/config", big, "application/json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  httplib::Headers token{{"X-Upload-Token", "tok"}};
  auto with = client_->Patch("/settings/config", token, big, "application/json");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 413);
  EXPECT_EQ(with->body, R"({"error":"audio exceeds max upload size"})");
  auto fits = client_->Patch("/settings/config", token, "{}", "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, R"({"error":"no changes supplied"})");
}

TEST_F(ServerTest, ChunkedBodiesAreRefusedWithLengthRequired) {
  start({echo_route(Method::kPost, "/echo", BodyKind::kJson, false)});
  auto reply = client_->Post(
      "/echo",
      [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) sink.write("{}", 2);
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 411);
  auto plain = client_->Post("/echo", "{}", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "got {}");
}

TEST_F(ServerTest, RangeIsHonouredOnlyOnFileRangeRoutes) {
  start({echo_route(Method::kGet, "/plain", BodyKind::kNone, false),
         echo_route(Method::kGet, "/file", BodyKind::kNone, false, true)});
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
  start(routes_for(Servers::kLanOnly));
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
  auto second = HttpServer::create(*IpAddr::parse("127.0.0.1"), state, {});
  ASSERT_TRUE(second.has_value());
  auto bound = (*second)->bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().message().find("Address already in use"), std::string::npos)
      << bound.error().message();
}

}  // namespace
}  // namespace voruduv_studio::httpserver
