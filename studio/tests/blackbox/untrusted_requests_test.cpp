// Requests a stranger on the network, or a page of another site in the owner's browser, can send
// to the running studio: none may bring it down or change anything.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "blackbox/entries_fixture.h"
#include "blackbox/studio_process.h"
#include "routes/table.h"
#include "httpserver/site.h"
#include "support/raw_http.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

using httpserver::BodyKind;
using httpserver::Method;
using httpserver::Route;

const char* method_name(Method method) {
  switch (method) {
    case Method::kGet: return "GET";
    case Method::kPost: return "POST";
    case Method::kPut: return "PUT";
    case Method::kPatch: return "PATCH";
    case Method::kDelete: return "DELETE";
  }
  return "?";
}

// The id every path parameter that names an entry or a device is filled with.
const std::string& target_uuid() {
  static const std::string kUuid = utils::new_uuid_v4();
  return kUuid;
}

// A request target that the route matches: every path parameter filled with a value of the
// right shape, every required query value given.
std::string target_for(const Route& route) {
  const std::string& kUuid = target_uuid();
  std::string path;
  size_t at = 0;
  while (at < route.path.size()) {
    size_t open = route.path.find('<', at);
    if (open == std::string::npos) {
      path += route.path.substr(at);
      break;
    }
    size_t close = route.path.find('>', open);
    path += route.path.substr(at, open - at);
    std::string name = route.path.substr(open + 1, close - open - 1);
    if (name == "uuid" || name == "id" || name == "device_id") {
      path += kUuid;
    } else if (name == "tier") {
      path += "t1";
    } else {
      path += "x";
    }
    at = close + 1;
  }
  std::string separator = "?";
  for (const auto& query : route.query) {
    if (!query.required) continue;
    path += separator + query.name + "=x";
    separator = "&";
  }
  return path;
}

bool takes_json(const Route& route) {
  return route.body == BodyKind::kJson || route.body == BodyKind::kJsonMedia ||
         route.body == BodyKind::kBulkJson || route.body == BodyKind::kSmallJson;
}

httplib::Result send(httplib::Client& client, const Route& route, const httplib::Headers& headers,
                     const std::string& body, const std::string& content_type) {
  const std::string target = target_for(route);
  switch (route.method) {
    case Method::kGet: return client.Get(target, headers);
    case Method::kPost: return client.Post(target, headers, body, content_type);
    case Method::kPut: return client.Put(target, headers, body, content_type);
    case Method::kPatch: return client.Patch(target, headers, body, content_type);
    case Method::kDelete: return client.Delete(target, headers, body, content_type);
  }
  return client.Get(target, headers);
}

// `[1,[[[…]]]]` nested 60,000 deep inside an object: far past any stack a recursive copy has.
std::string deep_json() {
  constexpr int kDepth = 60000;
  return R"({"value":[1,)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "]}";
}

TEST(DeepJson, EveryJsonRouteRefusesItAndTheStudioLives) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const std::string body = deep_json();
  int sent = 0;
  for (const Route& route : routes::table()) {
    if (!takes_json(route)) continue;
    SCOPED_TRACE(fmt::format("{} {}", method_name(route.method), route.path));
    // The studio's own token, and for the peer routes an id with no row, which it admits.
    httplib::Headers headers = StudioProcess::token_header();
    headers.emplace("X-Device-Id", utils::new_uuid_v4());
    auto reply = send(client, route, headers, body, "application/json");
    ASSERT_TRUE(reply) << "no answer: " << studio.diagnostics();
    // A route anyone may call takes no body of this size at all.
    EXPECT_EQ(reply->status, route.body == BodyKind::kSmallJson ? 413 : 400) << reply->body;
    auto health = client.Get("/health");
    ASSERT_TRUE(health) << "the studio died: " << studio.diagnostics();
    ++sent;
  }
  // The table holds the routes this test is about.
  EXPECT_GE(sent, 20);
}

bool changes_state(const Route& route) {
  return route.method != Method::kGet;
}

// With authentication on (the token is sent, so it is not what refuses) and off (from loopback,
// without a token).
class CrossSite : public EntriesApiTest, public ::testing::WithParamInterface<bool> {
 protected:
  void configure(StudioProcess& process) override {
    process.top_level["require_auth"] = GetParam() ? "true" : "false";
    process.top_level["host_names"] = R"(["studio.lan", "Pellan-PC.fritz.box"])";
  }
  bool auth_on() const { return GetParam(); }
  httplib::Headers headers(httplib::Headers extra) const {
    if (auth_on()) extra.emplace("X-Upload-Token", StudioProcess::kToken);
    return extra;
  }
  std::string own_origin() const { return fmt::format("http://127.0.0.1:{}", studio.port()); }

