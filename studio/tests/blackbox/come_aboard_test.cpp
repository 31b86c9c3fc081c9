// Two studios on loopback bringing each other aboard, and one studio against a fake peer.
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/peer_rows.h"
#include "blackbox/studio_process.h"
#include "db/pool.h"
#include "fakes/free_port.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/time.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// Kept in lower case without braces: a later test posts this same id in upper case with braces and
// finds the row under this spelling.
constexpr const char* kPeerId = "7a2d1b63-8e1f-4c7b-8d2f-3a4b5c6d7e8f";
constexpr const char* kPhoneId = "0b7f6a2e-3c1d-4e5f-8a9b-0c1d2e3f4a5b";

// `text` is the raw reply, for comparing a whole body exactly; `body` is the same reply parsed,
// for picking out single fields.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// A request that got no reply becomes status 0, so the caller's status check fails with a readable
// number instead of reading an empty result. A body that is not JSON leaves `body` null and is
// still there in `text`.
Answer answer_of(const httplib::Result& result) {
  if (!result) return {};
  return {result->status, utils::json::parse(result->body).value_or(Json()), result->body};
}

// Without headers the request carries no token. That is right for the routes another studio calls,
// and is also how the 401 checks are made.
Answer post(httplib::Client& client, const std::string& path, const Json& body,
            httplib::Headers headers = {}) {
  return answer_of(client.Post(path, headers, utils::json::dump(body), "application/json"));
}

// Must match, character for character, the address the studio gives as its own, because the tests
// compare stored and sent base URLs with this string.
std::string base_url(const StudioProcess& studio) {
  return "http://127.0.0.1:" + std::to_string(studio.port());
}

// The id is created at first boot, so this is useful only after start(); before that it gives "".
std::string studio_id(const StudioProcess& studio) {
  return utils::files::read_file(studio.data_root() / "studio_id.txt").value_or("");
}

// One column of the row of `id` in the studio's peer table ("" when absent or NULL).
std::string peer_column(const StudioProcess& studio, const std::string& column,
                        const std::string& id) {
  // Opens the database anew on each call, so it reads what the running studio has committed by
  // then. A failed open or checkout gives "" as well, just like a missing row.
  auto pool = db::open((studio.data_root() / "voruduv.db").string());
  if (!pool) return "";
  auto lease = pool->checkout();
  if (!lease) return "";
  // The column name is joined into the SQL because a parameter can bind only a value; the id is
  // bound.
  return scalar_text(lease->connection(),
                     "SELECT COALESCE(" + column + ", '') FROM peers WHERE device_id = ?", id);
}

