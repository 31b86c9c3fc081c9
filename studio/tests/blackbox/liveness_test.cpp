#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class LivenessTest : public EntriesApiTest {
 protected:
  httplib::Result ask(std::optional<std::string> device, std::optional<std::string> token) {
    httplib::Headers headers;
    if (device) headers.emplace("X-Device-Id", *device);
    if (token) headers.emplace("X-Upload-Token", *token);
    return studio.client().Get("/liveness", headers);
  }

  void add_phone(const std::string& id, const std::string& status) {
    exec("INSERT INTO peers (device_id, upload_token, status) VALUES (?, ?, ?)", id,
         "token-" + id, status);
  }
};

TEST_F(LivenessTest, AnswersForEachKindOfCaller) {
  add_phone("phone-1", "active");
  add_phone("phone-old", "revoked");
  add_phone("phone-new", "pending");
  exec("UPDATE peers SET last_seen_at = '2026-05-26T09:00:00+00:00' WHERE device_id = 'phone-old'");
  auto e = entry("2026-05-26T09:00:00+00:00");
  seed(e);
  for (const char* status : {"queued", "queued", "queued", "processing", "dead", "dead", "done"}) {
    exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
         "VALUES (?, 'transcribe', ?, 'now', 'now')",
         e.id, status);
  }

  auto reply = ask("phone-1", "token-phone-1");
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json body = body_of(reply);
  EXPECT_EQ(body["pairing"], "paired");
  EXPECT_EQ(body["peer_last_seen"], nullptr);
  EXPECT_EQ(body["reachable"], true);
  EXPECT_EQ(utils::json::dump(body["queue"]), R"({"pending":3,"processing":1,"failed":0,"dead":2})");
  EXPECT_TRUE(std::regex_match(body["server_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << body["server_time"];

  reply = ask("phone-old", "token-phone-old");
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(body_of(reply)["pairing"], "revoked");
  EXPECT_EQ(body_of(reply)["peer_last_seen"], "2026-05-26T09:00:00+00:00");

  reply = ask("unknown-device", StudioProcess::kToken);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(body_of(reply)["pairing"], "not_paired");

  // Four refusals: under the lockout threshold of five.
  EXPECT_EQ(ask("phone-1", StudioProcess::kToken)->status, 401);
  EXPECT_EQ(ask("phone-new", "token-phone-new")->status, 401);
  EXPECT_EQ(ask(std::nullopt, "token-phone-1")->status, 401);
  EXPECT_EQ(ask("phone-1", std::nullopt)->status, 401);
  EXPECT_EQ(ask("phone-1", "token-phone-1")->status, 200);  // and a success clears the count
}

TEST_F(LivenessTest, FiveFailuresLockTheAddressOut) {
  add_phone("phone-1", "active");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask("phone-1", "wrong")->status, 401) << i;
  EXPECT_EQ(ask("phone-1", "wrong")->status, 429);
  auto locked = ask("phone-1", "token-phone-1");
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "60");
}

TEST_F(LivenessTest, ADatabaseFailureIsUnavailableNotUnauthorised) {
  add_phone("phone-1", "active");
  wreck_schema();
  for (int i = 0; i < 7; ++i) {
    auto reply = ask("phone-1", "token-phone-1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << i;  // never 401, and never counted towards 429
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
