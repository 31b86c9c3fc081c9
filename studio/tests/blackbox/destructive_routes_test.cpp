// What it takes to wipe the log or drop a peer: a redirecting peer and a bare local request get
// nowhere; the studio token, or the key the studio's own pages hold, does.
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "fakes/free_port.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// One test seats this id through the API and another inserts it straight into the peers table;
// both then look it up by this exact text.
constexpr const char* kPeerId = "7a2d1b63-8e1f-4c7b-8d2f-3a4b5c6d7e8f";

// A "studio" that answers every request with a redirect to the studio that called it, cycling
// through the redirect statuses.
class RedirectingPeer {
 public:
  // Returns only once the server is running, so a test may hand out url() at once. The handlers
  // and the thread keep a pointer to this object, so it has to stay where it was built.
  explicit RedirectingPeer(uint16_t studio_port) : port_(free_port()), studio_port_(studio_port) {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      static constexpr int kStatuses[] = {307, 302, 303, 308};
      // fetch_add gives the count before this request: the first gets index 0 and answers 307, the
      // fourth gets 308, and the fifth wraps round to 307. The counter is atomic because the
      // server may answer requests on several threads.
      const size_t n = served_.fetch_add(1);
      // The caller's path picks the reset it is lured to: a come-aboard request is sent to the
      // device reset, and other requests, such as those of a sync pass, to the fleet reset.
      const std::string target = request.path.find("come-aboard") != std::string::npos
                                     ? "/reset/device"
                                     : "/reset/fleet";
      response.status = kStatuses[n % 4];
      response.set_header("Location",
                          "http://127.0.0.1:" + std::to_string(studio_port_) + target);
    };
    // All four methods share one handler and so one counter; the cycle of statuses runs across
    // methods and paths. The routes are in place before the thread starts to listen.
    const std::string any = ".*";
    server_.Get(any, answer);
    server_.Post(any, answer);
    server_.Put(any, answer);
    server_.Delete(any, answer);
    // listen() blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen() return, and only then can join() finish. Without the join, destroying a
  // thread that is still joinable would end the test process.
  ~RedirectingPeer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t served() const { return served_.load(); }

 private:
  uint16_t port_;
  uint16_t studio_port_;
  std::atomic<size_t> served_{0};
  httplib::Server server_;
  std::thread thread_;
};

// The key written into the page the studio serves to this client.
std::string page_key_of(StudioProcess& studio, const httplib::Headers& headers = {}) {
  // A failed request, a status other than 200 or a page without the key gives an empty string.
  // Callers therefore assert a length of 64 before they use the result.
  auto page = studio.client().Get("/settings", headers);
  if (!page || page->status != 200) return "";
  std::smatch found;
  static const std::regex kKey("const PAGE_KEY = \"([0-9a-f]+)\"");
  if (!std::regex_search(page->body, found, kKey)) return "";
  return found[1];
}

class DestructiveRoutesTest : public EntriesApiTest {
 protected:
  void configure(StudioProcess& process) override {
    process.top_level["require_auth"] = "false";
    // The redirect test has to see four different statuses, one for each answered request, so the
    // passes must follow each other quickly enough for its log waits.
    process.env["VORUDUV_SYNC_INTERVAL_S"] = "1";
  }

  void seed_log() {
    for (const char* stardate : {"2026-05-26T09:00:00+00:00", "2026-05-27T09:00:00+00:00"}) {
      seed(entry(stardate));
    }
  }

  std::string entry_count() { return scalar("SELECT COUNT(*) FROM entries"); }

  // Whatever is not "DELETE" goes out as a POST with an empty body. No reply at all gives 0, which
  // matches none of the statuses the tests expect.
  int send(const std::string& method, const std::string& path, const httplib::Headers& headers) {
    auto client = studio.client();
    httplib::Result reply = method == "DELETE" ? client.Delete(path, headers)
                                               : client.Post(path, headers, "", "");
    return reply ? reply->status : 0;
  }
};