// An ASSERT needs a void function and returns only from that function, so the calling test goes on
// after a failure here.
void exec_on(const StudioProcess& studio, const std::string& sql, const std::string& id) {
  auto pool = db::open((studio.data_root() / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  exec_sql(lease->connection(), sql, id);
}

// `asking` comes aboard `asked`, the owner of `asked` granting it.
void come_aboard(StudioProcess& asking, StudioProcess& asked) {
  auto from = asking.client();
  auto to = asked.client();
  // The owner of `asking` talks to their own studio, which then sends the request to `asked`. 202
  // means it was delivered and waits for a decision.
  Answer initiated = post(from, "/come-aboard/initiate", {{"peer_base_url", base_url(asked)}},
                          StudioProcess::token_header());
  ASSERT_EQ(initiated.status, 202) << initiated.text;
  // The one test that uses this helper sets pair_poll_after_s to 0 on both studios, so a
  // configured 0 is reported as 1.
  EXPECT_EQ(initiated.body["poll_after_s"], 1);
  auto list = answer_of(to.Get("/pair/pending", StudioProcess::token_header()));
  ASSERT_EQ(list.status, 200);
  std::string token;
  for (const Json& item : list.body["items"]) {
    // The entry is picked by device id and kind, not by position, since the list may hold other
    // requests too.
    if (item["device_id"] == studio_id(asking) && item["node_kind"] == "studio")
      token = item["pending_token"];
  }
  // The token stays empty if no entry matched, so this length check is also the check that the
  // request was listed.
  ASSERT_EQ(token.size(), 64u) << list.text;
  auto granted = answer_of(to.Post("/pair/pending/" + token + "/grant",
                                   StudioProcess::token_header(), "", "application/json"));
  ASSERT_EQ(granted.status, 200) << granted.text;
  EXPECT_EQ(granted.body["status"], "granted");
  // The grant is given on `asked`, and `asking` learns of it on its own time by polling. Without
  // this wait a caller could read the peer row before the outbound token is stored.
  ASSERT_TRUE(asking.wait_for_log("come-aboard: outbound direction seated from web initiate"))
      << asking.diagnostics();
}

TEST(ComeAboard, TwoStudiosBringEachOtherAboardInBothDirections) {
  StudioProcess left;
  StudioProcess right;
  for (StudioProcess* studio : {&left, &right}) {
    studio->extra_sections = "[pairing]\npair_poll_after_s = 0\n";
    ASSERT_TRUE(studio->start()) << studio->diagnostics();
  }
  come_aboard(left, right);
  // Left now calls right; right holds left's base URL but no token for it.
  EXPECT_EQ(peer_column(left, "outbound_token", studio_id(right)).size(), 64u);
  EXPECT_EQ(peer_column(left, "peer_base_url", studio_id(right)), base_url(right));
  // One grant opens one direction: left can call right, but right has nothing to call left with
  // until the second round.
  EXPECT_EQ(peer_column(right, "outbound_token", studio_id(left)), "");
  EXPECT_EQ(peer_column(right, "peer_base_url", studio_id(left)), base_url(left));

  // Asked again, right answers that left is aboard.
  auto left_client = left.client();
  Answer again = post(left_client, "/come-aboard/initiate", {{"peer_base_url", base_url(right)}},
                      StudioProcess::token_header());
  // The whole body is compared, so the reply must hold these two fields in this order and no
  // pending token.
  EXPECT_EQ(again.text, R"({"status":"already_aboard","peer_base_url":")" + base_url(right) + "\"}");

  // Saved before the reverse round, so that the test can show this round leaves the token already
  // in use unchanged.
  const std::string left_outbound = peer_column(left, "outbound_token", studio_id(right));
  come_aboard(right, left);
  // The same checks are run from both sides. After two rounds each row holds two tokens:
  // outbound_token, which `self` sends, and upload_token, which `self` issued.
  for (auto [self, other] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
    const std::string id = studio_id(*other);
    EXPECT_EQ(peer_column(*self, "status", id), "active");
    EXPECT_EQ(peer_column(*self, "node_kind", id), "studio");
    EXPECT_EQ(peer_column(*self, "outbound_token", id).size(), 64u);
    EXPECT_EQ(peer_column(*self, "upload_token", id).size(), 64u);
    EXPECT_EQ(peer_column(*self, "peer_base_url", id), base_url(*other));
  }
  // Each outbound token is the upload token the other side issued.
  EXPECT_EQ(left_outbound, peer_column(left, "outbound_token", studio_id(right)));
  EXPECT_EQ(peer_column(left, "outbound_token", studio_id(right)),
            peer_column(right, "upload_token", studio_id(left)));
  EXPECT_EQ(peer_column(right, "outbound_token", studio_id(left)),
            peer_column(left, "upload_token", studio_id(right)));
}

TEST(ComeAboard, ResponderKeepsPhonesAndSeatedUrlsAndLimitsRequests) {
  StudioProcess studio;
  // The limit is fitted to the requests below. Each POST to /come-aboard counts, refused ones too:
  // phone id, first ask, repeat, own id, wrong version and bad id make six. The seat call and the
  // polls do not count. Adding a request in between means changing this number.
  studio.extra_sections = "[pairing]\npair_rate_limit_per_min = 7\n";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  // Sent without a token, as a studio that is not yet known would send it.
  auto ask = [&](const std::string& id, const std::string& url) {
    return post(client, "/come-aboard",
                {{"schema_version", 1}, {"device_id", id}, {"base_url", url}});
  };

  // A phone's id is refused and its row untouched.
  exec_on(studio,
          "INSERT INTO peers (device_id, status, upload_token) VALUES (?, 'active', 'phone-tok')",
          kPhoneId);
  Answer phone = ask(kPhoneId, "http://10.0.0.1:1");
  EXPECT_EQ(phone.status, 409);
  EXPECT_EQ(phone.text, R"({"error":"device id belongs to a paired phone"})");
  EXPECT_EQ(peer_column(studio, "upload_token", kPhoneId), "phone-tok");
  // The row was inserted without a node_kind, which is what marks it as a phone's; the refused
  // request must not turn it into a studio's.
  EXPECT_EQ(peer_column(studio, "node_kind", kPhoneId), "");

  // A studio we call keeps the base URL its grant gave us.
  Answer seated = post(client, "/come-aboard/seat",
                       {{"studio_id", kPeerId}, {"outbound_token", "out"},
                        {"peer_base_url", "http://10.0.0.2:8723"}},
                       StudioProcess::token_header());
  ASSERT_EQ(seated.status, 200) << seated.text;
  Answer asked = ask(kPeerId, "http://evil.example:80");
  EXPECT_EQ(asked.status, 202);
  // The request comes without a token, so the address it names must not replace the one the owner
  // seated, or calls to this peer would go wherever the request says.
  EXPECT_EQ(peer_column(studio, "peer_base_url", kPeerId), "http://10.0.0.2:8723");
  EXPECT_EQ(peer_column(studio, "outbound_token", kPeerId), "out");
  // The request does not unseat the studio we call.
  EXPECT_EQ(peer_column(studio, "status", kPeerId), "active");
  // A repeat carries no proof of its sender: the pending token is never handed out twice.
  Answer repeated = ask(kPeerId, "http://other:1");
  EXPECT_EQ(repeated.status, 409);
  EXPECT_EQ(repeated.text, R"({"error":"come-aboard request already pending for this studio"})");

  // Polling needs no header: the pending token in the path is what identifies the asker. This
  // studio sets no poll interval, so the 2 is the default.
  Answer polled = answer_of(client.Get("/come-aboard/pending/" +
                                       asked.body["pending_token"].get<std::string>()));
  EXPECT_EQ(polled.text, R"({"status":"pending","poll_after_s":2})");
  EXPECT_EQ(answer_of(client.Get("/come-aboard/pending/nope")).status, 404);

  // Own id, bad versions and ids.
  EXPECT_EQ(ask(studio_id(studio), "http://x:1").status, 400);
  // kPeerId already has a pending request, which alone would give 409. Getting the version error
  // instead shows that the version is checked first.
  EXPECT_EQ(post(client, "/come-aboard", {{"schema_version", 2}, {"device_id", kPeerId},
                                          {"base_url", "http://x"}})
                .text,
            R"({"error":"unsupported schema_version 2; expected 1"})");
  EXPECT_EQ(ask("x", "http://x:1").text, R"({"error":"device_id must be a valid UUID"})");
  // Six requests so far; the seventh passes, the eighth is limited.
  EXPECT_NE(ask("x", "http://x:1").status, 429);
  // The id is as bad as in the call before, yet the answer is 429, so the limit is applied before
  // the id is looked at.
  Answer limited = ask("x", "http://x:1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["error"], "too many pairing attempts");
}

// A studio this one already calls asks to come aboard: its row stays seated, in service,
// while the owner decides, whether the answer is no or yes.
TEST(ComeAboard, ASeatedStudiosRequestIsDecidedWithoutUnseatingIt) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto ask = [&] {
    return post(client, "/come-aboard",
                {{"schema_version", 1}, {"device_id", kPeerId}, {"base_url", "http://x:1"}});
  };
  auto owner = [&](const std::string& path) {
    return answer_of(client.Post(path, StudioProcess::token_header(), "", "application/json"));
  };
  auto poll = [&](const std::string& token) {
    return answer_of(client.Get("/come-aboard/pending/" + token));
  };
  auto seated = [&] {
    return peer_column(studio, "status", kPeerId) + " " +
           peer_column(studio, "outbound_token", kPeerId) + " " +
           peer_column(studio, "peer_base_url", kPeerId);
  };
  // Seating with the owner's token creates an active studio row directly, with no second studio
  // needed.
  ASSERT_EQ(post(client, "/come-aboard/seat",
                 {{"studio_id", kPeerId}, {"outbound_token", "out"},
                  {"peer_base_url", "http://10.0.0.2:8723"}},
                 StudioProcess::token_header())
                .status,
            200);
  const std::string kSeated = "active out http://10.0.0.2:8723";

  const std::string first = ask().body["pending_token"];
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(seated(), kSeated);
  Answer list = answer_of(client.Get("/pair/pending", StudioProcess::token_header()));
  // The request is listed although the row's status still reads "active", so a waiting request
  // must be recognised by something other than that status.
  ASSERT_EQ(list.body["items"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["items"][0]["node_kind"], "studio");
  // An undecided request polls as 202; a granted one, below, as 200 with the token.
  EXPECT_EQ(poll(first).status, 202);

  ASSERT_EQ(owner("/pair/pending/" + first + "/refuse").status, 200);
  EXPECT_EQ(seated(), kSeated);
  // The refusal ends the request, not the seat, and the asker can still learn the outcome with its
  // old token.
  EXPECT_EQ(poll(first).text, R"({"status":"refused"})");

  // With the first request closed, asking again opens a new one instead of getting the 409 that a
  // repeat of a waiting request gets.
  const std::string second = ask().body["pending_token"];
  ASSERT_EQ(second.size(), 64u);
  Answer granted = owner("/pair/pending/" + second + "/grant");
  ASSERT_EQ(granted.status, 200) << granted.text;
  EXPECT_EQ(seated(), kSeated);
  const std::string token = peer_column(studio, "upload_token", kPeerId);
  ASSERT_EQ(token.size(), 64u);
  Answer polled = poll(second);
  EXPECT_EQ(polled.status, 200);
  // The asker must receive the very token stored in the row, since that is the one it will be
  // checked against.
  EXPECT_EQ(polled.body["upload_token"], token);
  // Now fully seated: asking again changes nothing.
  EXPECT_EQ(ask().body["status"], "active");
  // A further request must not issue a new token, or the one the peer already holds would stop
  // working.
  EXPECT_EQ(peer_column(studio, "upload_token", kPeerId), token);
}

// The granted studio token is handed out only within the pending window after the grant.
TEST(ComeAboard, GrantedTokenIsServedOnlyWithinTheWindow) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const std::string pending =
      post(client, "/come-aboard",
           {{"schema_version", 1}, {"device_id", kPeerId}, {"base_url", "http://x:1"}})
          .body["pending_token"];
  ASSERT_EQ(pending.size(), 64u);
  ASSERT_EQ(answer_of(client.Post("/pair/pending/" + pending + "/grant",
                                  StudioProcess::token_header(), "", "application/json"))
                .status,
            200);
  EXPECT_EQ(answer_of(client.Get("/come-aboard/pending/" + pending)).status, 200);
  // The timestamp is moved back instead of waiting. With approved_at aged by 290 seconds the token
  // is still served, and by 300 it is gone. Only that column is changed, so the window runs from
  // the grant and not from the request. The earlier 200 also shows that one poll does not use the
  // token up.
  age_row(studio, "approved_at", pending, 290);
  EXPECT_EQ(answer_of(client.Get("/come-aboard/pending/" + pending)).status, 200);
  age_row(studio, "approved_at", pending, 300);
  Answer late = answer_of(client.Get("/come-aboard/pending/" + pending));
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.text, R"({"status":"expired","error":"pairing request expired"})");
}

