/*
 * Runs the grant and refusal of pending pairings against a test database and a recording WireGuard
 * controller. A test inserts a pending row, resolves it by its token, then compares the reply, the
 * recorded controller calls and the row. The rule behind most of them is that interface and
 * database agree: the key goes onto the interface first, the row is updated second, and a failure
 * leaves the row pending. The closing tests check the time limits with fixed instants.
 */
#include "handlers/pair/grant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/peers.h"
#include "support/test_db.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::pair {
namespace {

using testing::TestDb;
using utils::json::Json;

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kToken(64, 'c');

// Writes down adds and removes in one list, so a test can check their order as well as their
// arguments.
class RecordingWg final : public wgctl::WgCtl {
 public:
  Result<std::string> studio_pubkey() override { return std::string("STUDIOKEY"); }
  Result<std::vector<wgctl::WgPeer>> peers() override { return std::vector<wgctl::WgPeer>{}; }
  Status add_peer(std::string_view key, std::string_view ip, uint16_t keepalive) override {
    calls.push_back(fmt::format("add {} {} {}", key, ip, keepalive));
    // The call is already recorded at this point, so a refused add still shows up in calls.
    if (fail_add) return fail(ErrorKind::kUnavailable, "wg refused");
    return {};
  }
  Status remove_peer(std::string_view key) override {
    calls.push_back(fmt::format("remove {}", key));
    return {};
  }
  std::vector<std::string> calls;
  bool fail_add = false;
};

// Being a plain struct, it serves as a base of the fixture and can also be built anew for each row
// of the table test.
struct Bench {
  Bench() {
    config_.wireguard_interface = "wg0";
    config_.http_port = 8723;
    // Both handles share one controller: the grant code reaches it through wg_, the tests read it
    // through recording_. Resetting wg_ takes the controller from the code only.
    wg_ = recording_;
  }
  StudioContext studio() {
    // Built on each call, so config changes made earlier in a test take effect.
    return StudioContext{config_, "studio-id", wg_, httpserver::IpAddr::v4(127, 0, 0, 1)};
  }
  db::Connection& db() { return test_db_.db(); }
  void pending(const std::optional<std::string>& key, std::string_view token = kToken) {
    // The device id comes from the token, so tokens of 'c' and 'd' give dev-cccc and dev-dddd, two
    // separate devices. A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(store::peers::insert_pending(db(), "dev-" + std::string(token.substr(0, 4)),
                                             std::nullopt, key, token,
                                             utils::time::now_iso8601()));
  }
  std::string status_of(std::string_view token) {
    // The token stays on the row after it is resolved, so active and denied rows are found too.
    return test_db_.scalar("SELECT status FROM peers WHERE pending_token = ?", token);
  }

  TestDb test_db_;
  config::Config config_;
  std::shared_ptr<RecordingWg> recording_ = std::make_shared<RecordingWg>();
  wgctl::WgCtlState wg_;
};

class ExecuteGrant : public ::testing::Test, public Bench {};

TEST_F(ExecuteGrant, WireGuardGrantAddsThePeerThenActivatesTheRow) {
  pending(kKey);
  Reply reply = execute_grant(db(), kToken, studio());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(recording_->calls, std::vector<std::string>{"add " + kKey + " 10.100.0.42/32 25"});
  Json body = utils::json::parse(reply.body).value();
  EXPECT_EQ(body["phone_wg_address"], "10.100.0.42/32");
  EXPECT_EQ(body["upload_token"].get<std::string>().size(), 64u);
  EXPECT_EQ(status_of(kToken), "active");
  // The second grant of the same token finds nothing pending.
  EXPECT_EQ(execute_grant(db(), kToken, studio()).status, 404);
}

TEST_F(ExecuteGrant, FailuresLeaveTheRowPending) {
  struct Case {
    const char* name;
    // Gets the whole Bench, so a case can insert its row and then take away one thing the grant
    // needs.
    std::function<void(Bench&)> arrange;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no key", [](Bench& t) { t.pending(std::nullopt); }, 422,
       R"({"error":"pending row has no wg_pubkey — device must re-POST /pair",)"
       R"("hint":"the device's pairing request predates wg_pubkey storage; have the device re-pair"})"},
      {"no controller",
       [](Bench& t) {
         t.pending(kKey);
         t.wg_.reset();
       },
       503, R"({"error":"WG controller unavailable"})"},
      {"add refused",
       [](Bench& t) {
         t.pending(kKey);
         t.recording_->fail_add = true;
       },
       503, R"({"error":"failed to register WireGuard peer"})"},
      {"subnet full",
       [](Bench& t) {
         t.pending(kKey);
         // A floor of 255 leaves no host address to hand out.
         t.config_.pairing.wg_allocation_floor = 255;
       },
       503, R"({"error":"no free WireGuard IPs available"})"},
  };
  for (const Case& c : cases) {
    // A new database for each case lets them all use the same token.
    Bench t;
    c.arrange(t);
    Reply reply = execute_grant(t.db(), kToken, t.studio());
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(t.status_of(kToken), "pending") << c.name;
    // Status alone would not reveal a half-written grant, so the upload token is checked as well.
    EXPECT_EQ(t.test_db_.scalar("SELECT count(*) FROM peers WHERE upload_token IS NOT NULL"), "0")
        << c.name;
  }
}

