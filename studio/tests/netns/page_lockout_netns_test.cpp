// The failed-token lockout against what other sites' pages can send, from loopback (where the
// owner's browser shares its address with every page it opens) and from a LAN address, inside a
// network namespace of the test's own. Pages run in the system Chromium; their requests are also
// sent by hand in the forms a browser gives them. Skips, saying why, where the machine cannot
// make the namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "blackbox/studio_process.h"
#include "httpserver/site.h"
#include "netns/lan_namespace.h"
#include "support/raw_http.h"
#include "utils/process.h"

namespace voruduv_studio::testing {
namespace {

using namespace std::chrono_literals;

// The studio's LAN address. A browser in the namespace reaches it from that same address, which
// is no loopback address: the studio sees a client on its network.
constexpr const char* kStudioLan = "192.0.2.1";
constexpr const char* kPageHost = "192.0.2.9";  // where the other site's page is served from
// More of each kind than the five failures that lock an address.
constexpr int kRepeats = 7;
constexpr const char* kDevice = "3f0c6a52-8a4e-4b0e-9d6c-1c2b3a4d5e6f";

const std::filesystem::path kWebTests =
    std::filesystem::path(OSTRELLE_SOURCE_DIR) / "web" / "tests";

struct Client {
  const char* name;
  RawPath path;
  std::string page_host;  // a host of another site than `path.to`
};

struct Case {
  const char* name;
  std::string request;  // method and target up to the headers, then extra header lines
  std::string expected;
};

std::string request_to(const Client& client, uint16_t port, const std::string& head) {
  size_t line_end = head.find("\r\n");
  return head.substr(0, line_end + 2) + fmt::format("Host: {}:{}\r\n", client.path.to, port) +
         head.substr(line_end + 2) + "Connection: close\r\n\r\n";
}

std::string status_of(const Client& client, uint16_t port, const std::string& head) {
  auto exchange = raw_http(port, request_to(client, port, head), 3s, client.path);
  return exchange.statuses();
}

// Runs the other site's page in Chromium against the studio; its JSON summary, or the failure.
std::string run_page(const Client& client, uint16_t port) {
  std::vector<std::string> argv = {"node", (kWebTests / "browser" / "cross_site_page.mjs").string(),
                                   fmt::format("http://{}:{}", client.path.to, port),
                                   client.page_host, std::to_string(kRepeats)};
  auto ran = utils::process::run(argv, 120s);
  if (!ran) return "node did not run: " + ran.error().message();
  if (!ran->success()) return "the page failed: " + ran->out + ran->err;
  return ran->out;
}

// Runs the page that sends a wrong token in every form a page can load, served from `page_host`
// and naming the studio by `studio_host`; its JSON summary, or the failure.
std::string run_wrong_token_page(const std::string& studio_host, const std::string& page_host,
                                 uint16_t port) {
  std::vector<std::string> argv = {"node", (kWebTests / "browser" / "wrong_token_page.mjs").string(),
                                   fmt::format("http://{}:{}", studio_host, port), page_host};
  auto ran = utils::process::run(argv, 120s);
  if (!ran) return "node did not run: " + ran.error().message();
  if (!ran->success()) return "the page failed: " + ran->out + ran->err;
  return ran->out;
}

void probe_client(const Client& client, uint16_t port) {
  SCOPED_TRACE(client.name);
  const std::string foreign = "http://" + client.page_host + ":8000";
  const std::string good = fmt::format("X-Upload-Token: {}\r\n", StudioProcess::kToken);
  const std::vector<Case> cases = {
      // What any page, or the owner's own tab before it has the token, sends: no token at all.
      {"no token", "GET /entries HTTP/1.1\r\n", "401"},
      {"empty token", "GET /entries HTTP/1.1\r\nX-Upload-Token: \r\n", "401"},
      {"event stream without a token", "GET /events HTTP/1.1\r\n", "401"},
      {"event stream with an empty token", "GET /events?token= HTTP/1.1\r\n", "401"},
      {"liveness without a token",
       fmt::format("GET /liveness HTTP/1.1\r\nX-Device-Id: {}\r\n", kDevice), "401"},
      {"upload without a token",
       "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
       "Content-Length: 0\r\n",
       "401"},
      {"peer content without a token",
       fmt::format("GET /reconcile/content/{}/t1.txt HTTP/1.1\r\nX-Device-Id: {}\r\n", kDevice,
                   kDevice),
       "401"},
      // Wrong tokens in the forms another site's page gives them.
      {"image of the event stream",
       "GET /events?token=wrong HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\nReferer: " + foreign + "/\r\n",
       "403"},
      {"event source",
       "GET /events?token=wrong HTTP/1.1\r\nAccept: text/event-stream\r\nOrigin: " + foreign +
           "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n",
       "403"},
      {"event source to a plain-http address (no fetch metadata)",
       "GET /events?token=wrong HTTP/1.1\r\nAccept: text/event-stream\r\nOrigin: " + foreign +
           "\r\n",
       "403"},
      {"image to a plain-http address (no fetch metadata)",
       "GET /events?token=wrong HTTP/1.1\r\nReferer: " + foreign + "/\r\n", "401"},
      {"link followed from elsewhere",
       "GET /events?token=wrong HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
       "401"},
      {"header token from another site",
       "GET /entries HTTP/1.1\r\nX-Upload-Token: wrong\r\nSec-Fetch-Site: cross-site\r\n"
       "Sec-Fetch-Mode: cors\r\n",
       "403"},
      // Even the right token is no token of the owner's when another site's page sends it.
      {"right token from another site", "GET /entries HTTP/1.1\r\n" + good +
                                            "Origin: " + foreign + "\r\n",
       "403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRepeats; ++i) {
      EXPECT_EQ(status_of(client, port, c.request), c.expected) << i;
    }
  }
  const std::string page = run_page(client, port);
  EXPECT_EQ(page, fmt::format(R"({{"images":{},"event_sources":{},"link_status":401}})",
                              2 * kRepeats, kRepeats) +
                      "\n");

  // None of it counted: the right token is served at once.
  EXPECT_EQ(status_of(client, port, "GET /entries HTTP/1.1\r\n" + good), "200");
  EXPECT_EQ(status_of(client, port, "GET /events?token=" + std::string(StudioProcess::kToken) +
                                        " HTTP/1.1\r\n")
                .substr(0, 3),
            "200");

  // Guesses from a client that is no page still lock the address, but only wrong tokens.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(status_of(client, port, "GET /entries HTTP/1.1\r\nX-Upload-Token: wrong\r\n"), "401");
  }
  EXPECT_EQ(status_of(client, port, "GET /events?token=wrong HTTP/1.1\r\n"), "429");
  EXPECT_EQ(status_of(client, port, "GET /entries HTTP/1.1\r\n" + good), "200");