// Only an http(s) base URL is recorded; ids are kept in one canonical form.
TEST(ComeAboard, RequestsTakeOnlyHttpBaseUrlsAndCanonicalIds) {
  StudioProcess studio;
  // Raised so that the seven requests of this test, six refused and one accepted, are answered on
  // their merits and not by the rate limit.
  studio.extra_sections = "[pairing]\npair_rate_limit_per_min = 100\n";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  for (const char* url : {"javascript:alert(1)", "file:///etc", "HTTP://x:1", "ftp://x", "",
                          "//x:1"}) {
    Answer refused = post(client, "/come-aboard",
                          {{"schema_version", 1}, {"device_id", kPeerId}, {"base_url", url}});
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_EQ(refused.text, R"({"error":"base_url must be an absolute http(s) URL"})") << url;
  }
  // None of the refused requests may leave a row behind; "" here means there is no status to read.
  EXPECT_EQ(peer_column(studio, "status", kPeerId), "");
  Answer braced = post(client, "/come-aboard",
                       {{"schema_version", 1},
                        {"device_id", "{7A2D1B63-8E1F-4C7B-8D2F-3A4B5C6D7E8F}"},
                        {"base_url", "https://x:1"}});
  EXPECT_EQ(braced.status, 202) << braced.text;
  // Looked up by the lower-case id without braces, so the row must have been stored in that form
  // and not as it was sent.
  EXPECT_EQ(peer_column(studio, "status", kPeerId), "pending");
  EXPECT_EQ(peer_column(studio, "peer_base_url", kPeerId), "https://x:1");
}

