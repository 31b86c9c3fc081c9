// Advertising, browsing and the live switch, against the in-memory DNS-SD fake.
#include "mdns/mdns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "callsign/callsign.h"
#include "fakes/fake_mdns.h"
#include "support/captured_log.h"

namespace voruduv_studio::mdns {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeMdns;

// Source of the callsign when no public key is given, and the identity that browsing is told is
// its own.
constexpr const char* kStudioId = "3f6c2a1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
constexpr const char* kPubkey = "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";

// Without a key these parameters describe a LAN-only studio. The port 51820 is passed either way
// but reaches the record only together with a key.
AdvertiseParams params(std::optional<std::string> pubkey = std::nullopt) {
  return {"_ferrowin._tcp", "Pellan's Studio", 8723, 51820, std::move(pubkey), kStudioId};
}

// The service name is a parameter so that browse tests can pass incomplete or invalid types while
// the rest of the configuration stays valid.
config::Config enabled_config(std::string service_name = "_ferrowin._tcp") {
  config::Config config;
  config.mdns = {true, std::move(service_name), "Pellan's Studio"};
  config.http_port = 8723;
  return config;
}

// Keeps record order, so comparing the result checks the position of each key as well as its
// presence.
std::vector<std::string> keys(const TxtList& txt) {
  std::vector<std::string> out;
  for (const auto& [key, value] : txt) out.push_back(key);
  return out;
}

// The port is fixed at 8723, so two peers with the same address share a base URL and count as one
// studio.
Resolved peer(std::string address, TxtList txt, std::string instance = "Other") {
  return {std::move(instance), std::move(address), 8723, std::move(txt)};
}

TEST(MdnsProperties, TxtRecordInOrderInBothModes) {
  // The LAN record has six pairs and its callsign comes from the studio id.
  TxtList lan = build_properties(params());
  EXPECT_EQ(lan, (TxtList{{"ver", "0.1.0"},
                          {"schema", "1"},
                          {"http", "/pair"},
                          {"lan_http_port", "8723"},
                          {"reconcile", "/reconcile/exchange"},
                          {"callsign", callsign::derive(1, kStudioId)}}));
  // A key inserts wg_port and wg_pubkey before the callsign, moving it from index 5 to 7, and the
  // callsign is then derived from the key instead of the studio id.
  TxtList wg = build_properties(params(kPubkey));
  EXPECT_EQ(keys(wg), (std::vector<std::string>{"ver", "schema", "http", "lan_http_port",
                                                "reconcile", "wg_port", "wg_pubkey", "callsign"}));
  EXPECT_EQ(wg[5].second, "51820");
  EXPECT_EQ(wg[6].second, kPubkey);
  EXPECT_EQ(wg[7].second, callsign::derive(1, kPubkey));
  EXPECT_NE(wg[7].second, lan[5].second);
}

TEST(MdnsProperties, AdvertisementCarriesTypeNamePortAndRecordInOrder) {
  for (const auto& pubkey : {std::optional<std::string>{}, std::optional<std::string>{kPubkey}}) {
    auto fake = std::make_shared<FakeMdns>();
    // The handle stays in scope while the fake is inspected, because an advertisement lives no
    // longer than its handle.
    auto handle = imp::start(fake, params(pubkey));
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    auto published = fake->published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].type.text(), "_ferrowin._tcp");
    EXPECT_EQ(published[0].instance_name, "Pellan's Studio");
    EXPECT_EQ(published[0].port, 8723);
    EXPECT_EQ(published[0].txt, build_properties(params(pubkey)));
  }
}

TEST(MdnsProperties, PairTheRecordCannotHoldIsLeftOutAndLogged) {
  CapturedLog log;
  auto fake = std::make_shared<FakeMdns>();
  // With its name and the equals sign the pair takes 9 + 1 + 300 = 310 bytes, over the 255 a TXT
  // string can hold. Only that pair is dropped: wg_port and callsign are still published and
  // starting succeeds.
  auto handle = imp::start(fake, params(std::string(300, 'k')));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(keys(fake->published().at(0).txt),
            (std::vector<std::string>{"ver", "schema", "http", "lan_http_port", "reconcile",
                                      "wg_port", "callsign"}));
  EXPECT_NE(log.text().find("warning mDNS TXT insert failed: pair longer than 255 bytes key=wg_pubkey"),
            std::string::npos)
      << log.text();
}