// Every redirect status, to both resets, over sync passes and the owner's own come-aboard.
TEST_F(DestructiveRoutesTest, ARedirectingPeerNeverResetsTheStudio) {
  // Two entries are in the log before the peer is known, so a reset that did get through would
  // show in the count.
  seed_log();
  RedirectingPeer peer(studio.port());
  auto client = studio.client();
  auto seated = client.Post("/come-aboard/seat", StudioProcess::token_header(),
                            utils::json::dump(Json{{"studio_id", kPeerId},
                                                   {"outbound_token", std::string(64, 'a')},
                                                   {"peer_base_url", peer.url()}}),
                            "application/json");
  ASSERT_TRUE(seated);
  ASSERT_EQ(seated->status, 200) << seated->body;

  // Sync requests do not have "come-aboard" in their path, so the refused target is the fleet
  // reset. Each status is waited for by itself, because a pass may make more than one request.
  for (const char* status : {"307", "302", "303", "308"}) {
    EXPECT_TRUE(studio.wait_for_log(std::string("refused redirect ") + status + " to http://127.0.0.1:" +
                                    std::to_string(studio.port()) + "/reset/fleet"))
        << status << "\n" << studio.diagnostics();
  }
  EXPECT_TRUE(studio.out().find(kPeerId) != std::string::npos);

  // This request reaches the peer on a come-aboard path, so the redirect now points at the device
  // reset. The peer is seated already, and the second check makes sure the 503 is not merely a
  // complaint about that.
  auto asked = client.Post("/come-aboard/initiate", StudioProcess::token_header(),
                           utils::json::dump(Json{{"peer_base_url", peer.url()}}),
                           "application/json");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 503) << asked->body;
  EXPECT_EQ(asked->body.find("already_aboard"), std::string::npos);

  // A reset would show in the entries, in a fleet_meta counter above zero or in the log, so all
  // three are looked at.
  EXPECT_EQ(entry_count(), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fleet_meta WHERE counter > 0"), "0");
  EXPECT_EQ(studio.out().find("live log cleared"), std::string::npos) << studio.out();
  EXPECT_EQ(studio.out().find("re-genesis"), std::string::npos) << studio.out();
}

TEST_F(DestructiveRoutesTest, LoopbackAloneClearsNothingAndThePagesKeyDoes) {
  seed_log();
  const std::string key = page_key_of(studio);
  ASSERT_EQ(key.size(), 64u);
  exec("INSERT INTO peers (device_id, status, node_kind, upload_token) "
       "VALUES (?, 'active', 'studio', 'peer-tok')",
       kPeerId);
  const std::string peer_path = std::string("/settings/peers/") + kPeerId;
  const std::string host = "127.0.0.1:" + std::to_string(studio.port());

  struct Route {
    std::string method;
    std::string path;
  };
  const std::vector<Route> routes = {
      {"POST", "/reset/device"}, {"POST", "/reset/fleet"}, {"DELETE", peer_path}};
  // None of these proves anything: the studio's own origin and host are no proof, nor is a key
  // from another start or a stale form of it.
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}},
      {{"X-Page-Key", std::string(64, '0')}},
      {{"X-Page-Key", key.substr(0, 63)}},
      {{"X-Page-Key", ""}},
  };
  // Three routes with five sets of headers make fifteen refused requests. Either 401 or 403 will
  // do; what counts is that the entries and the peer are still there afterwards.
  for (const Route& route : routes) {
    for (const auto& headers : refused) {
      const int status = send(route.method, route.path, headers);
      EXPECT_TRUE(status == 401 || status == 403) << route.path << " " << status;
    }
  }
  // One wrong token: it counts as a guess and changes nothing.
  EXPECT_EQ(send("POST", "/reset/device", {{"X-Upload-Token", "wrong"}}), 401);
  EXPECT_EQ(entry_count(), "2");
  EXPECT_EQ(scalar("SELECT status FROM peers WHERE device_id = ?", kPeerId), "active");

  // The same key that failed when cut to 63 characters works whole, with no token beside it.
  EXPECT_EQ(send("DELETE", peer_path, {{"X-Page-Key", key}}), 200);
  EXPECT_EQ(send("POST", "/reset/device", {{"X-Page-Key", key}}), 200);
  EXPECT_EQ(entry_count(), "0");
  // The device reset has emptied the log, so it is filled again; otherwise the count of 0 after
  // the fleet reset would prove nothing.
  seed_log();
  EXPECT_EQ(send("POST", "/reset/fleet", StudioProcess::token_header()), 200);
  EXPECT_EQ(entry_count(), "0");
}

// Sets no require_auth of its own, unlike the fixture above, and so runs with the settings
// EntriesApiTest gives it.
class DestructiveRoutesAuthOnTest : public EntriesApiTest {};

TEST_F(DestructiveRoutesAuthOnTest, WithAuthenticationOnOnlyTheTokenResets) {
  seed(entry("2026-05-26T09:00:00+00:00"));
  // With authentication on, the settings page is fetched with the token too. The key it yields is
  // genuine, so the 401 below is not down to a bad key.
  const std::string key = page_key_of(studio, StudioProcess::token_header());
  ASSERT_EQ(key.size(), 64u);
  auto reset = [&](const httplib::Headers& headers) {
    auto reply = studio.client().Post("/reset/device", headers, "", "");
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(reset({}), 401);
  EXPECT_EQ(reset({{"X-Page-Key", key}}), 401);
  // Checked between the refusals and the token's reset, so that the final 0 can only come from the
  // latter.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), "1");
  EXPECT_EQ(reset(StudioProcess::token_header()), 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), "0");
}

}  // namespace
}  // namespace voruduv_studio::testing