TEST(ComeAboard, SeatRefusesUnsafeValuesAndClosedRows) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto seat = [&](const std::string& id, const std::string& url) {
    return post(client, "/come-aboard/seat",
                {{"studio_id", id}, {"outbound_token", "out"}, {"peer_base_url", url}},
                StudioProcess::token_header());
  };
  // The body also lacks two fields, but the answer is 401: the token is checked before the body.
  EXPECT_EQ(post(client, "/come-aboard/seat", {{"studio_id", kPeerId}}).status, 401);
  EXPECT_EQ(seat("x", "http://a:1").text, R"({"error":"studio_id must be a valid UUID"})");
  EXPECT_EQ(seat(studio_id(studio), "http://a:1").status, 400);
  EXPECT_EQ(seat(kPeerId, "file:///etc/passwd").status, 400);
  // An active row without a node_kind counts as a phone's, so seating a studio on that id must
  // give 409 and leave the row's kind alone.
  exec_on(studio, "INSERT INTO peers (device_id, status) VALUES (?, 'active')", kPhoneId);
  EXPECT_EQ(seat(kPhoneId, "http://a:1").status, 409);
  EXPECT_EQ(peer_column(studio, "node_kind", kPhoneId), "");
  // Revoked and denied are decisions already made about the peer; seating must not reopen such a
  // row, even with the owner's token.
  for (const char* closed : {"revoked", "denied"}) {
    // OR REPLACE because the second turn of the loop meets the row left by the first. The status
    // is joined into the text since exec_on binds only the id.
    exec_on(studio,
            std::string("INSERT OR REPLACE INTO peers (device_id, status, node_kind) VALUES (?, '") +
                closed + "', 'studio')",
            kPeerId);
    EXPECT_EQ(seat(kPeerId, "http://a:1").status, 409) << closed;
    EXPECT_EQ(peer_column(studio, "status", kPeerId), closed);
  }
  // An id with no row yet. The same call with the same URL succeeds, so the refusals above come
  // from the ids, URLs and rows and not from the route.
  const std::string fresh = "9c4f3d85-a031-4e9d-8f41-5c6d7e8f90a1";
  Answer seated = seat(fresh, "http://a:1");
  EXPECT_EQ(seated.status, 200);
  EXPECT_EQ(seated.body["status"], "seated");
}

