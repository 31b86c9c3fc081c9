/*
 * Covers the owner's answers to suggestions: accepting, setting and dismissing tags, deciding on
 * enrichment items, and queueing the pass named action_items. Tests put suggestions straight into
 * the entries table, send the request, then compare the reply, the stored JSON, the listing and
 * the ledger event. A tag lives both in the entry's tag_json and in entry_tag, so the tests look
 * at the two together. Refused requests must leave the stored data and the ledger as they were.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "utils/json.h"
#include "utils/time.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00+00:00";

// Keeps the object's own iteration order. The test expects uuid, tag_state, accepted_at, which is
// not alphabetical, so the order in which the reply was written is checked as well.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

class TagTest : public EntriesApiTest {
 protected:
  httplib::Result tag(const std::string& id, const std::string& body) {
    return patch("/entries/" + id + "/tag", body);
  }
  // For requests that must succeed. Without a reply it returns a null value after recording the
  // failure, so the caller's comparisons fail instead of reading a reply that is not there.
  Json tag_ok(const std::string& id, const std::string& body) {
    auto reply = tag(id, body);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return body_of(reply);
  }
  std::string tag_json(const std::string& id) {
    // An SQL NULL comes back as the text NULL, which keeps a column that was never written apart
    // from one holding an empty string.
    return scalar("SELECT COALESCE(tag_json, 'NULL') FROM entries WHERE id = ?", id);
  }
  std::vector<std::string> listed_under(const std::string& value) {
    std::vector<std::string> ids;
    // The value goes into the query string unescaped, so callers must pass plain words.
    const Json page = body_of(get("/entries?tag=" + value));
    for (const auto& summary : page["entries"]) {
      ids.push_back(summary["uuid"].get<std::string>());
    }
    return ids;
  }
};

TEST_F(TagTest, AcceptRecordsTheSuggestionAndListsTheEntryUnderIt) {
  auto e = entry(kStardate);
  seed(e);
  // The suggestion is written after seeding, directly in the column that the accept action reads.
  // Its extra key, model, must survive the accept in tag_json but stay out of the event.
  exec("UPDATE entries SET tag_json = ? WHERE id = ?",
       R"({"suggested_destination":"garden","confidence":1,"model":"m"})", e.id);
  // A second, untagged entry gives the listing something to leave out; otherwise an unfiltered
  // list would pass too.
  seed(entry("2026-06-05T10:00:00+00:00"));

  Json reply = tag_ok(e.id, R"({"action":"accept"})");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"uuid", "tag_state", "accepted_at"}));
  EXPECT_EQ(reply["uuid"], e.id);
  EXPECT_EQ(reply["tag_state"], "accepted");
  ASSERT_TRUE(reply["accepted_at"].is_string());
  EXPECT_TRUE(utils::time::parse_rfc3339(reply["accepted_at"].get<std::string>()).has_value());
  EXPECT_EQ(
      tag_json(e.id),
      R"({"suggested_destination":"garden","confidence":1,"model":"m","tag_state":"accepted"})");

  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  // The confidence stored as 1 appears in the event as 1.0, while tag_json keeps the original 1.
  // The comparisons are of text, so this difference counts.
  EXPECT_EQ(events[0].verb, "tag_accepted");
  EXPECT_EQ(events[0].actor, "pellan");
  EXPECT_EQ(
      utils::json::dump(*events[0].data),
      R"({"tag_value":"garden","suggested_destination":"garden","confidence":1.0,"mode":"accept"})");

  EXPECT_EQ(listed_under("garden"), std::vector<std::string>{e.id});
  const Json summary = body_of(get("/entries?tag=garden"))["entries"][0];
  EXPECT_EQ(utils::json::dump(summary["tags"]),
            R"([{"value":"garden","state":"accepted","source":"pellan"}])");
  // The tag row takes its time from the event, not from a second reading of the clock.
  EXPECT_EQ(scalar("SELECT ts FROM entry_tag WHERE entry_id = ?", e.id), events[0].ts);

  // Dismissing its only tag takes the entry off the tag and back to untagged: no acceptance
  // time is left to call it tagged.
  reply = tag_ok(e.id, R"({"action":"dismiss"})");
  EXPECT_EQ(reply["tag_state"], "dismissed");
  EXPECT_TRUE(reply["accepted_at"].is_null());
  EXPECT_EQ(scalar("SELECT COALESCE(tag_accepted_at, 'NULL') FROM entries WHERE id = ?", e.id), "NULL");
  EXPECT_EQ(body_of(get("/entries/" + e.id))["compass_state"], "untagged");
  EXPECT_TRUE(listed_under("garden").empty());
  events = ledger_of(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].verb, "tag_dismissed");
  EXPECT_EQ(utils::json::dump(*events[1].data),
            R"({"tag_value":"garden","suggested_destination":"garden"})");
}

TEST_F(TagTest, SetNamesTheDestinationByEitherKey) {
  auto e = entry(kStardate);
  seed(e);
  // Here destination stands in for tag_value. The facet ends up with the tag in the tag table and
  // in the event, but not in tag_json.
  Json reply = tag_ok(e.id, R"({"action":"set","destination":"kitchen","facet":"room"})");
  EXPECT_EQ(reply["tag_state"], "manually_tagged");
  EXPECT_EQ(tag_json(e.id), R"({"tag_state":"manually_tagged","suggested_destination":"kitchen"})");
  EXPECT_EQ(listed_under("kitchen"), std::vector<std::string>{e.id});
  EXPECT_EQ(scalar("SELECT facet FROM tag WHERE value = 'kitchen'"), "room");

  // Being present is what decides: an empty tag_value still wins over a destination that has text,
  // and the empty value is stored.
  tag_ok(e.id, R"({"action":"set","tag_value":"","destination":"ignored"})");
  EXPECT_EQ(tag_json(e.id), R"({"tag_state":"manually_tagged","suggested_destination":""})");

  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      utils::json::dump(*events[0].data),
      R"({"tag_value":"kitchen","suggested_destination":"kitchen","facet":"room","mode":"set"})");
  EXPECT_EQ(utils::json::dump(*events[1].data),
            R"({"tag_value":"","suggested_destination":"","mode":"set"})");

  // A dismiss with nothing to name records the empty object.
  auto bare = entry("2026-06-06T09:00:00+00:00");
  seed(bare);
  tag_ok(bare.id, R"({"action":"dismiss"})");
  EXPECT_EQ(tag_json(bare.id), R"({"tag_state":"dismissed"})");
  EXPECT_EQ(utils::json::dump(*ledger_of(bare).at(0).data), "{}");
}

// Two tags set by hand, the newer removed: the entry keeps the older one, its stamp and its
// state, as a merge of the ledger gives them.
TEST_F(TagTest, RemovingOneOfTwoTagsLeavesTheOther) {
  auto e = entry(kStardate);
  seed(e);
  // The time of the older tag is kept for later, since dismissing the newer one must bring exactly
  // this stamp back.
  const std::string first = tag_ok(e.id, R"({"action":"set","tag_value":"boat"})")["accepted_at"];
  tag_ok(e.id, R"({"action":"set","tag_value":"garden"})");
  Json reply = tag_ok(e.id, R"({"action":"dismiss","tag_value":"garden"})");
  EXPECT_EQ(reply["tag_state"], "manually_tagged");
  EXPECT_EQ(reply["accepted_at"], first);
  // Key order counts in this text comparison. After the removal suggested_destination comes before
  // tag_state, the reverse of what a set on an entry without a suggestion writes.
  EXPECT_EQ(tag_json(e.id), R"({"suggested_destination":"boat","tag_state":"manually_tagged"})");
  const Json detail = body_of(get("/entries/" + e.id));
  EXPECT_EQ(detail["compass_state"], "tagged");
  // With boat gone no tag is left, so the state falls from tagged to untagged.
  tag_ok(e.id, R"({"action":"dismiss","tag_value":"boat"})");
  EXPECT_EQ(body_of(get("/entries/" + e.id))["compass_state"], "untagged");
}

TEST_F(TagTest, StruckEntryTakesTheAnswerButListsUnderNoTag) {
  auto e = entry(kStardate);
  seed(e);
  exec("UPDATE entries SET tag_json = ? WHERE id = ?", R"({"suggested_destination":"garden"})",
       e.id);
  // The strike goes through the API, not the table, so it writes its own ledger event and the tag
  // events start at index 1.
  auto struck = del("/entries/" + e.id);
  ASSERT_TRUE(struck);
  ASSERT_EQ(struck->status, 204);

  for (const char* body : {R"({"action":"accept"})", R"({"action":"set","tag_value":"shed"})"}) {
    SCOPED_TRACE(body);
    tag_ok(e.id, body);
  }
  // The column follows the last answer, shed, even though the entry is struck. The rows and
  // listings checked next are what a struck entry must stay out of.
  EXPECT_EQ(tag_json(e.id), R"({"suggested_destination":"shed","tag_state":"manually_tagged"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entry_tag WHERE entry_id = ?", e.id), "0");
  EXPECT_TRUE(listed_under("garden").empty());
  EXPECT_TRUE(listed_under("shed").empty());
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].verb, "struck");
  EXPECT_EQ(events[1].verb, "tag_accepted");
  // A set by hand uses the same verb as an accept; in the event data the two are told apart by
  // mode.
  EXPECT_EQ(events[2].verb, "tag_accepted");
}

TEST_F(TagTest, RefusalsComeAfterTheLookupAndChangeNothing) {
  auto e = entry(kStardate);
  seed(e);
  // A tag_value of 3 is treated as missing, and a body that is an array reads as an empty action.
  // Actions are case-sensitive. The unknown uuid carries an unknown action too and gets 404, which
  // shows that the entry is looked up first.
  struct Case {
    std::string id;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {e.id, R"({"action":"set"})", 422, "tag_value (or destination) required for action=set"},
      {e.id, R"({"action":"set","tag_value":3})", 422,
       "tag_value (or destination) required for action=set"},
      {e.id, R"({"action":"Accept"})", 422, "unknown action: Accept"},
      {e.id, "[1]", 422, "unknown action: "},
      {utils::new_uuid_v4(), R"({"action":"nope"})", 404, "entry not found"},
      {"not-a-uuid", R"({"action":"accept"})", 404, "entry not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(tag(c.id, c.body), c.status, c.error);
  }
  EXPECT_EQ(tag_json(e.id), "NULL");
  EXPECT_TRUE(ledger_of(e).empty());
}

class EnrichmentTest : public EntriesApiTest {
 protected:
  // Two proposed items, one with a source and an excerpt and one without. A decision on a1 has to
  // keep its additional fields and leave a2 untouched.
  static constexpr const char* kItems =
      R"({"action_items":{"items":[{"id":"a1","text":"call","source":"t2","source_excerpt":"x",)"
      R"("state":"proposed"},{"id":"a2","text":"write","state":"proposed"}]}})";
  httplib::Result decide(const std::string& id, const std::string& body) {
    return patch("/entries/" + id + "/enrichment", body);
  }
};

TEST_F(EnrichmentTest, DecisionWritesTheItemWithItsEvent) {
  auto e = entry(kStardate);
  seed(e);
  exec("UPDATE entries SET enrichments_json = ? WHERE id = ?", kItems, e.id);
  auto reply = decide(e.id, R"({"kind":"action_items","item_id":"a1","action":"accept"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"uuid":")" + e.id +
                             R"(","kind":"action_items","item_id":"a1","state":"accepted"})");
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].verb, "enrichment_accepted");
  // The event does not repeat the new state; its verb carries that. The item in turn points back
  // to the event through source_event, so the two can be matched.
  EXPECT_EQ(utils::json::dump(*events[0].data), R"({"kind":"action_items","item_id":"a1"})");
  EXPECT_EQ(
      scalar("SELECT enrichments_json FROM entries WHERE id = ?", e.id),
      R"({"action_items":{"items":[{"id":"a1","text":"call","source":"t2","source_excerpt":"x",)"
      R"("state":"accepted","source_event":")" +
          events[0].id + R"("},{"id":"a2","text":"write","state":"proposed"}]}})");

  // An accepted item can still move on to completed, with a further event of its own.
  reply = decide(e.id, R"({"kind":"action_items","item_id":"a1","action":"complete"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(body_of(reply)["state"], "completed");
  EXPECT_EQ(ledger_of(e).back().verb, "enrichment_completed");
}

// A decision the entry cannot take leaves no event claiming it did.
TEST_F(EnrichmentTest, RefusedDecisionsAppendNothing) {
  auto e = entry(kStardate);
  seed(e);
  exec("UPDATE entries SET enrichments_json = ? WHERE id = ?", kItems, e.id);
  auto bare = entry("2026-06-06T09:00:00+00:00");
  seed(bare);
  // A snapshot from before the refusals, compared as text at the end so that even a rewrite with
  // the same meaning but another layout would show.
  const std::string before = scalar("SELECT enrichments_json FROM entries WHERE id = ?", e.id);
  // The case with the action reject also lacks a kind, yet the action is what gets reported: it is
  // checked before kind and item_id. An entry without enrichments answers like one that lacks the
  // kind asked for.
  struct Case {
    std::string id;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {e.id, R"({"kind":"action_items","item_id":"zz","action":"deny"})", 404,
       "item zz not found in enrichment kind action_items"},
      {e.id, R"({"kind":"other","item_id":"a1","action":"deny"})", 404,
       "enrichment kind other has no items"},
      {bare.id, R"({"kind":"action_items","item_id":"a1","action":"deny"})", 404,
       "enrichment kind action_items has no items"},
      {e.id, R"({"kind":"action_items","action":"deny"})", 422, "kind and item_id are required"},
      {e.id, R"({"item_id":"a1","action":"reject"})", 422, "unknown action: reject"},
      {utils::new_uuid_v4(), R"({"kind":"action_items","item_id":"a1","action":"deny"})", 404,
       "entry not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expect_error(decide(c.id, c.body), c.status, c.error);
  }
  EXPECT_TRUE(ledger_of(e).empty());
  EXPECT_TRUE(ledger_of(bare).empty());
  EXPECT_EQ(scalar("SELECT enrichments_json FROM entries WHERE id = ?", e.id), before);
}

TEST_F(EnrichmentTest, PassQueuesOneJobPerRequestOnceT1IsThere) {
  auto e = entry(kStardate);
  seed(e);
  auto untranscribed = entry("2026-06-06T09:00:00+00:00");
  // The text "yes" is not the boolean true, so T1 counts as missing and the pass is refused.
  untranscribed.tiers_json = R"({"t0_audio":{"present":true},"t1_transcript":{"present":"yes"}})";
  seed(untranscribed);
  // Two equal requests must give two queued jobs; a waiting job does not absorb the second one.
  for (int i = 0; i < 2; ++i) {
    auto reply = post("/entries/" + e.id + "/pass", R"({"kind":"action_items"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"status":"queued","kind":"action_items"})");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE entry_id = ? AND stage = 'pass_action_items' "
                   "AND status = 'queued'",
                   e.id),
            "2");
  expect_error(post("/entries/" + untranscribed.id + "/pass", R"({"kind":"action_items"})"), 422,
               "T1 transcript required before a pass can run");
  expect_error(post("/entries/" + utils::new_uuid_v4() + "/pass", R"({"kind":"action_items"})"),
               404, "entry not found");
  // The kind is checked before the entry is looked up: this id is as unknown as the one above but
  // gets 422, not 404.
  expect_error(post("/entries/" + utils::new_uuid_v4() + "/pass", R"({"kind":"smell_test"})"), 422,
               "unknown or unsupported pass kind: smell_test");
  expect_error(post("/entries/x/pass", "{}"), 422, "unknown or unsupported pass kind: ");
  // Counts the jobs of both entries, so a refused request that queued something would show.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "2");
}

}  // namespace
}  // namespace voruduv_studio::testing