TEST(MdnsServiceType, StrictForAdvertisingLenientForBrowsing) {
  // One input is put through both parsers, since they disagree on purpose when the protocol is
  // missing.
  struct Case {
    const char* configured;
    const char* advertised;  // or the start failure
    const char* browsed;     // or "" when browsing refuses it
  };
  // Normalising trims blanks, repeated .local suffixes and trailing dots, reduces leading
  // underscores to one and ignores labels after the protocol. So "__ferrowin.__udp.extra" becomes
  // "_ferrowin._udp". A missing service name or a comma in a label is refused by both parsers.
  const Case cases[] = {
      {"_ferrowin._tcp", "_ferrowin._tcp", "_ferrowin._tcp"},
      {"_ferrowin._tcp.local.", "_ferrowin._tcp", "_ferrowin._tcp"},
      {" ferrowin._tcp.local.local.. ", "_ferrowin._tcp", "_ferrowin._tcp"},
      {"__ferrowin.__udp.extra", "_ferrowin._udp", "_ferrowin._udp"},
      {"_ferrowin", "mdns.service_name '_ferrowin' has no protocol (_tcp/_udp)", "_ferrowin._tcp"},
      {"_ferrowin._", "mdns.service_name '_ferrowin._' has no protocol (_tcp/_udp)",
       "_ferrowin._tcp"},
      {"._tcp", "mdns.service_name '._tcp' has no service name", ""},
      {"_a,b._tcp", "invalid mdns service type from '_a,b._tcp': label 'a,b' contains a comma", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // A new fake for each case keeps at(0) from finding the advertisement of an earlier one.
    auto fake = std::make_shared<FakeMdns>();
    AdvertiseParams p = params();
    p.service_name = c.configured;
    auto started = imp::start(fake, p);
    if (started) {
      EXPECT_EQ(fake->published().at(0).type.text(), c.advertised);
    } else {
      EXPECT_EQ(started.error().message(), c.advertised);
    }
    // Browsing falls back to _tcp when no protocol is given, where advertising reports an error.
    auto browsed = parse_browse_type(c.configured);
    EXPECT_EQ(browsed ? browsed->text() : "", c.browsed);
  }
}

TEST(MdnsAdvertisement, RefusalsAndEventLoopFailuresAreReported) {
  CapturedLog log;
  auto fake = std::make_shared<FakeMdns>();
  // The refusal covers one publish, so the second start below succeeds on the same fake.
  fake->refuse_next_publish("daemon not running");
  auto refused = imp::start(fake, params());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "registering mDNS service via zeroconf: daemon not running");

  auto started = imp::start(fake, params());
  ASSERT_TRUE(started.has_value());
  EXPECT_NE(log.text().find("info mDNS service registering via system mDNSResponder "
                            "service=_ferrowin._tcp instance=\"Pellan's Studio\" port=8723 "
                            "backend=fake"),
            std::string::npos)
      << log.text();
  // A failed event loop ends the advertisement while the handle still exists.
  fake->fail_next_poll("socket closed");
  // The wait is needed because the poll failure is noticed asynchronously. As started is still
  // alive, an empty list can only come from the failed loop, not from a destroyed handle.
  EXPECT_TRUE(fake->wait_published([](const auto& s) { return s.empty(); }, 2s));
  EXPECT_NE(log.text().find("warning mDNS event loop poll error: socket closed"),
            std::string::npos);
}

