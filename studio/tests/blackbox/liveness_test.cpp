/*
 * Drives a running studio over HTTP and checks how /liveness and /status tell callers apart by
 * device id and upload token. The tests write rows straight into the peers table, send requests in
 * which the device id, the token or both may be missing or wrong, and compare the status and the
 * JSON body. The studio counts wrong tokens across the requests of a test, so the number and order
 * of refused calls matter: one extra wrong token early on turns a later 401 into 429.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class LivenessTest : public EntriesApiTest {
 protected:
  // An absent optional sends no header, while an empty string sends the header with an empty
  // value. The studio treats these differently: with the studio token, an empty id is answered 200
  // and a missing one 401.
  httplib::Result ask(std::optional<std::string> device, std::optional<std::string> token) {
    httplib::Headers headers;
    if (device) headers.emplace("X-Device-Id", *device);
    if (token) headers.emplace("X-Upload-Token", *token);
    return studio.client().Get("/liveness", headers);
  }

  // Writes the row directly, so no pairing takes place. The token is "token-" plus the id, which
  // lets a test rebuild a phone's token from its id alone.
  void add_phone(const std::string& id, const std::string& status) {
    exec("INSERT INTO peers (device_id, upload_token, status) VALUES (?, ?, ?)", id,
         "token-" + id, status);
  }
};

TEST_F(LivenessTest, AnswersForEachKindOfCaller) {
  add_phone("0a1b2c3d-0000-4000-8000-000000000001", "active");
  add_phone("0a1b2c3d-0000-4000-8000-000000000002", "revoked");
  add_phone("0a1b2c3d-0000-4000-8000-000000000003", "pending");
  // Only the revoked phone gets a last-seen time, so the replies below cover both outcomes: null
  // for the active phone and this exact text for the revoked one.
  exec("UPDATE peers SET last_seen_at = '2026-05-26T09:00:00+00:00' WHERE device_id = '0a1b2c3d-0000-4000-8000-000000000002'");
  auto e = entry("2026-05-26T09:00:00+00:00");
  seed(e);
  // The wait comes before the inserts because the counts checked below hold only while the job
  // rows keep the statuses written here.
  await_first_worker_turn();
  // Three queued, one processing, two dead and one done: queued is reported as pending, done is
  // left out, and failed is still present as 0 although no row has that status.
  for (const char* status : {"queued", "queued", "queued", "processing", "dead", "dead", "done"}) {
    exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
         "VALUES (?, 'transcribe', ?, 'now', 'now')",
         e.id, status);
  }

  auto reply = ask("0a1b2c3d-0000-4000-8000-000000000001", "token-0a1b2c3d-0000-4000-8000-000000000001");
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json body = body_of(reply);
  EXPECT_EQ(body["pairing"], "paired");
  EXPECT_EQ(body["peer_last_seen"], nullptr);
  EXPECT_EQ(body["reachable"], true);
  // Comparing the serialised text fixes the names and order of the keys as well as the counts.
  EXPECT_EQ(utils::json::dump(body["queue"]), R"({"pending":3,"processing":1,"failed":0,"dead":2})");
  // regex_match must cover the whole string, so fractions of a second or an offset such as +00:00
  // would fail here.
  EXPECT_TRUE(std::regex_match(body["server_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << body["server_time"];

  // A revoked phone with its own token is still told so with a 200 here, whereas /status refuses
  // such a token.
  reply = ask("0a1b2c3d-0000-4000-8000-000000000002", "token-0a1b2c3d-0000-4000-8000-000000000002");
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(body_of(reply)["pairing"], "revoked");
  EXPECT_EQ(body_of(reply)["peer_last_seen"], "2026-05-26T09:00:00+00:00");

  // No row has this id. The studio token vouches for the caller, so the answer is not_paired
  // instead of a refusal.
  reply = ask("0a1b2c3d-0000-4000-8000-000000000004", StudioProcess::kToken);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(body_of(reply)["pairing"], "not_paired");

  // Four refusals: under the lockout threshold of five.
  EXPECT_EQ(ask("0a1b2c3d-0000-4000-8000-000000000001", StudioProcess::kToken)->status, 401);
  // A pending row's token is refused even when it comes with the matching id.
  EXPECT_EQ(ask("0a1b2c3d-0000-4000-8000-000000000003", "token-0a1b2c3d-0000-4000-8000-000000000003")->status, 401);
  EXPECT_EQ(ask(std::nullopt, "token-0a1b2c3d-0000-4000-8000-000000000001")->status, 401);
  EXPECT_EQ(ask("0a1b2c3d-0000-4000-8000-000000000001", std::nullopt)->status, 401);
  EXPECT_EQ(ask("0a1b2c3d-0000-4000-8000-000000000001", "token-0a1b2c3d-0000-4000-8000-000000000001")->status, 200);
}

// A UUID is compared in its one canonical form, whichever usual form it comes in; an id that is
// no UUID (a desktop's, a named device's) is taken as sent, and without a peers row it is a
// caller that is not paired.
TEST_F(LivenessTest, TheDeviceIdIsComparedInItsCanonicalForm) {
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  add_phone(id, "active");
  struct Case {
    std::string sent;
    std::string token;
    int status;
    std::string pairing;
  };
  const std::string phone = "token-" + id;
  const std::string studio_token = StudioProcess::kToken;
  // The first four rows send one UUID in lower case, upper case, braces and without hyphens, and
  // all must find the one stored row. "desktop-" plus the same UUID is no UUID, so it must not
  // match although it contains the id. The last row joins a phone's valid token to a name it does
  // not belong to, which is refused.
  const std::vector<Case> cases = {
      {id, phone, 200, "paired"},
      {"0A1B2C3D-0000-4000-8000-00000000000A", phone, 200, "paired"},
      {"{0a1b2c3d-0000-4000-8000-00000000000a}", phone, 200, "paired"},
      {"0a1b2c3d000040008000" "00000000000a", phone, 200, "paired"},
      {"desktop-" + id, studio_token, 200, "not_paired"},
      {"my-laptop", studio_token, 200, "not_paired"},
      {"", studio_token, 200, "not_paired"},
      {"my-laptop", phone, 401, ""},
  };
  for (const Case& c : cases) {
    auto reply = ask(c.sent, c.token);
    // Stops the test when no reply came at all, before the result is dereferenced.
    ASSERT_TRUE(reply) << c.sent;
    EXPECT_EQ(reply->status, c.status) << c.sent << " " << reply->body;
    // The empty pairing of the 401 row is a filler and is not compared.
    if (c.status == 200) {
      EXPECT_EQ(body_of(reply)["pairing"], c.pairing) << c.sent;
    }
  }
}

// Only a token that is nobody's is a guess: a right one that claims nothing is refused without
// counting, and once wrong ones lock the address, the phone's own still answers at once.
TEST_F(LivenessTest, OnlyWrongTokensCountAndTheLockNeverRefusesARightOne) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  const std::string phone = "token-" + id;
  add_phone(id, "active");
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::string token;
  };
  const std::vector<Case> right_but_unclaimed = {
      {"the studio token, no device id", std::nullopt, StudioProcess::kToken},
      {"the phone's token, no device id", std::nullopt, phone},
      {"the studio token, the phone's id", id, StudioProcess::kToken},
      {"the phone's token, an id without a row", "0a1b2c3d-0000-4000-8000-000000000009", phone},
  };
  // Six tries a row go past the lockout threshold of five, so a single row whose refusals counted
  // would already show 429 inside its own loop.
  for (const auto& c : right_but_unclaimed) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(c.device, c.token)->status, 401) << c.name << i;
  }
  EXPECT_EQ(ask("", StudioProcess::kToken)->status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(id, "wrong")->status, 401) << i;
  // The fifth wrong token is itself answered 429, which is why the loop before it stops at four.
  auto locked = ask(id, "wrong");
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "60");
  // The lock does not depend on the device id: a wrong token without one meets it too.
  EXPECT_EQ(ask(std::nullopt, "wrong")->status, 429);
  auto served = ask(id, phone);
  ASSERT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(body_of(served)["pairing"], "paired");
}

// Pairing hands a phone the status route to poll: its own token is taken there, as often as it
// polls, and only a token that is nobody's counts.
TEST_F(LivenessTest, TheStatusRouteTakesAPairedPhonesOwnToken) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  add_phone(id, "active");
  add_phone("0a1b2c3d-0000-4000-8000-000000000002", "revoked");
  // Sends the token without a device id, so the route has to recognise the phone by its token
  // alone. /liveness refuses the same token when the id is missing.
  auto status = [this](const std::string& token) {
    return studio.client().Get("/status", {{"X-Upload-Token", token}})->status;
  };
  for (int i = 0; i < 7; ++i) EXPECT_EQ(status("token-" + id), 200) << i;
  EXPECT_EQ(status(StudioProcess::kToken), 200);
  // A revoked phone's token counts as a wrong one. These four refusals make "wrong" below the
  // fifth, hence its 429; if they did not count, it would get 401.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status("token-0a1b2c3d-0000-4000-8000-000000000002"), 401) << i;
  }
  EXPECT_EQ(status("wrong"), 429);
  EXPECT_EQ(status("token-" + id), 200);
}

TEST_F(LivenessTest, ADatabaseFailureIsUnavailableNotUnauthorised) {
  add_phone("0a1b2c3d-0000-4000-8000-000000000001", "active");
  wreck_schema();
  // Seven tries pass the five at which wrong tokens lock the address, so a counted failure would
  // turn into 429 before the loop ends.
  for (int i = 0; i < 7; ++i) {
    auto reply = ask("0a1b2c3d-0000-4000-8000-000000000001", "token-0a1b2c3d-0000-4000-8000-000000000001");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << i;  // never 401, and never counted towards 429
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