TEST_F(ExecuteGrant, FailedRowUpdateTakesTheKeyOffTheInterfaceAgain) {
  pending(kKey);
  // Makes the row update fail after the interface accepted the key.
  test_db_.exec(
      "CREATE TRIGGER no_grant BEFORE UPDATE OF status ON peers BEGIN "
      "SELECT RAISE(ABORT, 'disk full'); END");
  Reply reply = execute_grant(db(), kToken, studio());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"database write failed"})");
  // Without the remove, the interface would go on accepting a key whose row was never activated.
  EXPECT_EQ(recording_->calls, (std::vector<std::string>{"add " + kKey + " 10.100.0.42/32 25",
                                                          "remove " + kKey}));
  EXPECT_EQ(status_of(kToken), "pending");
  // A retry succeeds once the database answers.
  test_db_.exec("DROP TRIGGER no_grant");
  // The failed attempt left the row pending, so the same token can still be granted.
  EXPECT_EQ(execute_grant(db(), kToken, studio()).status, 200);
}

TEST_F(ExecuteGrant, KeyHeldByAnotherActiveDeviceIsNeitherAddedNorRemoved) {
  test_db_.exec(
      "INSERT INTO peers (device_id, status, wg_pubkey, upload_token, allowed_ip) "
      "VALUES ('other', 'active', ?, 'tok', '10.100.0.42/32')",
      kKey);
  pending(kKey);
  Reply reply = execute_grant(db(), kToken, studio());
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(utils::json::parse(reply.body).value()["device_id"], "other");
  // WireGuard identifies a peer by its key. Adding it again would change the other device's
  // address, and removing it would cut that device off.
  EXPECT_TRUE(recording_->calls.empty());
  EXPECT_EQ(status_of(kToken), "pending");
}

TEST_F(ExecuteGrant, StudioRowAndLanOnlyModeSkipTheInterface) {
  ASSERT_TRUE(store::peers::insert_come_aboard_pending(db(), "studio-2", std::nullopt,
                                                       "http://127.0.0.1:9", kToken,
                                                       utils::time::now_iso8601()));
  // The interface is still configured here, so it is the kind of row that skips WireGuard, not the
  // mode.
  Reply studio_reply = execute_grant(db(), kToken, studio());
  ASSERT_EQ(studio_reply.status, 200) << studio_reply.body;
  EXPECT_EQ(utils::json::parse(studio_reply.body).value()["status"], "granted");

  config_.wireguard_interface = "";
  const std::string lan_token(64, 'd');
  pending(kKey, lan_token);
  // The controller is still present; the config alone selects LAN-only mode.
  Reply lan_reply = execute_grant(db(), lan_token, studio());
  ASSERT_EQ(lan_reply.status, 200);
  EXPECT_EQ(utils::json::parse(lan_reply.body).value()["mode"], "lan-only");
  EXPECT_TRUE(recording_->calls.empty());
  // The key is still stored; no address is.
  EXPECT_EQ(test_db_.scalar("SELECT wg_pubkey FROM peers WHERE pending_token = ?", lan_token), kKey);
  EXPECT_EQ(test_db_.scalar("SELECT allowed_ip IS NULL FROM peers WHERE pending_token = ?",
                            lan_token),
            "1");
}

TEST_F(ExecuteGrant, RefusalMarksDeniedOnceThenNotFound) {
  pending(kKey);
  Reply refused = execute_refusal(db(), kToken);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"status":"refused"})");
  EXPECT_EQ(status_of(kToken), "denied");
  EXPECT_EQ(execute_refusal(db(), kToken).body,
            R"({"error":"pending_token not found or already resolved"})");
  // A denied row is no longer pending, so it cannot be granted later with the same token.
  EXPECT_EQ(execute_grant(db(), kToken, studio()).status, 404);
}

utils::time::Instant at(const char* text) {
  return utils::time::parse_rfc3339(text).value().utc;
}

TEST(PairWindow, ExpiryIsAtLeastTheLifetimeAndFutureTimesNeverExpire) {
  const std::optional<std::string> requested = "2026-01-01T00:00:00.500+00:00";
  // The limit is inclusive and fractions of a second count: an age of 299.999 s is still valid,
  // exactly 300 s is expired.
  EXPECT_FALSE(is_expired(requested, 300, at("2026-01-01T00:05:00.499+00:00")));
  EXPECT_TRUE(is_expired(requested, 300, at("2026-01-01T00:05:00.500+00:00")));
  // The clock stands before the request time, as after a step back, and even a lifetime of 0 does
  // not expire the row.
  EXPECT_FALSE(is_expired(requested, 0, at("2025-12-31T23:59:59+00:00")));
  EXPECT_TRUE(is_expired(requested, 0, at("2026-01-01T00:00:00.600+00:00")));
  // A missing or unreadable request time counts as not expired, whereas the grant window below
  // treats such a time as closed.
  EXPECT_FALSE(is_expired(std::nullopt, 0, at("2030-01-01T00:00:00Z")));
  EXPECT_FALSE(is_expired(std::string("yesterday"), 0, at("2030-01-01T00:00:00Z")));
}

TEST(PairWindow, GrantedBodyOnlyWithinTheLifetimeOfTheApproval) {
  const std::optional<std::string> approved = "2026-01-01T00:00:00+00:00";
  // 299 s after approval is inside the window, exactly 300 s is outside.
  EXPECT_TRUE(within_grant_window(approved, 300, at("2026-01-01T00:04:59+00:00")));
  EXPECT_FALSE(within_grant_window(approved, 300, at("2026-01-01T00:05:00+00:00")));
  EXPECT_FALSE(within_grant_window(std::nullopt, 300, at("2026-01-01T00:00:00+00:00")));
  EXPECT_FALSE(within_grant_window(std::string("garbage"), 300, at("2026-01-01T00:00:00Z")));
}

}  // namespace
}  // namespace voruduv_studio::handlers::pair
