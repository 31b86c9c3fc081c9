/*
 * Exercises the peer routes under /settings/peers and the key check that stands in front of wg. A
 * running studio is given a fake wg through its environment, and each fixture test seeds peers
 * rows with SQL, sends a request and compares the HTTP reply with what is left behind: the row in
 * the database, the commands the fake recorded and the lines in the log. The key table at the end
 * needs no studio and calls the check directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "callsign/callsign.h"
#include "fakes/fake_wg.h"
#include "handlers/settings/settings.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// Both keys pass the WireGuardKey table below, so revoking a peer that holds one gets as far as
// running wg.
constexpr const char* kPhoneKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kStudioKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

class PeerSettingsTest : public EntriesApiTest {
 protected:
  // These settings have to be in place before launch, which writes top_level into the config and
  // hands env to the new process.
  void configure(StudioProcess& s) override {
    fake_.answer("public-key", "STUDIOKEY=\n");
    // Only the interface line of a dump, with no peer lines after it; its public key agrees with
    // the answer above.
    fake_.answer("dump", "PRIV\tSTUDIOKEY=\t51820\toff\n");
    s.env["PATH"] = fake_.path_env();
    s.env["FAKE_WG_DIR"] = fake_.dir().string();
    s.top_level["wireguard_interface"] = "\"lo\"";  // its server listens on 127.0.0.1
    // Values are pasted into the TOML as they stand, so a string has to bring its own quotes.
    s.top_level["lan_interface"] = "\"127.0.0.2\"";
  }

  void add_peer(const std::string& id, const std::string& status,
                std::optional<std::string> key = std::nullopt,
                std::optional<std::string> node_kind = std::nullopt) {
    // Without a node_kind the outbound_token is an empty string, not NULL, and the list test
    // expects that to read as "outbound":false. With one it is "out", which lists as true.
    exec("INSERT INTO peers (device_id, device_label, wg_pubkey, upload_token, status, "
         "paired_at, node_kind, outbound_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
         id, "label " + id, key, "token-" + id, status, "2026-05-26T09:00:00+00:00", node_kind,
         std::optional<std::string>(node_kind ? "out" : ""));
  }

  httplib::Result revoke(const std::string& id) {
    return studio.client().Delete("/settings/peers/" + id, StudioProcess::token_header());
  }

  // Keeps the recorded runs whose first argument is "set", so read-only wg calls made by the
  // studio do not disturb the counts.
  std::vector<std::vector<std::string>> removals() {
    std::vector<std::vector<std::string>> out;
    for (auto& run : fake_.runs()) {
      if (run.size() > 1 && run[0] == "set") out.push_back(run);
    }
    return out;
  }

  FakeWg fake_;
};

TEST_F(PeerSettingsTest, ListsActivePeersWithFlagsInsteadOfSecrets) {
  EXPECT_EQ(get("/settings/peers")->body, "[]");
  add_peer("phone-1", "active", kPhoneKey);
  add_peer("studio-1", "active", std::nullopt, "studio");
  add_peer("phone-pending", "pending");
  add_peer("phone-gone", "revoked");
  const Json list = body_of(get("/settings/peers"));
  // Four rows were added, but the pending and the revoked one must stay out of the list.
  ASSERT_EQ(list.size(), 2u);
  // Indexed by id so that the test does not depend on the order of the rows.
  Json by_id = Json::object();
  for (const auto& row : list) by_id[row["device_id"].get<std::string>()] = row;
  // Comparing the whole serialized row pins the set of fields and their order, so a newly exposed
  // column would fail here.
  EXPECT_EQ(utils::json::dump(by_id["phone-1"]),
            R"({"device_id":"phone-1","device_label":"label phone-1","device_callsign":")" +
                callsign::derive(2, "phone-1") +
                R"(","node_kind":null,"outbound":false,"inbound":true,)"
                R"("paired_at":"2026-05-26T09:00:00+00:00","last_seen_at":null})");
  // The callsign depends on the kind of peer: derive gets 1 for a studio and 2 for the phone
  // above.
  EXPECT_EQ(by_id["studio-1"]["device_callsign"], callsign::derive(1, "studio-1"));
  EXPECT_EQ(by_id["studio-1"]["outbound"], true);
  // Each upload_token that add_peer stores begins with "token-", so one search covers all rows.
  EXPECT_EQ(get("/settings/peers")->body.find("token-"), std::string::npos);
}

TEST_F(PeerSettingsTest, RevokeRemovesTheKeyThenMarksTheRow) {
  add_peer("phone-1", "active", kPhoneKey);
  add_peer("phone-2", "active", kStudioKey);
  add_peer("phone-bad", "active", std::string("x; touch /tmp/owned #"));
  add_peer("phone-pending", "pending", kPhoneKey);

  auto reply = revoke("phone-1");
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"revoked":true,"device_id":"phone-1"})");
  // The key travels as one argument of its own, and "lo" is the interface named in the config.
  EXPECT_EQ(removals(),
            (std::vector<std::vector<std::string>>{{"set", "lo", "peer", kPhoneKey, "remove"}}));
  EXPECT_EQ(scalar("SELECT status || '|' || (revoked_at IS NOT NULL) FROM peers "
                   "WHERE device_id = 'phone-1'"),
            "revoked|1");

  // A second revoke, a pending peer and an unknown id get the same reply, so a caller cannot tell
  // them apart.
  for (const char* gone : {"phone-1", "phone-pending", "nobody"}) {
    reply = revoke(gone);
    EXPECT_EQ(reply->status, 404) << gone;
    EXPECT_EQ(reply->body, R"({"error":"peer not found or not active"})");
  }

  // A key that is no WireGuard key never reaches `wg`; the revocation still happens.
  EXPECT_EQ(revoke("phone-bad")->status, 200);
  // Still the single run from phone-1.
  EXPECT_EQ(removals().size(), 1u);
  EXPECT_TRUE(studio.wait_for_log("WG remove_peer skipped at revoke"));
  EXPECT_EQ(scalar("SELECT status FROM peers WHERE device_id = 'phone-bad'"), "revoked");

  // A failing `wg` is logged and the row is revoked anyway.
  fake_.answer("exit", "1");
  EXPECT_EQ(revoke("phone-2")->status, 200);
  EXPECT_TRUE(studio.wait_for_log("WG remove_peer failed at revoke"));
  EXPECT_EQ(scalar("SELECT status FROM peers WHERE device_id = 'phone-2'"), "revoked");
}

TEST_F(PeerSettingsTest, ReconcilePatchWritesBothFieldsEveryTime) {
  add_peer("studio-1", "pending", std::nullopt, "studio");
  // Joins both columns in one string and spells NULL out, so a cleared field differs from an empty
  // one.
  auto fields = [this] {
    return scalar("SELECT COALESCE(peer_base_url, 'NULL') || '|' || "
                  "COALESCE(outbound_token, 'NULL') FROM peers WHERE device_id = 'studio-1'");
  };
  auto reply = patch("/settings/peers/studio-1/reconcile",
                     R"({"peer_base_url":"http://10.0.0.9:7000","outbound_token":"abc"})");
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"updated":true,"device_id":"studio-1"})");
  EXPECT_EQ(fields(), "http://10.0.0.9:7000|abc");
  // Leaving outbound_token out clears it: "abc" becomes NULL. A caller that wants to keep a field
  // has to send it again.
  EXPECT_EQ(patch("/settings/peers/studio-1/reconcile", R"({"peer_base_url":"http://b"})")->status,
            200);
  EXPECT_EQ(fields(), "http://b|NULL");
  // A body that names neither field changes nothing.
  for (const char* empty : {"{}", R"({"peer_url":"http://c"})"}) {
    SCOPED_TRACE(empty);
    auto refused = patch("/settings/peers/studio-1/reconcile", empty);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422);
    EXPECT_EQ(refused->body, R"({"error":"peer_base_url or outbound_token is required"})");
    EXPECT_EQ(fields(), "http://b|NULL");
  }
  EXPECT_EQ(patch("/settings/peers/studio-1/reconcile",
                  R"({"peer_base_url":null,"outbound_token":null})")->status, 200);
  EXPECT_EQ(fields(), "NULL|NULL");
  // An unknown id is answered with 200 as well; the count below shows that no row was created for
  // it.
  EXPECT_EQ(patch("/settings/peers/nobody/reconcile", R"({"outbound_token":null})")->status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM peers"), "1");
  // The same "{}" sent as JSON gets 422 above, so the 404 here comes from the content type alone.
  auto plain = studio.client().Patch("/settings/peers/studio-1/reconcile",
                                     StudioProcess::token_header(), "{}", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
}

// A key is 43 base64 characters and one "=". The 43 characters carry 258 bits and 32 bytes need
// 256, so the two lowest bits of the last character must be zero: "E" is 4 (000100) and passes,
// "B" is 1 (000001) and fails. 44 characters without padding would be 33 bytes.
TEST(WireGuardKey, OnlyA32ByteBase64KeyPasses) {
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {kPhoneKey, true},
      {kStudioKey, true},
      {"", false},
      {std::string(43, 'A'), false},                    // no padding
      {std::string(43, 'A') + "=", true},               // all-zero key
      {std::string(42, 'A') + "B=", false},             // stray low bits: not 32 bytes
      {std::string(42, 'A') + "E=", true},
      {std::string(42, 'A') + "-=", false},             // URL-safe alphabet is not wg's
      {std::string(44, 'A'), false},
      {"x; touch /tmp/owned #", false},
      {std::string(43, 'A') + "=\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(handlers::settings::is_wireguard_key(c.key), c.ok);
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