// A peer studio that answers POST /come-aboard from a fixed reply.
class FakePeer {
 public:
  // The port is chosen before the server starts, so url() is fixed for the object's life. The
  // handler captures `this` and runs on the server's threads, so the object has to stay in place
  // while it listens.
  FakePeer(int status, std::string body, std::string type)
      : port_(free_port()), status_(status), body_(std::move(body)), type_(std::move(type)) {
    server_.Post("/come-aboard", [this](const httplib::Request& request, httplib::Response& res) {
      last_body_ = request.body;
      res.status = status_;
      res.set_content(body_, type_);
    });
    // listen() blocks until the server is stopped, so it gets its own thread. The loop after it
    // waits until the server is running; otherwise the first request could meet a closed port.
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() must come first, because it makes listen() return and join() would otherwise wait
  // forever. The join is needed too: destroying a thread that is still joinable ends the program.
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Written by the handler before it replies, so the test reads it only after the studio's answer
  // has come back.
  std::string last_body_;

 private:
  uint16_t port_;
  int status_;
  std::string body_;
  std::string type_;
  httplib::Server server_;
  std::thread thread_;
};

TEST(ComeAboard, InitiatorReportsWhatThePeerAnswered) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto initiate = [&](const std::string& url) {
    return post(client, "/come-aboard/initiate", {{"peer_base_url", url}},
                StudioProcess::token_header());
  };
  EXPECT_EQ(initiate("HTTPS://x").text,
            R"({"error":"peer_base_url must be an absolute http(s) URL"})");
  EXPECT_EQ(initiate("ftp://x").status, 400);
  EXPECT_EQ(post(client, "/come-aboard/initiate", {{"peer_base_url", "http://x"}}).status, 401);

