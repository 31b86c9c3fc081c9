/*
 * Sends rebuild and upgrade requests to a running studio and checks the answers, the queued jobs
 * and the ledger. A test seeds entries with chosen tiers, posts through a helper, then reads the
 * database for the effect. Rebuild starts from the tier the request names or else from the entry's
 * pin, while upgrade goes for the first tier that is missing. Jobs pile up within a test, so the
 * order of its cases matters.
 */
#include <string>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00+00:00";
constexpr const char* kApproval = R"({"state":"confirmed","at":"t","source_event":"e"})";

class RebuildTest : public EntriesApiTest {
 protected:
  // T1 to T4 present, T2 to T4 approved.
  db::models::NewEntry refined() {
    auto e = entry(kStardate);
    e.tiers_json =
        std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true},)") +
        R"("t2_punctuated":{"present":true,"approval":)" + kApproval + "}," +
        R"("t3_structured":{"present":true,"approval":)" + kApproval + "}," +
        R"("t4_tagged":{"present":true,"approval":)" + kApproval + "}}";
    seed(e);
    return e;
  }
  // Joins status and body so that one comparison covers both. Without a reply it records a failure
  // and returns an empty string, which matches no expected answer.
  std::string rebuild(const std::string& id, const std::string& body) {
    auto reply = post("/entries/" + id + "/rebuild", body);
    EXPECT_TRUE(reply);
    return reply ? std::to_string(reply->status) + " " + reply->body : "";
  }
  std::string upgrade(const std::string& id, const std::string& body) {
    auto reply = post("/entries/" + id + "/upgrade", body);
    EXPECT_TRUE(reply);
    return reply ? std::to_string(reply->status) + " " + reply->body : "";
  }
  Json tiers_of(const std::string& id) {
    return utils::json::parse(scalar("SELECT tiers_json FROM entries WHERE id = ?", id))
        .value_or(Json());
  }
};

TEST_F(RebuildTest, AfterAHandOnT2QueuesCleanT3AndResetsTheApprovalAbove) {
  auto e = refined();
  for (const char* body : {"first", "second"}) {
    auto hand = patch("/entries/" + e.id + "/hand",
                      std::string(R"({"tier":"t2_punctuated","corrected_body":")") + body + "\"}");
    ASSERT_TRUE(hand);
    ASSERT_EQ(hand->status, 200) << hand->body;
  }
  // Taken before the rebuild, which appends events of its own; back() would then name one of
  // those. The new events must cite the second hand, not the first.
  const std::string hand_id = ledger_of(e).back().id;

  EXPECT_EQ(rebuild(e.id, "{}"),
            R"(200 {"status":"queued","from_tier":"t2_punctuated","stages":["clean_t3"]})");
  Json tiers = tiers_of(e.id);
  // Just the tier that the queued stage writes loses its approval. t4_tagged keeps its own, since
  // no clean_t4 was queued.
  EXPECT_TRUE(tiers["t2_punctuated"].contains("approval"));
  EXPECT_FALSE(tiers["t3_structured"].contains("approval"));
  EXPECT_TRUE(tiers["t4_tagged"].contains("approval"));
  EXPECT_EQ(scalar("SELECT group_concat(stage) FROM jobs WHERE entry_id = ?", e.id), "clean_t3");

  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 4u);
  const char* tiers_above[] = {"t3_structured", "t4_tagged"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(tiers_above[i]);
    // The two hands are events 0 and 1, so the rebuild's events are 2 for t3_structured and 3 for
    // t4_tagged: both tiers above get one although a single stage was queued.
    const auto& event = events[2 + i];
    EXPECT_EQ(event.verb, "reprocessed");
    EXPECT_EQ(event.actor, "studio");
    EXPECT_EQ(event.tier, tiers_above[i]);
    EXPECT_EQ(
        utils::json::dump(*event.data),
        R"({"trigger":"hand_laid","from_tier":"t2_punctuated","source_event":")" + hand_id + "\"}");
  }
}

