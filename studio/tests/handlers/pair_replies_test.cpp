/*
 * Pins the replies of the pairing routes, field by field and in order, because the bodies are
 * built from a row and a StudioContext without a database. The kind of row is decided first: a
 * studio row gets its own body in either mode, and other rows get the LAN-only or the WireGuard
 * body depending on the config. A stub controller counts how often it is asked for the public key,
 * which shows which bodies depend on it. The last tests cover the base URL and token minting.
 */
#include "handlers/pair/replies.h"

#include <set>

#include <gtest/gtest.h>

#include "callsign/callsign.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::pair {
namespace {

using utils::json::Json;

constexpr const char* kStudioId = "6f1c0a52-7d0e-4b6a-9c1e-2f3a4b5c6d7e";

class StubWg final : public wgctl::WgCtl {
 public:
  explicit StubWg(bool answers) : answers_(answers) {}
  Result<std::string> studio_pubkey() override {
    // Counted before the failure check, so failed requests count too.
    ++asked;
    if (!answers_) return fail(ErrorKind::kUnavailable, "wg down");
    return std::string("STUDIOKEY");
  }
  Result<std::vector<wgctl::WgPeer>> peers() override { return std::vector<wgctl::WgPeer>{}; }
  Status add_peer(std::string_view, std::string_view, uint16_t) override { return {}; }
  Status remove_peer(std::string_view) override { return {}; }
  int asked = 0;

 private:
  bool answers_;
};

// Starts without a controller or an interface name, which means LAN-only until a test sets them.
struct Fixture {
  config::Config config;
  wgctl::WgCtlState wg;
  Fixture() {
    config.http_port = 8723;
    config.wireguard_endpoint_port = 51820;
    config.mdns.instance_name = "Desk";
  }
  StudioContext studio() {
    // This address is the host in the LAN URLs and in the WireGuard endpoint of the expected
    // bodies.
    return StudioContext{config, kStudioId, wg, *httpserver::IpAddr::parse("192.168.1.20")};
  }
};

// Keeps the order of the fields in the reply, so a reordered body fails the comparison as well as
// a missing or extra field.
std::vector<std::string> keys(const Json& body) {
  std::vector<std::string> out;
  for (const auto& item : body.items()) out.push_back(item.key());
  return out;
}

Json body_of(const Reply& reply) {
  // A body that does not parse becomes a null value with no keys, which fails the key comparison.
  return utils::json::parse(reply.body).value_or(Json());
}

// The node kind keeps its default, so this counts as a device row. It always has a tunnel address,
// which the LAN-only body leaves out.
Peer granted_row() {
  Peer row;
  row.device_id = "dev";
  row.status = "active";
  row.upload_token = "T";
  row.allowed_ip = "10.100.0.42/32";
  row.paired_at = "2026-01-01T00:00:00+00:00";
  return row;
}

TEST(PairReplies, LanOnlyGrantedBody) {
  Fixture f;
  Reply reply = build_granted_response(granted_row(), f.studio());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  Json body = body_of(reply);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"schema_version", "mode", "studio_id",
                                                  "studio_label", "studio_callsign",
                                                  "upload_token", "lan_upload_endpoint",
                                                  "lan_status_endpoint", "paired_at"}));
  EXPECT_EQ(body["mode"], "lan-only");
  // Without WireGuard the callsign comes from the studio id; with a working controller it comes
  // from the public key.
  EXPECT_EQ(body["studio_callsign"], callsign::derive(1, kStudioId));
  EXPECT_EQ(body["lan_upload_endpoint"], "http://192.168.1.20:8723/upload");
  EXPECT_EQ(body["lan_status_endpoint"], "http://192.168.1.20:8723/status");
  EXPECT_EQ(body["upload_token"], "T");
}

TEST(PairReplies, WireGuardGrantedBodyAsksTheControllerForKeyAndCallsign) {
  Fixture f;
  f.config.wireguard_interface = "wg0";
  auto stub = std::make_shared<StubWg>(true);
  f.wg = stub;
  Json body = body_of(build_granted_response(granted_row(), f.studio()));
  EXPECT_EQ(keys(body),
            (std::vector<std::string>{
                "schema_version", "mode", "studio_id", "studio_label", "studio_callsign",
                "studio_wg_pubkey", "studio_wg_endpoint", "studio_wg_allowed_ips",
                "phone_wg_address", "phone_wg_allowed_ips", "phone_wg_dns", "upload_token",
                "upload_endpoint", "status_endpoint", "lan_upload_endpoint",
                "lan_status_endpoint", "persistent_keepalive_s", "paired_at"}));
  // One request is for the key field and one for the callsign.
  EXPECT_EQ(stub->asked, 2);
  EXPECT_EQ(body["mode"], "wg-paired");
  EXPECT_EQ(body["studio_callsign"], callsign::derive(1, "STUDIOKEY"));
  EXPECT_EQ(body["studio_wg_pubkey"], "STUDIOKEY");
  // The endpoint joins the LAN address with the WireGuard port 51820, while upload_endpoint below
  // joins the tunnel address with the HTTP port 8723.
  EXPECT_EQ(body["studio_wg_endpoint"], "192.168.1.20:51820");
  // The /32 limits the tunnel to the studio's own address.
  EXPECT_EQ(body["studio_wg_allowed_ips"], Json::array({"10.100.0.1/32"}));
  EXPECT_EQ(body["phone_wg_allowed_ips"], Json::array({"10.100.0.1/32"}));
  // Indexing a missing field would also give null, so it is the key list above that proves the
  // field is present.
  EXPECT_TRUE(body["phone_wg_dns"].is_null());
  EXPECT_EQ(body["phone_wg_address"], "10.100.0.42/32");
  EXPECT_EQ(body["upload_endpoint"], "http://10.100.0.1:8723/upload");
  EXPECT_EQ(body["persistent_keepalive_s"], 25);
}