TEST(DiscoveredStudiosList, OneEntryPerBaseUrlInFirstSeenOrderCappedAtTheOldest) {
  DiscoveredStudios list;
  EXPECT_TRUE(list.snapshot().empty());
  // The base URL is the key, not the callsign: a2 replaces a in its old place, while the two b
  // entries differ in port and both stay.
  list.record({"a", "http://192.0.2.1:1", "A"});
  list.record({"b", "http://192.0.2.2:1", "B"});
  list.record({"a2", "http://192.0.2.1:1", "A2"});
  list.record({"b", "http://192.0.2.2:2", "B"});
  EXPECT_EQ(list.snapshot(), (std::vector<DiscoveredStudio>{{"a2", "http://192.0.2.1:1", "A2"},
                                                            {"b", "http://192.0.2.2:1", "B"},
                                                            {"b", "http://192.0.2.2:2", "B"}}));
  for (int i = 0; i < 70; ++i)
    list.record({"n", "http://198.51.100." + std::to_string(i) + ":1", ""});
  // Three entries plus 70 new ones make 73. The nine oldest fall out, the first three and the
  // addresses ending in 0 to 5, which leaves 6 to 69, or 64 entries.
  auto full = list.snapshot();
  ASSERT_EQ(full.size(), DiscoveredStudios::kCapacity);
  EXPECT_EQ(full.front().base_url, "http://198.51.100.6:1");
  EXPECT_EQ(full.back().base_url, "http://198.51.100.69:1");
  // Updating in place neither drops nor moves anything.
  list.record({"m", "http://198.51.100.6:1", "moved"});
  EXPECT_EQ(list.snapshot().front().callsign, "m");
  EXPECT_EQ(list.snapshot().size(), DiscoveredStudios::kCapacity);

  // The dump is compared as text, so the order of the JSON keys is part of the expectation.
  EXPECT_EQ(utils::json::dump(to_json({"c", "http://192.0.2.1:8723", "Studio"})),
            R"({"callsign":"c","base_url":"http://192.0.2.1:8723","instance_name":"Studio"})");
}

// Announces `last` after everything else and waits until browsing has listed it.
bool settle(FakeMdns& fake, DiscoveredStudios& list, const Resolved& last) {
  // The tests use this peer as a marker: once it is listed, the announcements made before it are
  // taken to have been handled, so a peer missing from the list was ignored rather than late.
  fake.announce(last);
  const std::string url = "http://" + last.address + ":" + std::to_string(last.port);
  // Gives up after 200 rounds of 10 ms, about two seconds, and returns false so the caller can
  // fail instead of hanging.
  for (int i = 0; i < 200; ++i) {
    for (const auto& studio : list.snapshot())
      if (studio.base_url == url) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MdnsBrowse, ListsPeerStudiosAndIgnoresOthersAndItself) {
  // Both modes are run because our own advertisement carries a different callsign and record in
  // each, and it must stay out of the list in both.
  for (const auto& pubkey : {std::optional<std::string>{}, std::optional<std::string>{kPubkey}}) {
    SCOPED_TRACE(pubkey ? "wireguard" : "lan-only");
    CapturedLog log;
    auto fake = std::make_shared<FakeMdns>();
    auto list = new_discovered_studios();
    // Our own advertisement is on the network too.
    auto own = imp::start(fake, params(pubkey));
    ASSERT_TRUE(own.has_value());
    // Receives the same studio id and key as the advertisement above, which is what identifies it
    // as our own.
    auto browse = start_browse(fake, enabled_config(), kStudioId, pubkey, list);
    ASSERT_NE(browse, nullptr);
    while (fake->browses() == 0) std::this_thread::sleep_for(5ms);

    // The reconcile key is what marks a peer as a studio. Its value is not checked: "x" and an
    // empty string below are accepted too.
    const TxtList studio_txt{{"reconcile", "/reconcile/exchange"}, {"callsign", "brisk-otter"}};
    fake->announce(peer("192.0.2.10", {{"callsign", "no-reconcile"}}));
    fake->announce(Resolved{"No TXT", "192.0.2.11", 8723, std::nullopt});
    // An IPv6 link-local address is skipped even though the record itself is complete.
    fake->announce(peer("fe80::1", studio_txt));
    // A missing callsign does not exclude a peer; it is listed with an empty one.
    fake->announce(peer("192.0.2.12", {{"reconcile", "x"}}, "Unnamed"));
    fake->announce(peer("192.0.2.13", studio_txt, "First"));
    // A resolver failure is logged and browsing goes on, as the peers announced after it show.
    fake->announce(fail(ErrorKind::kUnavailable, "resolver timed out"));
    // Same address and port as First, so it overwrites that entry and keeps its position.
    fake->announce(peer("192.0.2.13", {{"reconcile", ""}, {"callsign", "later"}}, "Later"));
    ASSERT_TRUE(settle(*fake, *list, peer("192.0.2.99", studio_txt)));

    EXPECT_EQ(list->snapshot(),
              (std::vector<DiscoveredStudio>{{"", "http://192.0.2.12:8723", "Unnamed"},
                                             {"later", "http://192.0.2.13:8723", "Later"},
                                             {"brisk-otter", "http://192.0.2.99:8723", "Other"}}));
    EXPECT_NE(log.text().find("warning mDNS browse callback error: resolver timed out"),
              std::string::npos);
    EXPECT_NE(log.text().find("info mDNS browse: discovered peer studio callsign=later "
                              "base_url=http://192.0.2.13:8723"),
              std::string::npos)
        << log.text();
  }
}

TEST(MdnsBrowse, DisabledOrUnbrowsableTypesDoNotBrowse) {
  CapturedLog log;
  auto fake = std::make_shared<FakeMdns>();
  auto list = new_discovered_studios();
  config::Config off = enabled_config();
  off.mdns.enabled = false;
  // Switched off and unparsable both give a null handle without reaching the fake, which the
  // browse count of zero confirms.
  EXPECT_EQ(start_browse(fake, off, kStudioId, std::nullopt, list), nullptr);
  EXPECT_EQ(start_browse(fake, enabled_config("._tcp"), kStudioId, std::nullopt, list), nullptr);
  EXPECT_NE(log.text().find("warning mDNS browse (macos): invalid service type: "),
            std::string::npos);
  EXPECT_EQ(fake->browses(), 0u);

  fake->refuse_next_browse("no daemon");
  // The type without a protocol is accepted here, so the failure comes from the daemon. It is
  // reported through the log, which is read only after the handle has been destroyed.
  auto refused = start_browse(fake, enabled_config("_ferrowin"), kStudioId, std::nullopt, list);
  refused.reset();
  EXPECT_NE(log.text().find("warning mDNS browse (macos): browse_services failed: no daemon"),
            std::string::npos)
      << log.text();
}

// The live switch as the settings route drives it: through the control channel.
class MdnsLiveSwitch : public ::testing::Test {
 protected:
  // The test keeps the sending end and the task owns the receiving end. Nothing is advertised at
  // first; the task acts on messages.
  MdnsLiveSwitch() {
    auto [tx, rx] = utils::Channel<config::MdnsControl>::make(config::kMdnsChannelCapacity);
    tx_.emplace(std::move(tx));
    task_.emplace(fake_, params(), nullptr, std::move(rx));
  }
  // Returns void because ASSERT macros require it. A failed send ends only this helper, and the
  // test body carries on.
  void send(config::MdnsControl message) {
    ASSERT_EQ(tx_->try_send(message), utils::Channel<config::MdnsControl>::SendResult::kSent);
  }
  // Waits for an exact number of advertisements, since the task handles messages on its own time
  // and a direct check could run too early.
  bool advertised(size_t count, std::chrono::milliseconds limit = 2s) {
    return fake_->wait_published([&](const auto& s) { return s.size() == count; }, limit);
  }

  // Members are destroyed in reverse order, so the task goes first, while the sender, the fake and
  // the log it uses still exist. Keep task_ last.
  CapturedLog log_;
  std::shared_ptr<FakeMdns> fake_ = std::make_shared<FakeMdns>();
  std::optional<config::MdnsControlTx> tx_;
  std::optional<ControlTask> task_;
};

TEST_F(MdnsLiveSwitch, EnableRegistersOnceAndDisableWithdrawsPromptly) {
  send(config::MdnsControl::kEnable);
  ASSERT_TRUE(advertised(1));
  // A copy, so it can still be compared after the advertisement has been withdrawn.
  const auto first = fake_->published().at(0);
  send(config::MdnsControl::kEnable);  // already running: nothing restarts
  send(config::MdnsControl::kDisable);
  const auto sent = std::chrono::steady_clock::now();
  // The registration thread sees the stop within one 200 ms poll; the margin is for a busy host.
  ASSERT_TRUE(advertised(0, 1s));
  // Allows the 200 ms poll plus half a second. The count of one registration then proves that the
  // second enable did nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 700ms);
  EXPECT_EQ(fake_->registrations(), 1u);

  send(config::MdnsControl::kEnable);
  ASSERT_TRUE(advertised(1));
  EXPECT_EQ(fake_->registrations(), 2u);
  // Enabling again is a new registration, but with the same record and instance name as before.
  EXPECT_EQ(fake_->published().at(0).txt, first.txt);
  EXPECT_EQ(fake_->published().at(0).instance_name, first.instance_name);
  // Ends the task before the log is searched for its messages.
  task_.reset();
  EXPECT_NE(log_.text().find("info mDNS enabled live"), std::string::npos);
  EXPECT_NE(log_.text().find("info mDNS disabled live"), std::string::npos);
}

TEST_F(MdnsLiveSwitch, FailedEnableIsLoggedAndALaterEnableWorks) {
  fake_->refuse_next_publish("Daemon not running");
  // The first enable meets the refusal and the second succeeds, so a failure must not leave the
  // task believing it is already running. The refused attempt is not counted as a registration.
  send(config::MdnsControl::kEnable);
  send(config::MdnsControl::kEnable);
  ASSERT_TRUE(advertised(1));
  EXPECT_EQ(fake_->registrations(), 1u);
  EXPECT_NE(log_.text().find("warning mDNS live-enable failed error=\"registering mDNS service "
                             "via zeroconf: Daemon not running\""),
            std::string::npos)
      << log_.text();
}

}  // namespace
}  // namespace voruduv_studio::mdns