  // Everything the studio keeps, as text: every row of every table, every file under the data root
  // (the studio's own output aside) with its size, and the config file.
  std::string state_of() {
    std::string out;
    const std::string tables = scalar(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
        "AND name NOT LIKE 'sqlite_%' ORDER BY name)");
    size_t start = 0;
    while (start < tables.size()) {
      size_t comma = std::min(tables.find(',', start), tables.size());
      const std::string table = tables.substr(start, comma - start);
      start = comma + 1;
      const std::string columns = scalar(
          "SELECT group_concat('quote(\"' || name || '\")', ' || '','' || ') FROM "
          "pragma_table_info(?)",
          table);
      out += table + ": " +
             scalar(fmt::format("SELECT count(*) || ' ' || coalesce(group_concat({}, ';'), '') "
                                     "FROM \"{}\"",
                                     columns, table)) +
             "\n";
    }
    const auto root = studio.data_root();
    std::vector<std::string> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = item.path().lexically_relative(root).string();
      if (name.starts_with("stdout-") || name.starts_with("stderr-") ||
          name.starts_with("voruduv.db")) {
        continue;
      }
      files.push_back(name + (item.is_regular_file()
                                  ? " " + std::to_string(std::filesystem::file_size(item.path()))
                                  : "/"));
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) out += file + "\n";
    return out;
  }
};

TEST_P(CrossSite, EveryCommandFromAnotherSiteIsRefusedAndChangesNothing) {
  seed(entry("2026-05-27T09:00:00+00:00", true, true, target_uuid()));
  const std::string before = state_of();
  auto client = studio.client();
  struct Variant {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  const Variant variants[] = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"opaque origin", {{"Origin", "null"}}, 403},
      {"another port of this host", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cross-site with our origin",
       {{"Origin", own_origin()}, {"Sec-Fetch-Site", "cross-site"}},
       403},
  };
  int routes = 0;
  for (const Route& route : routes::table()) {
    if (!changes_state(route)) continue;
    ++routes;
    for (const auto& variant : variants) {
      SCOPED_TRACE(fmt::format("{} {}: {}", method_name(route.method), route.path, variant.name));
      auto reply = send(client, route, headers(variant.headers), R"({"value":true})",
                        "application/json");
      ASSERT_TRUE(reply) << studio.diagnostics();
      EXPECT_EQ(reply->status, variant.status) << reply->body;
      EXPECT_EQ(reply->body, R"({"error":"forbidden"})");
    }
    if (!takes_json(route)) continue;
    // What a form or a no-cors fetch can send without asking first.
    SCOPED_TRACE(fmt::format("{} {}: text/plain", method_name(route.method), route.path));
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
      // With every token a route could want, so that only the type can refuse.
      auto reply = send(client, route,
                        {{"X-Upload-Token", StudioProcess::kToken}, {"X-Device-Id", target_uuid()}},
                        R"({"value":true})", type);
      ASSERT_TRUE(reply) << studio.diagnostics();
      // A route that matches only a JSON body is not found for any other.
      EXPECT_EQ(reply->status, route.body == BodyKind::kJsonMedia ? 404 : 415)
          << type << " " << reply->body;
    }
  }
  EXPECT_GE(routes, 30);
  EXPECT_EQ(state_of(), before);

  // The owner's own pages, and clients that are no page at all, still command.
  for (const httplib::Headers& own :
       {httplib::Headers{}, httplib::Headers{{"Origin", own_origin()}},
        httplib::Headers{{"Origin", own_origin()}, {"Sec-Fetch-Site", "same-origin"}}}) {
    for (bool value : {true, false}) {
      auto reply = client.Patch("/entries/" + target_uuid() + "/star", headers(own),
                                value ? R"({"value":true})" : R"({"value":false})",
                                "application/json; charset=utf-8");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200) << reply->body;
      EXPECT_EQ(scalar("SELECT is_starred FROM entries WHERE id = ?", target_uuid()),
                value ? "1" : "0");
    }
  }
}