  // A page no header tells from curl: one on another port of the same host (the same site), and
  // on loopback one that names the studio by the machine's host name, each without a referrer.
  // Its wrong tokens count like curl's; the owner's right token is still served at once.
  std::vector<std::pair<std::string, std::string>> pages = {{client.path.to, client.path.to},
                                                            {client.path.to, client.page_host}};
  if (client.path.to == std::string("127.0.0.1")) {
    pages.emplace_back(httpserver::site::machine_host_name(), client.page_host);
  }
  for (const auto& [studio_host, page_host] : pages) {
    SCOPED_TRACE("page on " + page_host + " naming " + studio_host);
    EXPECT_EQ(run_wrong_token_page(studio_host, page_host, port), "{\"settled\":7}\n");
    EXPECT_EQ(status_of(client, port, "GET /entries HTTP/1.1\r\n" + good), "200");
    EXPECT_EQ(status_of(client, port, "GET /events?token=" + std::string(StudioProcess::kToken) +
                                          " HTTP/1.1\r\n")
                  .substr(0, 3),
              "200");
  }
  for (const char* wrong : {"GET /entries HTTP/1.1\r\nX-Upload-Token: wrong\r\n",
                            "GET /events?token=wrong HTTP/1.1\r\n"}) {
    SCOPED_TRACE(wrong);
    auto held = raw_http(port, request_to(client, port, wrong), 15s, client.path);
    EXPECT_EQ(held.statuses(), "429");
    // Held back: a locked address's wrong tokens are answered a second apart at the least.
    EXPECT_GE(held.waited, 900ms);
  }
}

// Runs on the namespace's thread; the skip reason when the namespace could not be made.
std::optional<std::string> probe_all() {
  if (auto skipped = enter_lan_namespace({kStudioLan, kPageHost})) return skipped;
  StudioProcess studio;
  studio.top_level["lan_interface"] = "\"0.0.0.0\"";
  if (!studio.start()) {
    ADD_FAILURE() << studio.diagnostics();
    return std::nullopt;
  }
  const Client clients[] = {
      {"loopback", {"127.0.0.1", "127.0.0.1"}, "127.0.0.2"},
      {"LAN address", {kStudioLan, kStudioLan}, kPageHost},
  };
  for (const auto& client : clients) probe_client(client, studio.port());
  return std::nullopt;
}

TEST(SlowPageLockoutNamespace, NoPageLocksTheOwnerOutAndPlainGuessesStillSlowDown) {
  // Installed before the namespace is made: inside it there is no registry to install from.
  auto installed = utils::process::run(
      std::vector<std::string>{(kWebTests / "run-browser-tests").string(), "--install"}, 300s);
  ASSERT_TRUE(installed && installed->success())
      << (installed ? installed->err : installed.error().message());
  if (auto skipped = on_own_thread(probe_all)) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace voruduv_studio::testing
