/*
 * Checks the three read-only views under /passes through HTTP replies, with the stored rows
 * written directly to the database. A test first seeds entries whose enrichments hold action items
 * in chosen states, then issues GETs and compares the parsed or re-dumped JSON. Several
 * comparisons are on whole strings, so key order, empty strings and nulls are part of what is
 * pinned, not just the values. Seeding has to come before the request it serves, and the ids
 * returned by seeding are what the replies are matched against.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "blackbox/entries_fixture.h"
#include "utils/json.h"
#include "utils/time.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// Takes object literals already joined by commas and does no escaping, so the caller supplies
// valid separators; an empty argument gives an empty array.
std::string items_json(const std::string& items) {
  return R"({"action_items":{"items":[)" + items + "]}}";
}

// Keys come back in the object's own iteration order. The summary check expects kind before after,
// which alphabetical order would not give, so the comparison also pins insertion order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class PassViews : public EntriesApiTest {
 protected:
  // Stores the enrichments as raw text, which lets a test plant a value that is not JSON at all.
  // Returns the entry's id, the value the views report as entry_uuid.
  std::string seed_with(const std::string& stardate, const std::string& enrichments,
                        const std::string& tiers = "") {
    auto e = entry(stardate);
    // Empty means keep whatever tiers entry() filled in, not store an empty string.
    if (!tiers.empty()) e.tiers_json = tiers;
    seed(e);
    // The row must already exist, or this UPDATE would match nothing and the test would run
    // without its items.
    exec("UPDATE entries SET enrichments_json = ? WHERE id = ?", enrichments, e.id);
    return e.id;
  }

  // Compares the whole body, so an extra key beside error fails too. The ASSERT guards the
  // dereferences below it, but it leaves only this helper: the calling test carries on.
  static void expect_error(const httplib::Result& reply, int status, const std::string& message) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status) << reply->body;
    EXPECT_EQ(reply->body, utils::json::dump(Json::object({{"error", message}})));
  }
};

// A repeated parameter counts as missing, while an empty kind counts as given and falls through to
// the unsupported message. Kind is matched case-sensitively.
TEST_F(PassViews, SummaryAndPendingRefuseAMissingKindOrAfter) {
  expect_error(get("/passes/summary"), 422, "kind is required");
  expect_error(get("/passes/summary?kind=a&kind=b"), 422, "kind is required");
  expect_error(get("/passes/summary?kind=tags"), 422,
               "unsupported kind: tags; only action_items is wired");
  expect_error(get("/passes/summary?kind="), 422, "unsupported kind: ; only action_items is wired");
  expect_error(get("/passes/summary?kind=Action_Items"), 422,
               "unsupported kind: Action_Items; only action_items is wired");
  expect_error(get("/passes/pending"), 422, "after is required");
  expect_error(get("/passes/pending?after=a&after=b"), 422, "after is required");
}

TEST_F(PassViews, LogAndSummaryListDecidedItemsNewestFirstWithTheirBounds) {
  seed_with(
      "2026-06-01T10:00:00Z",
      items_json(R"({"id":"a1","text":"call the plumber","state":"accepted","source":"pass"},)"
                 R"({"id":"a2","text":"buy seeds","state":"denied","source":"pass",)"
                 R"("source_excerpt":"seeds"},)"
                 R"({"id":"a3","text":"still open","state":"proposed","source":"pass"})"));
  // The numeric id 7 comes back as an empty item_id, since only strings are carried over. The
  // completed item b2 shows up in neither view.
  std::string newer = seed_with(
      "2026-06-02T10:00:00Z",
      items_json(R"({"id":7,"text":"numbered","state":"accepted"},)"
                 R"({"id":"b2","text":"done","state":"completed"})"));
  // The newest row has unreadable enrichments: it must add no items and must not fail the request.
  seed_with("2026-06-03T10:00:00Z", "not json");

  const std::string before = "2026-07-01T00:00:00+00:00";
  auto reply = get("/passes/log?limit=1&before=" + before);
  Json log = body_of(reply);
  EXPECT_EQ(log["after"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(log["before"], before);
  // One item from the newer entry plus a1 and a2 from the older one; the proposed a3 and the
  // completed b2 are left out.
  ASSERT_EQ(log["items"].size(), 3u);  // every row of the page read, past the limit
  EXPECT_EQ(utils::json::dump(log["items"][0]),
            R"({"entry_uuid":")" + newer +
                R"(","stardate":"2026-06-02T10:00:00Z","item_id":"","kind":"action_items",)"
                R"("text":"numbered","state":"accepted","source":"","source_excerpt":null})");
  EXPECT_EQ(log["items"][1]["item_id"], "a1");
  EXPECT_EQ(log["items"][2]["state"], "denied");
  EXPECT_EQ(log["items"][2]["source_excerpt"], "seeds");
  EXPECT_TRUE(log["next_cursor"].is_null());
  EXPECT_EQ(keys_of(log), (std::vector<std::string>{"after", "before", "items", "next_cursor"}));

  // The lower bound falls two hours after the older entry's stardate, so a1 and a2 drop out and
  // one item remains. Unlike log items, these carry neither kind nor state.
  Json summary = body_of(get("/passes/summary?kind=action_items&after=2026-06-01T12:00:00Z"));
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"kind", "after", "before", "items", "next_cursor"}));
  EXPECT_EQ(summary["after"], "2026-06-01T12:00:00Z");
  ASSERT_EQ(summary["items"].size(), 1u);
  EXPECT_EQ(utils::json::dump(summary["items"][0]),
            R"({"entry_uuid":")" + newer +
                R"(","stardate":"2026-06-02T10:00:00Z","item_id":"","text":"numbered",)"
                R"("source":"","source_excerpt":null})");

  // The default upper bound is now, written with +00:00.
  std::string now_before = body_of(get("/passes/log"))["before"];
  EXPECT_TRUE(now_before.ends_with("+00:00")) << now_before;
  EXPECT_TRUE(utils::time::parse_rfc3339(now_before).has_value());
  // An empty upper bound or cursor leaves nothing below it.
  EXPECT_EQ(body_of(get("/passes/log?before="))["items"].size(), 0u);
  EXPECT_EQ(body_of(get("/passes/log?cursor="))["items"].size(), 0u);
  // A window whose start lies after its end is answered with an empty list, not an error.
  EXPECT_EQ(body_of(get("/passes/log?after=2026-06-05T00:00:00Z&before=2026-06-01T00:00:00Z"))
                ["items"]
                    .size(),
            0u);
}

// Six entries are seeded and three survive. Those dropped are the one flagged junk with a boolean,
// the one with only a denied item, and the struck one.
TEST_F(PassViews, PendingListsOnlyProposedItemsOfEntriesThatAreNotJunk) {
  const std::string proposed = R"({"id":"p1","text":"water the roses","state":"proposed",)"
                               R"("source":"pass","source_excerpt":"roses"})";
  std::string confirmed = seed_with(
      "2026-06-04T10:00:00Z", items_json(proposed + R"(,{"id":"p2","state":"accepted"})"),
      R"({"t1_transcript":{"present":true,"approval":{"state":"confirmed"}}})");
  seed_with("2026-06-03T10:00:00Z", items_json(proposed),
            R"({"t1_transcript":{"present":true,"junk_candidate":true}})");
  // The flag here is the string "true", not a boolean, so the entry still counts as not junk and
  // is listed.
  std::string junk_text = seed_with("2026-06-02T10:00:00Z", items_json(proposed),
                                    R"({"t1_transcript":{"junk_candidate":"true"}})");
  seed_with("2026-06-01T10:00:00Z", items_json(R"({"id":"d","state":"denied"})"));
  // Tiers that do not parse leave the entry listed, and the numeric text 5 is reported as an empty
  // string.
  std::string unparsed_tiers =
      seed_with("2026-05-31T10:00:00Z", items_json(R"({"id":"q","text":5,"state":"proposed"})"),
                "not json");
  std::string struck = seed_with("2026-05-30T10:00:00Z", items_json(proposed));
  exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, ?)", struck,
       "2026-06-10T00:00:00Z");

  // An empty after is accepted as no lower bound and echoed back as given; only leaving it out is
  // refused.
  Json reply = body_of(get("/passes/pending?after=&before=2026-07-01T00:00:00Z"));
  EXPECT_EQ(reply["after"], "");
  EXPECT_EQ(reply["before"], "2026-07-01T00:00:00Z");
  Json entries = reply["entries"];
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(utils::json::dump(entries[0]),
            R"({"entry_uuid":")" + confirmed +
                R"(","stardate":"2026-06-04T10:00:00Z","transcript_confirmed":true,)"
                R"("proposed_items":[{"kind":"action_items","item_id":"p1",)"
                R"("text":"water the roses","source":"pass","source_excerpt":"roses"}]})");
  EXPECT_EQ(entries[1]["entry_uuid"], junk_text);
  EXPECT_EQ(entries[1]["transcript_confirmed"], false);
  EXPECT_EQ(entries[2]["entry_uuid"], unparsed_tiers);
  EXPECT_EQ(entries[2]["proposed_items"][0]["text"], "");
  EXPECT_TRUE(entries[2]["proposed_items"][0]["source_excerpt"].is_null());

  EXPECT_EQ(body_of(get("/passes/pending?after=2026-06-03T12:00:00Z"))["entries"].size(), 1u);
  EXPECT_EQ(body_of(get("/passes/pending?after=&before="))["entries"].size(), 0u);

  // In pages, each telling the whole inbox; with count=true, only the figures.
  const std::string window = "/passes/pending?after=&before=2026-07-01T00:00:00Z";
  Json first = body_of(get(window + "&limit=2"));
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["entries"][1]["entry_uuid"], junk_text);
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["total_items"], 3);
  std::string cursor = first["next_cursor"];
  // The cursor is the stardate and id of the last entry on the page, joined by a bar.
  EXPECT_EQ(cursor, "2026-06-02T10:00:00Z|" + junk_text);
  // The cursor's colons and bar are percent-encoded by hand for the query string. The total stays
  // 3 although one entry is left, because the figures cover the window and ignore the cursor.
  Json rest = body_of(get(window + "&limit=2&cursor=2026-06-02T10%3A00%3A00Z%7C" + junk_text));
  ASSERT_EQ(rest["entries"].size(), 1u);
  EXPECT_EQ(rest["entries"][0]["entry_uuid"], unparsed_tiers);
  EXPECT_TRUE(rest["next_cursor"].is_null());
  EXPECT_EQ(rest["total"], 3);
  Json counted = body_of(get(window + "&count=true"));
  EXPECT_FALSE(counted.contains("entries"));
  EXPECT_EQ(counted["total"], 3);
  EXPECT_EQ(counted["total_items"], 3);
}

// Dropping one table breaks all three views, as each reads struck_entries. The paths carry the
// required kind and after so that they pass validation and reach the store instead of ending in a
// 422.
TEST_F(PassViews, AStoreFailureIsA500LoggedUnderTheHandlersName) {
  exec("DROP TABLE struck_entries");
  for (const auto& [path, handler] :
       std::vector<std::pair<std::string, std::string>>{
           {"/passes/log", "passes_log: "},
           {"/passes/summary?kind=action_items", "passes_summary: "},
           {"/passes/pending?after=", "passes_pending: "}}) {
    SCOPED_TRACE(path);
    // The client sees only a generic message; the handler's name is looked for in the studio's
    // log.
    expect_error(get(path), 500, "internal server error");
    EXPECT_TRUE(studio.wait_for_log(handler));
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