TEST_P(CrossSite, OnlyNamesOfTheStudioAreAnswered) {
  const std::string machine = httpserver::site::machine_host_name();
  auto raw = [&](const std::string& host_lines) {
    return raw_http(studio.port(), "GET /entries HTTP/1.1\r\n" + host_lines +
                                       (auth_on() ? std::string("X-Upload-Token: ") +
                                                        StudioProcess::kToken + "\r\n"
                                                  : std::string()) +
                                       "Connection: close\r\n\r\n");
  };
  const std::string port = std::to_string(studio.port());
  struct Case {
    std::string host_lines;
    std::string status;
  };
  std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", "200"},
      {"Host: localhost:" + port + "\r\n", "200"},
      {"Host: [::1]:" + port + "\r\n", "200"},
      {"Host: 192.0.2.7\r\n", "200"},
      {"Host: evil.example:" + port + "\r\n", "421"},
      {"Host: 127.0.0.1.nip.example:" + port + "\r\n", "421"},
      {"", "400"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", "400"},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", "400"},
      // The names the owner lists.
      {"Host: studio.lan:" + port + "\r\n", "200"},
      {"Host: pellan-pc.fritz.box.\r\n", "200"},
      {"Host: evil.studio.lan:" + port + "\r\n", "421"},
  };
  if (!machine.empty()) {
    cases.push_back({"Host: " + machine + ":" + port + "\r\n", "200"});
    cases.push_back({"Host: " + machine + ".local:" + port + "\r\n", "200"});
    cases.push_back({"Host: " + machine + ".evil.example:" + port + "\r\n", "421"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines);
    auto exchange = raw(c.host_lines);
    EXPECT_EQ(exchange.statuses(), c.status) << exchange.received;
    if (c.status == "421") {
      EXPECT_NE(exchange.received.find(R"({"error":"misdirected request"})"), std::string::npos);
    }
  }

  // A rebound name changes nothing either, on any route.
  seed(entry("2026-05-27T09:00:00+00:00", true, true, target_uuid()));
  const std::string before = state_of();
  httplib::Client rebound("127.0.0.1", studio.port());
  rebound.set_default_headers({{"Host", "rebound.example:" + port}});
  for (const Route& route : routes::table()) {
    SCOPED_TRACE(fmt::format("{} {}", method_name(route.method), route.path));
    auto reply = send(rebound, route, headers({}), R"({"value":true})", "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 421) << reply->body;
  }
  EXPECT_EQ(state_of(), before);
}

INSTANTIATE_TEST_SUITE_P(AuthOnAndOff, CrossSite, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "AuthOn" : "AuthOff"; });

TEST(PageHeaders, PagesAdmitOnlyTheirOwnScriptsAndRefuseFraming) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  for (const char* path : {"/", "/log", "/settings", "/first-mate", "/engine-room"}) {
    SCOPED_TRACE(path);
    auto page = client.Get(path, StudioProcess::token_header());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    const std::string marker = "'nonce-";
    size_t at = policy.find(marker);
    ASSERT_NE(at, std::string::npos) << policy;
    const std::string nonce = policy.substr(at + marker.size(), 32);
    EXPECT_EQ(policy, httpserver::site::page_policy(nonce));
    // The studio's own two inline scripts carry it, and nothing else in the page does.
    const std::string carrier = "<script nonce=\"" + nonce + "\">";
    const size_t key = page->body.find(carrier + "const PAGE_KEY");
    const size_t token = page->body.find(carrier + "const TOKEN");
    EXPECT_NE(key, std::string::npos);
    EXPECT_NE(token, std::string::npos);
    size_t count = 0;
    for (size_t i = page->body.find(nonce); i != std::string::npos; i = page->body.find(nonce, i + 1)) ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // A fresh nonce each time.
    auto again = client.Get(path, StudioProcess::token_header());
    ASSERT_TRUE(again);
    EXPECT_NE(again->get_header_value("Content-Security-Policy"), policy);
  }
  // Pages served as plain files get the policy without any nonce; other replies are not sniffed.
  auto file = client.Get("/app/index.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get_header_value("Content-Security-Policy"),
            httpserver::site::page_policy(std::nullopt));
  EXPECT_EQ(file->get_header_value("X-Frame-Options"), "DENY");
  auto json = client.Get("/health");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(json->has_header("Content-Security-Policy"));
}

// Guesses at the token on routes that read it elsewhere than the token guard count in the same
// per-address lockout: four are refused, the fifth locks the address, and then every wrong token
// is refused with 429 while the right one is still served.
TEST(TokenGuesses, CountInTheLockoutOnEveryRouteThatTakesAToken) {
  struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&, const std::string& token)> send;
  };
  const Case cases[] = {
      {"event stream",
       [](httplib::Client& client, const std::string& token) {
         return client.Get("/events?token=" + token);
       }},
      {"exchange",
       [](httplib::Client& client, const std::string& token) {
         return client.Post("/reconcile/exchange",
                            {{"X-Device-Id", target_uuid()}, {"X-Upload-Token", token}}, "{}",
                            "application/json");
       }},
      {"content",
       [](httplib::Client& client, const std::string& token) {
         return client.Get("/reconcile/content/" + target_uuid() + "/t1.txt",
                           {{"X-Device-Id", target_uuid()}, {"X-Upload-Token", token}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StudioProcess studio;
    ASSERT_TRUE(studio.start()) << studio.diagnostics();
    auto client = studio.client();
    // An event stream opened by mistake would hold the reply open.
    client.set_read_timeout(std::chrono::seconds(3));
    for (int guess = 0; guess < 4; ++guess) {
      auto reply = c.send(client, "wrong-" + std::to_string(guess));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 401) << guess;
    }
    auto locking = c.send(client, "wrong-5");
    ASSERT_TRUE(locking);
    EXPECT_EQ(locking->status, 429);
    // The lockout is the one every other token check uses.
    auto other = client.Get("/entries", {{"X-Upload-Token", "wrong-6"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 429);
    EXPECT_EQ(other->get_header_value("Retry-After"), "60");
    auto right = client.Get("/entries", StudioProcess::token_header());
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
