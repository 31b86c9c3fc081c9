#include <deque>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "handlers/come_aboard/initiate.h"
#include "store/peers.h"
#include "support/captured_log.h"
#include "support/test_db.h"

namespace voruduv_studio::handlers::come_aboard {
namespace {

utils::http::Response reply(long status, std::string body) {
  utils::http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

using testing::CapturedLog;
using testing::TestDb;

constexpr const char* kOwnId = "6f1c0a52-7d0e-4b6a-9c1e-2f3a4b5c6d7e";
constexpr const char* kPeerId = "7a2d1b63-8e1f-4c7b-8d2f-3a4b5c6d7e8f";
const std::string kPending(64, 'e');

// A peer that answers from a script, on a clock that only moves when the task sleeps.
struct ScriptedPeer {
  std::deque<utils::http::Response> answers;
  utils::http::Response otherwise = reply(202, R"({"status":"pending","poll_after_s":2})");
  std::vector<std::string> urls;
  std::chrono::steady_clock::time_point clock{};

  PollEnv env() {
    PollEnv e;
    e.now = [this] { return clock; };
    e.sleep = [this](std::chrono::seconds d) { clock += d; };
    e.get = [this](const std::string& url)
        -> std::expected<utils::http::Response, utils::http::Failure> {
      urls.push_back(url);
      if (answers.empty()) return otherwise;
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
    return e;
  }
};

const std::string kGranted = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string grant(const std::string& id, const std::string& base_url,
                  const std::string& token = kGranted) {
  return R"({"schema_version":1,"status":"granted","studio_id":")" + id +
         R"(","studio_label":"Left","studio_callsign":"x","upload_token":")" + token +
         R"(","peer_base_url":")" + base_url + "\"}";
}

class PollTaskTest : public ::testing::Test {
 protected:
  PollTask task(std::string token = kPending) {
    return PollTask{"http://user:secret@127.0.0.1:9", std::move(token), db_.pool(),
                    std::chrono::seconds(2), kOwnId};
  }
  std::string rows() { return db_.scalar("SELECT count(*) FROM peers"); }

  TestDb db_;
  ScriptedPeer peer_;
  CapturedLog log_;
};

TEST_F(PollTaskTest, GrantSeatsThePeerAtTheBaseUrlOfTheGrant) {
  peer_.answers.push_back(reply(202, "{}"));
  peer_.answers.push_back(reply(200, grant(kPeerId, "http://10.0.0.5:8723")));
  run_poll_task(task(), peer_.env());
  ASSERT_EQ(peer_.urls.size(), 2u);
  EXPECT_EQ(peer_.urls[0], "http://user:secret@127.0.0.1:9/come-aboard/pending/" + kPending);
  auto row = store::peers::get_by_device_id(db_.db(), kPeerId);
  ASSERT_TRUE(row && *row) << log_.text();
  EXPECT_EQ((*row)->outbound_token, kGranted);
  EXPECT_EQ((*row)->peer_base_url, "http://10.0.0.5:8723");
  EXPECT_EQ((*row)->device_label, "Left");
  EXPECT_NE(log_.text().find("come-aboard: outbound direction seated from web initiate"),
            std::string::npos);
  EXPECT_EQ(log_.text().find("secret"), std::string::npos);
}

TEST_F(PollTaskTest, DeadlineEndsThePollAfterThreeHundredSeconds) {
  run_poll_task(task(), peer_.env());
  // Polls at 2, 4, … 300 and one more after the deadline test at 300.
  EXPECT_EQ(peer_.urls.size(), 151u);
  EXPECT_LE(peer_.clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(302));
  EXPECT_NE(log_.text().find("come-aboard poll timed out before grant peer=http://127.0.0.1:9"),
            std::string::npos)
      << log_.text();
}

TEST_F(PollTaskTest, EndingAnswersAndUnusableGrantsSeatNothing) {
  db_.exec("INSERT INTO peers (device_id, status, upload_token) VALUES (?, 'active', 't')",
           std::string("8b3e2c74-9f20-4d8c-9e30-4b5c6d7e8f90"));
  // Studios the owner revoked or refused; a grant from them seats nothing.
  const std::string revoked = "9c4f3d85-a031-4e9d-8f41-5c6d7e8f90a1";
  const std::string denied = "ad504e96-b142-4fae-9052-6d7e8f90a1b2";
  db_.exec("INSERT INTO peers (device_id, status, node_kind) VALUES (?, 'revoked', 'studio')",
           revoked);
  db_.exec("INSERT INTO peers (device_id, status, node_kind) VALUES (?, 'denied', 'studio')",
           denied);
  struct Case {
    utils::http::Response answer;
    std::string log;
  };
  const std::vector<Case> cases = {
      {reply(404, R"({"error":"unknown pending_token"})"), "unexpected come-aboard poll status"},
      {reply(410, "gone"), "status=410"},
      {reply(403, R"({"status":"refused"})"), "peer operator refused come-aboard"},
      {reply(200, R"({"studio_id":1})"), "granted come-aboard body missing fields"},
      {reply(200, grant(kOwnId, "http://10.0.0.5:1")), "unusable studio id"},
      {reply(200, grant("not-a-uuid", "http://10.0.0.5:1")), "unusable studio id"},
      {reply(200, grant("8b3e2c74-9f20-4d8c-9e30-4b5c6d7e8f90", "http://10.0.0.5:1")),
       "names a paired phone"},
      {reply(200, grant(kPeerId, "file:///etc/passwd")), "not http(s)"},
      {reply(200, grant(kPeerId, "http://10.0.0.5:1", "tok")), "not 64 lowercase hex"},
      {reply(200, grant(kPeerId, "http://10.0.0.5:1", std::string(64, 'A'))),
       "not 64 lowercase hex"},
      {reply(200, grant(kPeerId, "http://10.0.0.5:1", kGranted + "0")), "not 64 lowercase hex"},
      {reply(200, grant(revoked, "http://10.0.0.5:1")), "names a closed studio row"},
      {reply(200, grant(denied, "http://10.0.0.5:1")), "names a closed studio row"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    peer.answers.push_back(c.answer);
    CapturedLog log;
    run_poll_task(task(), peer.env());
    EXPECT_EQ(peer.urls.size(), 1u) << c.log;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(rows(), "3") << c.log;
  }
  EXPECT_EQ(db_.scalar("SELECT status || COALESCE(outbound_token, '') FROM peers WHERE "
                       "device_id = ?",
                       revoked),
            "revoked");
  EXPECT_EQ(db_.scalar("SELECT status || COALESCE(outbound_token, '') FROM peers WHERE "
                       "device_id = ?",
                       denied),
            "denied");
  ScriptedPeer never;
  run_poll_task(task("../../settings"), never.env());
  EXPECT_TRUE(never.urls.empty());
}

TEST(ComeAboardUrls, UserinfoIsStrippedAndOnlyHttpCounts) {
  EXPECT_EQ(strip_userinfo("http://a:b@host:1/x@y"), "http://host:1/x@y");
  EXPECT_EQ(strip_userinfo("https://host/p"), "https://host/p");
  struct Case {
    const char* url;
    bool http;
  };
  for (const Case& c : {Case{"http://x", true},
                        Case{"https://x", true},
                        Case{"http://192.168.1.5:8723", true},
                        Case{"http://[::1]:8723/", true},
                        Case{"http://u:p@host", true},
                        // No host to call.
                        Case{"http://", false},
                        Case{"https://", false},
                        Case{"http:///reconcile", false},
                        Case{"http://:8723", false},
                        Case{"http://user@", false},
                        Case{"http://?q", false},
                        Case{"http://[]:80", false},
                        Case{"HTTPS://x", false},
                        Case{"ftp://x", false},
                        Case{"x", false}}) {
    EXPECT_EQ(is_http_url(c.url), c.http) << c.url;
  }
}

}  // namespace
}  // namespace voruduv_studio::handlers::come_aboard
