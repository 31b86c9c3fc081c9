/*
 * Checks the read side of entries over HTTP: the paged log with its filters and counts, search,
 * the detail reply and the reading-view page. Tests seed rows through the fixture, adjust columns,
 * tags or files directly, and compare the ids, cursors and JSON that come back. Both the log and
 * search are paged by passing next_cursor back until it is null, but their cursors differ: the
 * log's names a stardate and an id, search's is a position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blackbox/entries_fixture.h"
#include "store/search.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// Keeps the order of the page, so comparing the result with a list of ids checks sorting as well
// as content.
std::vector<std::string> uuids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& e : page["entries"]) out.push_back(e["uuid"]);
  return out;
}

class EntriesRead : public EntriesApiTest {
 protected:
  // Walks every page of a listing; the ids in page order, and the number of pages.
  std::pair<std::vector<std::string>, int> walk(const std::string& query) {
    std::vector<std::string> seen;
    int pages = 0;
    std::string cursor;
    // The cap ends the walk if a cursor never becomes null; the page count then fails the caller's
    // check instead of the test hanging.
    while (pages < 20) {
      // The cursor goes in as received, because the server hands it out already percent-encoded.
      // Encoding it again would change its value.
      std::string path = "/entries?" + query + (cursor.empty() ? "" : "&cursor=" + cursor);
      auto reply = get(path);
      // A request without a reply shows up as status 0. EXPECT is needed here because the ASSERT
      // macros can only be used in functions that return void.
      EXPECT_EQ(reply ? reply->status : 0, 200) << path;
      Json page = body_of(reply);
      ++pages;
      for (const auto& id : uuids(page)) seen.push_back(id);
      if (page["next_cursor"].is_null()) break;
      cursor = page["next_cursor"];
    }
    return {seen, pages};
  }
};

TEST_F(EntriesRead, CursorPagesCoverTheLogOnceInEitherDirectionAcrossOffsets) {
  // The log is ordered by the stardate's text, not by the instant it names. 09:00:00-07:00 is
  // 16:00 UTC, yet it comes before 09:30:00.250+00:00 because its text is smaller.
  const std::vector<std::string> stardates = {
      "2026-06-01T08:00:00+00:00", "2026-06-01T09:00:00-07:00", "2026-06-01T09:30:00.250+00:00",
      "2026-06-02T01:00:00-07:00", "2026-06-02T07:15:00+00:00", "2026-06-03T00:00:00Z",
      "2026-06-03T12:00:00.5-07:00"};
  std::vector<std::pair<std::string, std::string>> by_text;
  for (const auto& s : stardates) by_text.emplace_back(s, seed(entry(s)));
  std::sort(by_text.begin(), by_text.end());
  std::vector<std::string> ascending;
  for (const auto& [s, id] : by_text) ascending.push_back(id);
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());

  auto [newest_first, pages_desc] = walk("limit=3");
  EXPECT_EQ(newest_first, descending);
  // Seven entries at three a page give pages of 3, 3 and 1.
  EXPECT_EQ(pages_desc, 3);
  auto [oldest_first, pages_asc] = walk("limit=3&sort=asc");
  EXPECT_EQ(oldest_first, ascending);
  EXPECT_EQ(pages_asc, 3);

  // Only the lower-case word sorts oldest first; a malformed limit is no limit.
  EXPECT_EQ(uuids(body_of(get("/entries?sort=ASC&limit=abc"))), descending);
  Json first = body_of(get("/entries?limit=3"));
  // The cursor is the last listed entry's stardate, a bar (%7C) and its id. The plus of the offset
  // must travel as %2B, since a bare plus in a query can be read as a space.
  EXPECT_EQ(first["next_cursor"], "2026-06-02T07%3A15%3A00%2B00%3A00%7C" + descending[2]);
  EXPECT_TRUE(first["total_log_count"].is_null());
  // The counts cover the whole log of seven, not the three entries on this page. Comparing the
  // dumped text also fixes the order of the keys.
  EXPECT_EQ(utils::json::dump(first["status_counts"]), R"({"healthy":7,"pending":0,"broken":0})");

  // Zero is a real limit, unlike "abc" above: the page is empty and offers no cursor, but still
  // carries the counts.
  Json none = body_of(get("/entries?limit=0"));
  EXPECT_EQ(none["entries"].size(), 0u);
  EXPECT_TRUE(none["next_cursor"].is_null());
  EXPECT_TRUE(none["status_counts"].is_object());
}

// An import or a stuck clock gives many memos one stardate: every one of them is reached, in
// either direction, and a cursor of a stardate alone (an older page's) still starts past it.
TEST_F(EntriesRead, EntriesSharingAStardateAreEachListedOnce) {
  const std::string shared = "2026-06-05T12:00:00Z";
  std::vector<std::string> ids;
  // All 122 rows go in as one transaction, which must be committed before the first request so
  // that the studio process can see them.
  exec("BEGIN");
  for (int i = 0; i < 120; ++i) ids.push_back(seed(entry(shared)));
  const std::string older = seed(entry("2026-06-04T12:00:00Z"));
  const std::string newer = seed(entry("2026-06-06T12:00:00Z"));
  exec("COMMIT");
  for (const char* query : {"limit=50", "limit=50&sort=asc"}) {
    SCOPED_TRACE(query);
    auto [seen, pages] = walk(query);
    // 50 + 50 + 22 entries. Newest first, the first page ends after 49 of the 120 shared
    // stardates, so the next page can only resume correctly by using the id in the cursor.
    EXPECT_EQ(pages, 3);
    // The two sizes work together: 122 ids listed and 122 distinct ones mean that none was skipped
    // or repeated.
    EXPECT_EQ(seen.size(), 122u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 122u);
  }
  // A bare stardate passes over all 120 entries that share it, leaving the older one here and the
  // newer one when ascending.
  EXPECT_EQ(uuids(body_of(get("/entries?cursor=2026-06-05T12%3A00%3A00Z"))),
            std::vector<std::string>{older});
  EXPECT_EQ(uuids(body_of(get("/entries?sort=asc&cursor=2026-06-05T12%3A00%3A00Z"))),
            std::vector<std::string>{newer});
}

TEST_F(EntriesRead, FiltersCountsAndTheStruckExclusion) {
  auto healthy = entry("2026-07-01T10:00:00+00:00");
  auto pending = entry("2026-07-02T10:00:00+00:00");
  // An entry whose transcript is not present counts as pending.
  pending.tiers_json = R"({"t0_audio":{"present":true},"t1_transcript":{"present":false}})";
  auto junk = entry("2026-07-03T10:00:00+00:00");
  junk.tiers_json = R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,)"
                    R"("junk_candidate":true,"junk_reason":"silence"}})";
  auto broken = entry("2026-07-04T10:00:00+00:00");
  auto other_mode = entry("2026-07-05T10:00:00+00:00");
  other_mode.mode = "note";
  auto struck = entry("2026-07-06T10:00:00+00:00");
  // Going through pointers seeds the named entries themselves, whose ids the cases below refer to.
  for (const auto* e : {&healthy, &pending, &junk, &broken, &other_mode, &struck}) seed(*e);
  // The error column is what makes this entry broken; its tiers are like those of a healthy one.
  exec("UPDATE entries SET error = 'decode failed' WHERE id = ?", broken.id);
  exec("UPDATE entries SET watch_state = 'stood_down' WHERE id = ?", pending.id);
  exec("UPDATE entries SET watch_state = 'on_watch' WHERE id = ?", junk.id);
  exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, ?)", struck.id,
       "2026-07-07T00:00:00+00:00");
  exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, ?, ?, ?, ?)",
       healthy.id, "garden", "accepted", "pellan", "2026-07-01T11:00:00+00:00");
  // Only suggested, not accepted, so the tag filter must leave this entry out.
  exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, ?, ?, ?, ?)",
       junk.id, "garden", "suggested", "studio", "2026-07-03T11:00:00+00:00");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // An unknown status is no filter at all. on_watch also takes in entries whose watch_state was
  // never set, so only the stood-down one drops out. Both time bounds are exclusive: after July 2
  // and before July 5 leaves July 3 and 4. Junk is a status of its own and is not listed as
  // healthy.
  const std::vector<Case> cases = {
      {"", {other_mode.id, broken.id, junk.id, pending.id, healthy.id}},
      {"status=healthy", {other_mode.id, healthy.id}},
      {"status=pending", {pending.id}},
      {"status=junk", {junk.id}},
      {"status=broken", {broken.id}},
      {"status=foo", {other_mode.id, broken.id, junk.id, pending.id, healthy.id}},
      {"watch=stood_down", {pending.id}},
      {"watch=on_watch", {other_mode.id, broken.id, junk.id, healthy.id}},
      {"mode=note", {other_mode.id}},
      {"tag=garden", {healthy.id}},
      {"tag=nothing", {}},
      {"after=2026-07-02T10:00:00%2B00:00&before=2026-07-05T10:00:00%2B00:00",
       {broken.id, junk.id}},
      {"status=healthy&sort=asc&tag=garden", {healthy.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json page = body_of(get("/entries?" + c.query));
    EXPECT_EQ(uuids(page), c.ids);
    EXPECT_TRUE(page["status_counts"].is_object());
  }

  Json tagged = body_of(get("/entries?tag=garden"));
  EXPECT_EQ(utils::json::dump(tagged["entries"][0]["tags"]),
            R"([{"value":"garden","state":"accepted","source":"pellan"}])");

  // The numbers the pages show next to the list leave the struck row out, as the list does.
  Json on_watch = body_of(get("/entries?watch=on_watch"));
  // The total ignores the watch filter and counts the five entries that are not struck, while
  // status_counts respects it. The stood-down pending entry drops to zero, and junk is in none of
  // the three counts, so they add up to 3 although the list holds 4.
  EXPECT_EQ(on_watch["total_log_count"], 5);
  EXPECT_EQ(utils::json::dump(on_watch["status_counts"]), R"({"healthy":2,"pending":0,"broken":1})");
  EXPECT_EQ(body_of(get("/entries?count=true"))["count"], 5);
  EXPECT_EQ(body_of(get("/entries?count=true&watch=on_watch"))["count"], 4);
  // Only the July 5 entry lies after the bound, because the July 6 one is struck. The unknown
  // watch value is ignored; taken as a filter it would give 0.
  EXPECT_EQ(body_of(get("/entries?count=true&after=2026-07-04T10:00:00%2B00:00&watch=x"))["count"],
            1);
  // Only the value "true" asks for a bare count; "false" still returns the listing.
  EXPECT_TRUE(body_of(get("/entries?count=false")).contains("entries"));
}

TEST_F(EntriesRead, AMalformedTiersRowLeavesTheCountsStanding) {
  seed(entry("2026-08-01T10:00:00+00:00"));
  auto bad = entry("2026-08-02T10:00:00+00:00");
  // Text that does not parse as JSON must not break the aggregate query: the row is still listed
  // but falls in none of the counts.
  bad.tiers_json = "{not json";
  seed(bad);
  Json page = body_of(get("/entries"));
  EXPECT_EQ(page["entries"].size(), 2u);
  EXPECT_EQ(utils::json::dump(page["status_counts"]), R"({"healthy":1,"pending":0,"broken":0})");
}

TEST_F(EntriesRead, SearchPagesThroughEveryMatchWithoutRepeats) {
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) {
    auto e = entry(fmt::format("2026-08-0{}T10:00:00+00:00", i + 1));
    seed(e);
    // Puts the text straight into the search index, so no body file is needed for the entry to be
    // found.
    ASSERT_TRUE(store::search::reindex_entry(db(), e.id, "the dentist called again", std::nullopt,
                                             std::nullopt)
                    .has_value());
    all.push_back(e.id);
  }
  std::vector<std::string> seen;
  std::string next = "/entries/search?q=dentist&limit=2";
  std::vector<Json> cursors;
  // The page cap keeps a cursor that never ends from looping forever; five matches at two a page
  // need three rounds.
  for (int page = 0; page < 5 && !next.empty(); ++page) {
    Json body = body_of(get(next));
    for (const auto& id : uuids(body)) seen.push_back(id);
    cursors.push_back(body["next_cursor"]);
    next = body["next_cursor"].is_null()
               ? std::string()
               : "/entries/search?q=dentist&limit=2&cursor=" + body["next_cursor"].get<std::string>();
  }
  ASSERT_EQ(cursors.size(), 3u);
  // Search cursors are the number of matches already passed, sent as strings: 2, then 4, then null
  // after the fifth.
  EXPECT_EQ(cursors[0], Json("2"));
  EXPECT_EQ(cursors[1], Json("4"));
  EXPECT_TRUE(cursors[2].is_null());
  // All five texts are the same, so no ranking between them is assumed. Sorting both lists still
  // reveals a missing or repeated match.
  std::sort(seen.begin(), seen.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(seen, all);
  // A cursor that is not a position starts from the best match again.
  EXPECT_EQ(uuids(body_of(get("/entries/search?q=dentist&limit=2&cursor=2026-08-01"))).size(), 2u);
}

TEST_F(EntriesRead, SearchFindsStemsAndNeverFailsOnPlainWords) {
  auto gardening = entry("2026-08-01T10:00:00+00:00");
  auto other = entry("2026-08-02T10:00:00+00:00");
  seed(gardening);
  seed(other);
  ASSERT_TRUE(store::search::reindex_entry(db(), gardening.id,
                                           "we were planting tomatoes, don't forget the water",
                                           std::nullopt, std::nullopt)
                  .has_value());
  ASSERT_TRUE(store::search::reindex_entry(db(), other.id, "a note about the car", std::nullopt,
                                           std::nullopt)
                  .has_value());

  // The index holds "planting", which "planted" and "plants" must both reach through the common
  // stem. On the log route q switches to search, where status is ignored: the match is not broken,
  // yet it is returned.
  for (const std::string path : {"/entries/search?q=planted", "/entries?q=plants&status=broken"}) {
    SCOPED_TRACE(path);
    Json page = body_of(get(path));
    EXPECT_EQ(uuids(page), std::vector<std::string>{gardening.id});
    EXPECT_TRUE(page["status_counts"].is_null());
    EXPECT_TRUE(page["next_cursor"].is_null());
  }
  // The apostrophe and hyphen must be taken as part of plain words, not as query syntax. Nothing
  // contains "well-known", so only the status is checked for it.
  for (const std::string path : {"/entries/search?q=don't", "/entries/search?q=well-known"}) {
    SCOPED_TRACE(path);
    auto reply = get(path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_EQ(uuids(body_of(get("/entries/search?q=don't"))), std::vector<std::string>{gardening.id});
  // Queries the engine refuses even when quoted are an ordinary page without matches.
  const std::string nested = std::string(300, '(') + "car" + std::string(300, ')');
  // Covers lone wildcards, a leading one (%2A is an asterisk), 300 nested parentheses and a NUL
  // byte. The nested query is encoded first so that it arrives as one value.
  for (const std::string& q : {std::string("*"), std::string("%2Acar"), std::string("**"),
                              httplib::detail::encode_query_param(nested), std::string("%00")}) {
    SCOPED_TRACE(q.substr(0, 20));
    auto reply = get("/entries/search?q=" + q);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }

  // An empty q is still a search, and gives an empty page without counts.
  auto empty = get("/entries/search?q=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  Json page = body_of(empty);
  EXPECT_EQ(page["entries"].size(), 0u);
  EXPECT_TRUE(page["status_counts"].is_null());

  // Without `q` the path falls through to the detail route with the id "search".
  auto fallthrough = get("/entries/search");
  ASSERT_TRUE(fallthrough);
  EXPECT_EQ(fallthrough->status, 404);
  EXPECT_EQ(fallthrough->body, R"({"error":"entry not found"})");
}

TEST_F(EntriesRead, DetailCarriesBodiesInTheDocumentedShape) {
  // 23:30 at two hours behind UTC is 01:30 UTC on the next day. The markdown path below is built
  // from the UTC date, hence 2026/09/02 and not 09/01.
  auto e = entry("2026-09-01T23:30:00-02:00", true, true);
  e.device_id = "desktop-shell";
  e.duration_s = 12.5;
  seed(e);
  // The pin chooses the hand file for the third tier. The tag_json column supplies the
  // suggested_destination of the reply.
  exec("UPDATE entries SET body_tier_pin = 't3_pellan', tag_json = ? WHERE id = ?",
       std::string(R"({"suggested_destination":"garden"})"), e.id);
  exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, ?, ?, ?, ?)",
       e.id, "garden", "suggested", "studio", "2026-09-02T00:00:00+00:00");
  write_entry_file(e, "t1.txt", "plain words");
  write_entry_file(e, "t2.md", "Plain words.");
  write_entry_file(e, "t3.md", "# Machine");
  // Both versions of the third tier exist, so the reply shows which of them the pin selects.
  write_entry_file(e, "t3-pellan.md", "# Hand");

  auto reply = get("/entries/" + e.id);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  Json d = body_of(reply);
  std::vector<std::string> keys;
  for (const auto& item : d.items()) keys.push_back(item.key());
  // The vectors are compared in order, so a moved, added or missing key fails as well as a renamed
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "uuid", "stardate", "mode", "duration_s", "device_id", "device_callsign",
                      "processing_status", "is_junk", "junk_reason", "speech_start_ms",
                      "speech_end_ms", "compass_state", "suggested_destination", "markdown_path",
                      "tiers", "tag", "enrichments", "tags", "body_tier_pin", "watch_state"}));
  EXPECT_EQ(d["suggested_destination"], "garden");
  EXPECT_EQ(d["markdown_path"], "entries/2026/09/02/" + e.id + ".md");
  EXPECT_EQ(d["duration_s"], 12.5);
  EXPECT_EQ(d["tiers"]["t0_audio"]["path"], "audio.wav");
  EXPECT_EQ(d["tiers"]["t1_transcript"]["body"], "plain words");
  EXPECT_EQ(d["tiers"]["t2_punctuated"]["body"], "Plain words.");
  EXPECT_EQ(d["tiers"]["t3_structured"]["body"], "# Hand");
  // The HTML must be rendered from the same hand text as the body, not from the machine's version.
  EXPECT_EQ(d["tiers"]["t3_structured"]["html"], "<h1>Hand</h1>\n");
  std::vector<std::string> t2_keys;
  for (const auto& item : d["tiers"]["t2_punctuated"].items()) t2_keys.push_back(item.key());
  EXPECT_EQ(t2_keys, (std::vector<std::string>{"present", "body", "html"}));
  // The detail lists suggested tags too, although the tag filter of the log passes over them.
  EXPECT_EQ(utils::json::dump(d["tags"]),
            R"([{"value":"garden","state":"suggested","source":"studio"}])");
  EXPECT_TRUE(d["watch_state"].is_null());

  // A present tier whose file is gone has no body; the hand file's absence falls back.
  std::filesystem::remove(dir_of(e) / "t2.md");
  std::filesystem::remove(dir_of(e) / "t3-pellan.md");
  // The row still says t3_pellan, so the fallback to the machine's text happens while reading. The
  // second reply also shows that the files are read anew, not kept from the first.
  Json after = body_of(get("/entries/" + e.id));
  EXPECT_EQ(after["tiers"]["t2_punctuated"]["present"], true);
  EXPECT_TRUE(after["tiers"]["t2_punctuated"]["body"].is_null());
  EXPECT_TRUE(after["tiers"]["t2_punctuated"]["html"].is_null());
  EXPECT_EQ(after["tiers"]["t3_structured"]["body"], "# Machine");
}

TEST_F(EntriesRead, DetailRefusalsAndThePageRequest) {
  auto e = entry("2026-09-03T10:00:00+00:00");
  seed(e);

  struct Case {
    std::string path;
    std::string accept;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/entries/no-such-entry", "application/json", 404, R"({"error":"entry not found"})"},
  };
  // A client that accepts only JSON gets the refusal as JSON with a 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    auto reply = get(c.path, c.accept);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  // Every request that accepts HTML gets the reading-view page, known entry or not.
  for (const char* accept : {"text/html", "", "application/json, */*"}) {
    SCOPED_TRACE(accept);
    // An empty Accept header and a wildcard next to application/json both count as accepting HTML.
    auto reply = get("/entries/no-such-entry", accept);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(reply->body.find("id=\"reading-view\""), std::string::npos);
    // The page must carry the token in a script placed directly before the closing body tag.
    EXPECT_NE(reply->body.find("\">const TOKEN = \"blackbox-token\";</script>\n</body>"),
              std::string::npos);
  }

  exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, ?)", e.id,
       "2026-09-04T00:00:00+00:00");
  // Requested as JSON, a struck entry gives 410 with a wording of its own; the hand route says
  // "entry is struck" instead.
  auto struck = get("/entries/" + e.id);
  ASSERT_TRUE(struck);
  EXPECT_EQ(struck->status, 410);
  EXPECT_EQ(struck->body, R"({"error":"entry was deliberately deleted"})");

  // A failing database is reported as a failure, not as a missing entry.
  exec("ALTER TABLE struck_entries RENAME TO struck_entries_away");
  auto failing = get("/entries/" + e.id);
  // The table gets its name back before any assertion, because a failing ASSERT would leave the
  // test at once with the table still renamed.
  exec("ALTER TABLE struck_entries_away RENAME TO struck_entries");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);
  EXPECT_EQ(failing->body, R"({"error":"internal server error"})");
}

TEST_F(EntriesRead, PageSizeIsCappedAt200) {
  exec("BEGIN");
  for (int i = 0; i < 201; ++i) {
    // The padded minutes and seconds give 201 distinct stardates whose text order is their time
    // order, from 10:00:00 to 10:03:20.
    seed(entry(fmt::format("2026-10-01T10:{:02}:{:02}+00:00", i / 60, i % 60)));
  }
  exec("COMMIT");
  // A limit above the maximum is lowered to 200, not refused. Newest first, that leaves out only
  // 10:00:00, so the cursor names 10:00:01.
  Json page = body_of(get("/entries?limit=500"));
  EXPECT_EQ(page["entries"].size(), 200u);
  EXPECT_TRUE(page["next_cursor"].get<std::string>().starts_with("2026-10-01T10%3A00%3A01%2B00%3A00%7C"));
  // Without a limit a page holds 50 entries.
  EXPECT_EQ(body_of(get("/entries"))["entries"].size(), 50u);
}

TEST_F(EntriesRead, RoutesRefuseAMissingToken) {
  // Uses a plain client and passes no token header, so the request must be stopped with 401.
  auto reply = studio.client().Get("/entries");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
}

}  // namespace
}  // namespace voruduv_studio::testing