TEST_F(RebuildTest, RefusesWhatItCannotRebuild) {
  auto e = refined();
  auto pinned = refined();
  // The pin points at T1 while the hand lies on T3, so a bare rebuild fails and the last request,
  // which names t3_structured, succeeds.
  exec("UPDATE entries SET body_tier_pin = 't1_pellan' WHERE id = ?", pinned.id);
  write_entry_file(pinned, "t3-pellan.md", "hand");
  auto struck = refined();
  exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, 't')", struck.id);
  // A from_tier of 7 is handled like an absent one, but an empty string counts as a tier name and
  // is refused as such. The x delimiter is needed where the error text holds a bracket followed by
  // a quote, which would end a plain raw string.
  struct Case {
    std::string id;
    const char* body;
    std::string expected;
  } cases[] = {
      {e.id, "{}", R"x(422 {"error":"no pellan hand to rebuild from (no body_tier_pin set)"})x"},
      {e.id, R"({"from_tier":7})",
       R"x(422 {"error":"no pellan hand to rebuild from (no body_tier_pin set)"})x"},
      {e.id, R"({"from_tier":"t4_tagged"})",
       R"(422 {"error":"cannot rebuild from tier: t4_tagged; nothing above it"})"},
      {e.id, R"({"from_tier":""})",
       R"(422 {"error":"cannot rebuild from tier: ; nothing above it"})"},
      // A tier text is the owner's, never a status: "struck" and "not found" stay 422.
      {e.id, R"({"from_tier":"struck"})",
       R"(422 {"error":"cannot rebuild from tier: struck; nothing above it"})"},
      {e.id, R"({"from_tier":"not found"})",
       R"(422 {"error":"cannot rebuild from tier: not found; nothing above it"})"},
      {pinned.id, "{}",
       R"(422 {"error":"no pellan hand on t1_transcript; lay a hand before rebuilding"})"},
      {struck.id, "{}", R"(410 {"error":"entry is struck"})"},
      {utils::new_uuid_v4(), "{}", R"(404 {"error":"entry not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(rebuild(c.id, c.body), c.expected);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");

  // The request's tier wins over the pin.
  EXPECT_EQ(rebuild(pinned.id, R"({"from_tier":"t3_structured"})"),
            R"(200 {"status":"queued","from_tier":"t3_structured","stages":["clean_t4"]})");
}

TEST_F(RebuildTest, UpgradeQueuesTheFirstMissingStage) {
  auto t1_only = entry(kStardate);
  seed(t1_only);
  auto t2 = entry(kStardate, /*t2=*/true);
  seed(t2);
  auto full = entry(kStardate, true, true);
  seed(full);
  auto nothing = entry(kStardate);
  // Unreadable tiers count as no T1, and that is reported before the target is judged: even t9
  // gets the transcript message.
  nothing.tiers_json = "not json";
  seed(nothing);
  // The cases share one queue. Asking twice for t1_only queues clean_t2 twice, as a waiting job
  // does not block another.
  struct Case {
    std::string id;
    const char* body;
    const char* expected;
  } cases[] = {
      {t1_only.id, "{}", R"(200 {"status":"queued","stages":["clean_t2"]})"},
      {t2.id, "{}", R"(200 {"status":"queued","stages":["clean_t3"]})"},
      {t2.id, R"({"target_tier":"t2"})", R"(200 {"status":"already_present"})"},
      {t1_only.id, R"({"target_tier":"t2"})", R"(200 {"status":"queued","stages":["clean_t2"]})"},
      {full.id, R"({"target_tier":"t3"})", R"(200 {"status":"already_present"})"},
      {full.id, R"({"target_tier":"T2"})", R"(422 {"error":"unknown target_tier: T2"})"},
      {nothing.id, R"({"target_tier":"t9"})",
       R"(200 {"status":"error","message":"T1 transcript required before upgrade"})"},
      {"no-such-id", "{}", R"(404 {"error":"entry not found"})"},
      // Bodies of another shape queue nothing.
      {t1_only.id, "null", R"(422 {"error":"the body must be an object"})"},
      {t1_only.id, R"(["t3"])", R"(422 {"error":"the body must be an object"})"},
      {t1_only.id, R"({"target_tier":3})", R"(422 {"error":"target_tier must be a string"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(upgrade(c.id, c.body), c.expected);
  }
  // The inner query sorts by job id because group_concat promises no order. The stages come from
  // the first, second and fourth cases.
  EXPECT_EQ(scalar("SELECT group_concat(stage, ',') FROM (SELECT stage FROM jobs ORDER BY id)"),
            "clean_t2,clean_t3,clean_t2");
}

TEST_F(RebuildTest, UpgradeAnswersADatabaseFailureWith500) {
  auto e = entry(kStardate);
  seed(e);
  without_entries_table();
  EXPECT_EQ(upgrade(e.id, "{}"), R"(500 {"error":"internal server error"})");
  EXPECT_TRUE(studio.wait_for_log("upgrade: ")) << studio.out();
}

}  // namespace
}  // namespace voruduv_studio::testing