TEST(PairReplies, WireGuardBodyFallsBackWithoutControllerOrSubnet) {
  Fixture f;
  f.config.wireguard_interface = "wg0";
  // A subnet that does not parse puts the word unknown in place of the studio's address, and the
  // reply is still built.
  f.config.pairing.wg_subnet = "nonsense";
  Json body = body_of(build_granted_response(granted_row(), f.studio()));
  EXPECT_EQ(body["studio_wg_pubkey"], "");
  EXPECT_EQ(body["studio_callsign"], callsign::derive(1, kStudioId));
  EXPECT_EQ(body["studio_wg_allowed_ips"], Json::array({"unknown/32"}));
  EXPECT_EQ(body["upload_endpoint"], "http://unknown:8723/upload");

  // A failing controller gives the same fallbacks.
  f.wg = std::make_shared<StubWg>(false);
  body = body_of(build_granted_response(granted_row(), f.studio()));
  EXPECT_EQ(body["studio_wg_pubkey"], "");
  EXPECT_EQ(body["studio_callsign"], callsign::derive(1, kStudioId));
}

TEST(PairReplies, StudioRowGetsTheStudioBodyInEitherMode) {
  for (const char* interface : {"", "wg0"}) {
    Fixture f;
    f.config.wireguard_interface = interface;
    // This controller would answer, so a count of 0 below means the studio body does not ask for
    // the key at all.
    auto stub = std::make_shared<StubWg>(true);
    f.wg = stub;
    Peer row = granted_row();
    row.node_kind = "studio";
    Reply reply = build_granted_response(row, f.studio());
    Json body = body_of(reply);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"schema_version", "status", "studio_id",
                                                    "studio_label", "studio_callsign",
                                                    "upload_token", "peer_base_url"}));
    EXPECT_EQ(body["schema_version"], 1);
    EXPECT_EQ(body["status"], "granted");
    // Derived from the studio id even when an interface is configured, unlike the device body.
    EXPECT_EQ(body["studio_callsign"], callsign::derive(1, kStudioId));
    EXPECT_EQ(body["peer_base_url"], "http://192.168.1.20:8723");
    EXPECT_EQ(stub->asked, 0);
  }
}

TEST(PairReplies, PendingConflictAndLimitBodies) {
  Fixture f;
  Json pending = body_of(build_202_response("tok", f.studio()));
  EXPECT_EQ(keys(pending), (std::vector<std::string>{"schema_version", "status", "pending_token",
                                                     "studio_id", "studio_label",
                                                     "studio_callsign", "poll_after_s",
                                                     "expires_in_s"}));
  EXPECT_EQ(pending["poll_after_s"], 2);
  // Polling every 2 s gives a device about 150 tries before the 300 s run out.
  EXPECT_EQ(pending["expires_in_s"], 300);

  // The row has neither a pairing time nor a key: the time becomes null, but a fingerprint is
  // still written.
  Peer row;
  row.device_id = "dev";
  Reply reply = conflict("key already in use by different device", row);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body,
            R"({"error":"key already in use by different device","device_id":"dev",)"
            R"("existing_paired_at":null,"existing_wg_pubkey_fingerprint":"e3:b0:c4:42",)"
            R"("hint":"operator-initiated re-pair required; see /pair?force=true"})");

  Reply limit = too_many_requests(17);
  EXPECT_EQ(limit.status, 429);
  EXPECT_EQ(limit.body, R"({"error":"too many pairing attempts","retry_after_s":17})");
  // The wait is given only in the body, with no header to repeat it.
  EXPECT_TRUE(limit.headers.empty());
}

TEST(PairReplies, LanBaseUrlBracketsIpv6) {
  Fixture f;
  // Built by hand because the fixture's own context has a fixed IPv4 address.
  StudioContext studio{f.config, kStudioId, f.wg, *httpserver::IpAddr::parse("fd00::5")};
  // Without brackets, the colons of the address would run into the one before the port.
  EXPECT_EQ(lan_base_url(studio), "http://[fd00::5]:8723");
}

TEST(PairReplies, MintedTokensAreTwoRandomV4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = mint_token();
    ASSERT_EQ(token.size(), 64u);
    // Rules out dashes and capitals, so each UUID is exactly 32 characters.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    for (size_t half : {0u, 32u}) {
      // Digit 12 of a UUID is its version and digit 16 its variant, whose top bits 10 allow only
      // 8, 9, a or b. In the second half these are characters 44 and 48 of the token.
      EXPECT_EQ(token[half + 12], '4') << token;
      EXPECT_NE(std::string("89ab").find(token[half + 16]), std::string::npos) << token;
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace voruduv_studio::handlers::pair