  // The first three fields are what the fake peer replies; the last two are what the studio should
  // then tell its own owner.
  struct Case {
    int status;
    std::string body;
    std::string type;
    int expect_status;
    std::string expect;
  };
  // A 202 without a usable token gives 503, whether the token is missing or, like 7, not a string.
  // Other statuses give 502 with the peer's JSON passed on as "detail", or {} if the body was not
  // JSON. The last body has 2u << 20, or 2,097,152, bytes of padding, twice the cap, and is
  // reported like an unreachable peer.
  const std::vector<Case> cases = {
      {202, R"({"status":"pending"})", "application/json", 503,
       R"({"error":"peer omitted pending_token"})"},
      {202, R"({"pending_token":7})", "application/json", 503,
       R"({"error":"peer omitted pending_token"})"},
      {409, R"({"error":"device id belongs to a paired phone"})", "application/json", 502,
       R"({"error":"peer returned 409","detail":{"error":"device id belongs to a paired phone"}})"},
      {500, "<html>oops</html>", "text/html", 502, R"({"error":"peer returned 500","detail":{}})"},
      // An answer over the 1 MiB cap is not read, however good its token.
      {202,
       R"({"pending_token":")" + std::string(64, 'a') + R"(","pad":")" +
           std::string(2u << 20, 'x') + "\"}",
       "application/json", 503, R"({"error":"could not reach the peer studio"})"},
  };
  for (const Case& c : cases) {
    FakePeer peer(c.status, c.body, c.type);
    Answer answer = initiate(peer.url());
    EXPECT_EQ(answer.status, c.expect_status) << c.body;
    EXPECT_EQ(answer.text, c.expect) << c.body;
    auto sent = utils::json::parse(peer.last_body_);
    ASSERT_TRUE(sent.has_value());
    std::vector<std::string> keys;
    for (const auto& item : sent->items()) keys.push_back(item.key());
    // Pins the names and order of the fields sent. The requests the other tests write by hand
    // leave out device_label and are still accepted, so the responder does not insist on it.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "device_id", "device_label",
                                              "base_url"}));
    // The studio has to send its own address, which the peer stores so that it can call back
    // later.
    EXPECT_EQ((*sent)["base_url"], base_url(studio));
  }
  // With mDNS off nothing is ever discovered; the list still needs the token.
  EXPECT_EQ(answer_of(client.Get("/come-aboard/discovered", StudioProcess::token_header())).text,
            R"({"studios":[]})");
  EXPECT_EQ(answer_of(client.Get("/come-aboard/discovered")).status, 401);

  // Nothing listens on this port, so the connection itself fails, and the owner sees the same
  // error as for the oversized answer.
  uint16_t closed = free_port();
  EXPECT_EQ(initiate("http://127.0.0.1:" + std::to_string(closed)).text,
            R"({"error":"could not reach the peer studio"})");
}

}  // namespace
}  // namespace voruduv_studio::testing
