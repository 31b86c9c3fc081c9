/*
 * Checks the read side of the entry store: filtered listings, counts, lookups, the reclaim queue,
 * and the paged views of action items kept in an entry's enrichments. One fixture seeds a small
 * fixed log whose expected results are worked out by hand; the other starts empty and lets each
 * test add entries with their own tiers and enrichments. Listings and counts leave struck entries
 * out, while direct lookups still find them. One test also traces the SQL that a call runs and
 * feeds it back to SQLite's planner, so a change to the query text can fail it even when the rows
 * are right.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>

#include "store/entries/entries.h"
#include "support/test_db.h"

namespace voruduv_studio::store::entries {
namespace {

using testing::TestDb;

// A present transcript that is not junk. An error on the entry still makes it broken rather than
// healthy, as d shows.
constexpr const char* kHealthyTiers =
    R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,"junk_candidate":false}})";

std::vector<std::string> ids_of(const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

// Takes its list by value, so the caller's order is untouched. Comparisons made through it say
// nothing about row order, which has its own test.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A small log: each entry stands for one status class or filter value; e and f share a stardate
// and g is struck.
class EntryLog : public ::testing::Test {
 protected:
  // Entries b and h differ in why they lack a transcript flag: b keeps the tiers that new_entry
  // gives and is pending, while h has empty tiers and the mode transcript and matches none of the
  // status filters.
  void SetUp() override {
    struct Seed {
      const char* id;
      const char* day;
      const char* mode;
      const char* tiers;
      const char* error;
      const char* watch;
    } seeds[] = {
        {"a", "01", "note", kHealthyTiers, nullptr, nullptr},
        {"b", "02", "thoughts", nullptr, nullptr, nullptr},
        {"c", "03", "note", R"({"t1_transcript":{"present":true,"junk_candidate":true}})", nullptr,
         nullptr},
        {"d", "04", "note", kHealthyTiers, "transcription failed", nullptr},
        {"e", "05", "note", kHealthyTiers, nullptr, "stood_down"},
        {"f", "05", "note", kHealthyTiers, nullptr, "on_watch"},
        {"g", "06", "note", kHealthyTiers, nullptr, nullptr},
        {"h", "07", "transcript", "{}", nullptr, nullptr},
    };
    for (const auto& seed : seeds) {
      auto entry = TestDb::new_entry(seed.id, stardate(seed.day));
      entry.mode = seed.mode;
      if (seed.tiers) entry.tiers_json = seed.tiers;
      db_.insert(entry);
      // A null watch becomes a NULL watch_state, which the filters treat as on watch; e is the one
      // entry that is stood down.
      db_.exec("UPDATE entries SET error = ?, watch_state = ? WHERE id = ?",
               seed.error ? std::optional<std::string>(seed.error) : std::nullopt,
               seed.watch ? std::optional<std::string>(seed.watch) : std::nullopt, seed.id);
    }
    db_.exec("INSERT INTO struck_entries (uuid, struck_at) VALUES ('g', 't')");
  }

  // Days are two digits, so comparing the texts orders them by time. The function is static so
  // that the captureless lambdas in the tests can call it.
  static std::string stardate(const char* day) {
    return std::string("2026-06-") + day + "T10:00:00+00:00";
  }

  TestDb db_;
};

TEST_F(EntryLog, ListingFiltersCursorsAndTheStruckExclusion) {
  // Everything but g, which is struck. A filter value that is not recognised must give this same
  // list, not an empty one.
  const std::vector<std::string> all = {"a", "b", "c", "d", "e", "f", "h"};
  struct Case {
    const char* name;
    ListQuery query;
    std::vector<std::string> expected;
  };
  // Starts from a default query, so each case states just the fields it changes.
  auto with = [](auto change) {
    ListQuery query;
    change(query);
    return query;
  };
  // A cursor of a stardate alone excludes that whole stardate: 05 going down skips both e and f.
  // With an id it compares the pair, so 05|f still yields e, and 05|e going up yields f and then
  // h. The after and before bounds are exclusive too: 02 and 05 leave c and d.
  const Case cases[] = {
      {"no filter", {}, all},
      {"limit", with([](ListQuery& q) { q.limit = 1; }), {"h"}},
      {"cursor descending skips the cursor's stardate",
       with([](ListQuery& q) { q.cursor = stardate("05"); }), {"a", "b", "c", "d"}},
      {"a cursor with an id continues among rows of its stardate",
       with([](ListQuery& q) { read_cursor(stardate("05") + "|f", q); }),
       {"a", "b", "c", "d", "e"}},
      {"ascending with an id too",
       with([](ListQuery& q) {
         read_cursor(stardate("05") + "|e", q);
         q.ascending = true;
       }),
       {"f", "h"}},
      {"cursor ascending skips struck",
       with([](ListQuery& q) {
         q.cursor = stardate("05");
         q.ascending = true;
       }),
       {"h"}},
      {"after and before",
       with([](ListQuery& q) {
         q.after = stardate("02");
         q.before = stardate("05");
       }),
       {"c", "d"}},
      {"mode", with([](ListQuery& q) { q.mode = "thoughts"; }), {"b"}},
      {"healthy", with([](ListQuery& q) { q.status = "healthy"; }), {"a", "e", "f"}},
      {"pending", with([](ListQuery& q) { q.status = "pending"; }), {"b"}},
      {"junk", with([](ListQuery& q) { q.status = "junk"; }), {"c"}},
      {"broken", with([](ListQuery& q) { q.status = "broken"; }), {"d"}},
      {"unknown status filters nothing", with([](ListQuery& q) { q.status = "Healthy"; }), all},
      {"stood down", with([](ListQuery& q) { q.watch = "stood_down"; }), {"e"}},
      {"on watch", with([](ListQuery& q) { q.watch = "on_watch"; }),
       {"a", "b", "c", "d", "f", "h"}},
      {"unknown watch filters nothing", with([](ListQuery& q) { q.watch = "ON_WATCH"; }), all},
      {"status, watch and cursor together",
       with([](ListQuery& q) {
         // Healthy gives a, e and f; the watch drops e; the cursor drops f, which sits on its
         // stardate.
         q.status = "healthy";
         q.watch = "on_watch";
         q.cursor = stardate("05");
       }),
       {"a"}},
      {"a quote in a value is only a value",
       with([](ListQuery& q) { q.mode = "note' OR '1'='1"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = list_entries(db_.db(), c.query);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(sorted(ids_of(*listed)), c.expected);

    // The same query runs over a given set of ids. It asks for g as well, which is missing from
    // every expected result: naming a struck entry does not bring it back.
    std::vector<std::string> subset = {"a", "c", "g", "h"};
    auto for_ids = list_entries_for_ids(db_.db(), subset, c.query);
    ASSERT_TRUE(for_ids.has_value()) << for_ids.error().message();
    std::vector<std::string> expected_subset;
    for (const auto& id : c.expected) {
      if (id == "a" || id == "c" || id == "h") expected_subset.push_back(id);
    }
    if (c.query.limit == 1) expected_subset = {"h"};
    EXPECT_EQ(sorted(ids_of(*for_ids)), expected_subset);
  }
  // An empty id list means no rows, not an unrestricted listing.
  auto none = list_entries_for_ids(db_.db(), {}, ListQuery{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EntryLog, ListingOrdersByStardateBothWays) {
  for (bool ascending : {false, true}) {
    ListQuery query;
    query.ascending = ascending;
    auto listed = list_entries(db_.db(), query);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> stardates;
    for (const auto& entry : *listed) stardates.push_back(entry.stardate);
    // Reading backwards turns the descending check into an ascending one. Equal neighbours pass,
    // so the tie between e and f may fall either way.
    EXPECT_TRUE(ascending ? std::is_sorted(stardates.begin(), stardates.end())
                          : std::is_sorted(stardates.rbegin(), stardates.rend()));
  }
}

TEST_F(EntryLog, CountsLeaveOutStruckEntries) {
  struct Case {
    std::optional<std::string_view> watch;
    // With no watch given, healthy is a, e, f, pending is b and broken is d. That makes 5 of the 7
    // entries that are not struck: c is junk and h has no class, so the three numbers need not add
    // up to the total.
    int64_t healthy, pending, broken;
  } cases[] = {
      {std::nullopt, 3, 1, 1},
      {"on_watch", 2, 1, 1},
      {"stood_down", 1, 0, 0},
      {"sideways", 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watch.value_or("none"));
    auto counts = count_by_status(db_.db(), c.watch);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(counts->healthy, c.healthy);
    EXPECT_EQ(counts->pending, c.pending);
    EXPECT_EQ(counts->broken, c.broken);
  }
  EXPECT_EQ(count_all(db_.db()).value(), 7);
  // The bound is exclusive and g is struck, so of the entries from 05 on only h counts.
  EXPECT_EQ(count_after(db_.db(), stardate("05")).value(), 1);
  EXPECT_EQ(count_on_watch(db_.db()).value(), 6);
}

// The statements `run` prepared on `db`, as written.
std::vector<std::string> statements_of(db::Connection& db, const std::function<void()>& run) {
  std::vector<std::string> seen;
  // SQLite calls back when a statement starts to run, so one that is prepared but never stepped
  // would not be recorded.
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* stmt, void*) {
        // The text belongs to the statement and dies with it, so it is copied here. It keeps its
        // placeholders instead of the bound values.
        static_cast<std::vector<std::string>*>(context)->push_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &seen);
  run();
  // The trace must come off before returning, because the callback holds the address of the local
  // list.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return seen;
}

std::string plan_of(db::Connection& db, const std::string& sql) {
  // The placeholders stay unbound; SQLite can explain the plan without their values. Column 3 of
  // each plan row is its readable detail.
  auto stmt = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  std::string plan;
  while (stmt && stmt->step().value_or(false)) plan += stmt->text(3) + "; ";
  return plan;
}

// Stood-down memos pile up behind the watch: its rows and counts must come from an index of the
// rows on watch, in page order, not from a walk past every stood-down row.
TEST_F(EntryLog, TheWatchIsReadThroughItsOwnIndexInPageOrder) {
  auto watch = [](auto change) {
    ListQuery query;
    query.watch = "on_watch";
    change(query);
    return query;
  };
  struct Case {
    const char* name;
    ListQuery query;
  } cases[] = {
      {"first page", watch([](ListQuery&) {})},
      {"oldest first", watch([](ListQuery& q) { q.ascending = true; })},
      {"next page", watch([](ListQuery& q) { read_cursor(stardate("05") + "|f", q); })},
      {"a cursor of a stardate alone", watch([](ListQuery& q) { q.cursor = stardate("05"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed assertion inside the lambda leaves only the lambda, so the size check below also
    // guards the front() call.
    auto ran = statements_of(db_.db(), [&] { ASSERT_TRUE(list_entries(db_.db(), c.query)); });
    ASSERT_EQ(ran.size(), 1u);
    auto plan = plan_of(db_.db(), ran.front());
    EXPECT_NE(plan.find("INDEX entries_on_watch"), std::string::npos) << plan;
    // SQLite reports a temporary B-tree when it has to sort. Its absence means that the index
    // already delivers the rows in page order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
  auto counted = statements_of(db_.db(), [&] {
    ASSERT_TRUE(count_by_status(db_.db(), "on_watch"));
    ASSERT_TRUE(count_on_watch(db_.db()));
  });
  ASSERT_EQ(counted.size(), 2u);
  for (const auto& sql : counted) {
    auto plan = plan_of(db_.db(), sql);
    EXPECT_NE(plan.find("INDEX entries_on_watch"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST_F(EntryLog, LookupsSeeStruckEntries) {
  auto struck = get_by_id(db_.db(), "g");
  ASSERT_TRUE(struck.has_value());
  ASSERT_TRUE(struck->has_value());
  EXPECT_EQ((*struck)->stardate, stardate("06"));
  // An unknown id is a successful read with nothing in it, not an error. In a list of ids it is
  // simply left out.
  EXPECT_FALSE(get_by_id(db_.db(), "zz").value().has_value());
  EXPECT_EQ(sorted(ids_of(get_by_ids(db_.db(), std::vector<std::string>{"a", "g", "zz"}).value())),
            (std::vector<std::string>{"a", "g"}));
  EXPECT_TRUE(get_by_ids(db_.db(), {}).value().empty());
  auto everything = list_all(db_.db()).value();
  // The full list includes g and runs from oldest to newest, the reverse of a default listing.
  ASSERT_EQ(everything.size(), 8u);
  EXPECT_EQ(everything.front().id, "a");
  EXPECT_EQ(everything.back().id, "h");
  EXPECT_EQ(newest_entry(db_.db()).value()->id, "h");
  EXPECT_EQ(get_by_client_uuid(db_.db(), "client-c").value()->id, "c");
  EXPECT_TRUE(is_struck(db_.db(), "g").value());
  EXPECT_FALSE(is_struck(db_.db(), "a").value());
}

TEST(ReclaimQueue, HoldsAuthorizedEntriesThatStillHaveTheirAudio) {
  TestDb db;
  // Authorization alone is not enough, but a missing present flag counts as present: only the
  // explicit false in released takes an authorized entry out of the queue.
  struct Seed {
    const char* id;
    const char* tiers;
  } seeds[] = {
      {"missing-present", R"({"t0_audio":{"reclaim_authorized":true}})"},
      {"present", R"({"t0_audio":{"present":true,"reclaim_authorized":true}})"},
      {"released", R"({"t0_audio":{"present":false,"reclaim_authorized":true}})"},
      {"not-authorized", R"({"t0_audio":{"present":true}})"},
  };
  int day = 1;
  for (const auto& seed : seeds) {
    // The day is pasted after a single 0, so this pattern holds for at most nine seeds.
    auto entry = TestDb::new_entry(seed.id, "2026-06-0" + std::to_string(day++) + "T00:00:00Z");
    entry.tiers_json = seed.tiers;
    db.insert(entry);
  }
  auto queue = reclaim_queue(db.db());
  ASSERT_TRUE(queue.has_value());
  EXPECT_EQ(sorted(*queue), (std::vector<std::string>{"missing-present", "present"}));
}

class Passes : public ::testing::Test {
 protected:
  // Without tiers the entry keeps those of new_entry. Enrichments are written by a separate
  // update, so unparsable text can be stored as it is.
  void add(const std::string& id, const std::string& stardate, std::optional<std::string> tiers,
           std::optional<std::string> enrichments) {
    auto entry = TestDb::new_entry(id, stardate);
    if (tiers) entry.tiers_json = *tiers;
    db_.insert(entry);
    db_.exec("UPDATE entries SET enrichments_json = ? WHERE id = ?", enrichments, id);
  }
  TestDb db_;
};

TEST_F(Passes, LogCollectsDecidedItemsAndPagesByTwoHundred) {
  // Six items, of which i3 is still proposed and must not appear. The one without an id has a
  // number as its text; both fields come back as empty strings instead of dropping the item.
  const std::string five =
      R"({"action_items":{"items":[)"
      R"({"id":"i1","text":"call","state":"accepted","source":"inferred","source_excerpt":"x"},)"
      R"({"id":"i2","text":"buy","state":"denied","source":"spoken_marker","source_excerpt":null},)"
      R"({"id":"i3","text":"skip","state":"proposed","source":"inferred"},)"
      R"({"text":7,"state":"accepted"},)"
      R"({"id":"i5","text":"pay","state":"denied","source":"inferred"},)"
      R"({"id":"i6","text":"go","state":"accepted","source":"inferred"}]}})";
  // One transaction for all the rows; otherwise each statement would commit on its own.
  db_.exec("BEGIN");
  for (int i = 0; i < 205; ++i) {
    auto stardate = fmt::format("2026-06-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
    std::optional<std::string> enrichments;
    if (i == 204) enrichments = five;
    // The second newest entry holds text that is not JSON. It must be passed over without failing
    // the page.
    if (i == 203) enrichments = "{not json";
    add(fmt::format("e{:03}", i), stardate, std::nullopt, enrichments);
  }
  db_.exec("COMMIT");

  // The limit does not cut a batch short: asking for 1 item still returns all 5, because entries
  // are read 200 at a time. The first batch runs from e204 down to e005, where the cursor points.
  auto log = passes_log(db_.db(), std::nullopt, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ(log->items.size(), 5u);
  EXPECT_EQ(log->next_cursor, "2026-06-01T00:00:05+00:00|e005");  // the 200th newest
  const auto& first = log->items[0];
  EXPECT_EQ(first.entry_uuid, "e204");
  EXPECT_EQ(first.kind, "action_items");
  EXPECT_EQ(first.item_id, "i1");
  EXPECT_EQ(first.source_excerpt, "x");
  EXPECT_FALSE(log->items[1].source_excerpt.has_value());
  EXPECT_EQ(log->items[2].item_id, "");  // no id string
  EXPECT_EQ(log->items[2].text, "");     // a number is no text

  // Five items do not reach a limit of 10, so reading goes on into the remaining e004 to e000,
  // finds nothing more and ends without a cursor.
  auto more = passes_log(db_.db(), std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->items.size(), 5u);
  EXPECT_FALSE(more->next_cursor.has_value());

  // The summary keeps accepted items alone: i1, the one without an id, and i6.
  auto summary = passes_summary(db_.db(), "action_items", std::nullopt, std::nullopt,
                                std::nullopt, 10);
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->items.size(), 3u);
  EXPECT_EQ(summary->items[2].item_id, "i6");
  EXPECT_TRUE(passes_summary(db_.db(), "smell_test", std::nullopt, std::nullopt, std::nullopt, 10)
                  ->items.empty());
}

TEST_F(Passes, PendingConsoleLeavesOutJunkAndDecidedEntries) {
  // One item waits and one is decided, so an entry with this text is listed but contributes p1
  // only.
  const std::string proposed =
      R"({"action_items":{"items":[{"id":"p1","text":"call","state":"proposed","source":"inferred"},)"
      R"({"id":"p2","text":"done","state":"accepted","source":"inferred"}]}})";
  const std::string decided =
      R"({"action_items":{"items":[{"id":"d1","state":"accepted"},{"id":"d2","state":"denied"}]}})";
  add("confirmed", "2026-06-05T00:00:00Z",
      R"({"t1_transcript":{"present":true,"approval":{"state":"confirmed"}}})", proposed);
  // Unreadable tiers do not hide an entry; its transcript merely counts as unconfirmed.
  add("plain", "2026-06-04T00:00:00Z", "not json", proposed);
  add("junk", "2026-06-03T00:00:00Z", R"({"t1_transcript":{"junk_candidate":true}})", proposed);
  add("decided", "2026-06-02T00:00:00Z", std::nullopt, decided);
  add("bad", "2026-06-01T00:00:00Z", std::nullopt, "[1,");
  // The newest entry of all, so it would come first if the struck exclusion were lost.
  add("struck", "2026-06-06T00:00:00Z", std::nullopt, proposed);
  db_.exec("INSERT INTO struck_entries (uuid, struck_at) VALUES ('struck', 't')");
  auto page = passes_pending(db_.db(), std::nullopt, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  const auto& pending = page->entries;
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].entry_uuid, "confirmed");
  EXPECT_TRUE(pending[0].transcript_confirmed);
  ASSERT_EQ(pending[0].proposed_items.size(), 1u);
  EXPECT_EQ(pending[0].proposed_items[0].item_id, "p1");
  EXPECT_EQ(pending[1].entry_uuid, "plain");
  EXPECT_FALSE(pending[1].transcript_confirmed);
  EXPECT_EQ(page->total, 2);
  // Counts the proposed items, one in each listed entry; the accepted p2 is not included.
  EXPECT_EQ(page->total_items, 2);
  EXPECT_FALSE(page->next_cursor.has_value());
}

// 120 waiting entries, 40 of them on one stardate: pages of 50 reach each once, and every page
// tells the whole inbox's size.
TEST_F(Passes, PendingPagesByStardateAndIdWithTheTotal) {
  const std::string two =
      R"({"action_items":{"items":[{"id":"p1","state":"proposed"},{"id":"p2","state":"proposed"}]}})";
  db_.exec("BEGIN");
  for (int i = 0; i < 120; ++i) {
    // Newest first, page one is e119 to e070. Page two takes the 30 left on the later day and 20
    // of the 40 that share a stardate, so its cursor falls inside the tie and needs the id to go
    // on without loss or repeats.
    auto stardate = i < 40 ? std::string("2026-06-01T00:00:00Z")
                           : fmt::format("2026-06-02T00:{:02}:{:02}Z", i / 60, i % 60);
    add(fmt::format("e{:03}", i), stardate, std::nullopt, two);
    // A neighbour without enrichments on each stardate, which neither the pages nor the totals may
    // count.
    add(fmt::format("n{:03}", i), stardate, std::nullopt, std::nullopt);
  }
  db_.exec("COMMIT");
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    // The totals ignore the cursor: 120 entries with 2 proposed items each give 240 on every page,
    // including the last one with 20 entries.
    auto page = passes_pending(db_.db(), std::nullopt, std::nullopt, cursor, 50);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->total, 120);
    EXPECT_EQ(page->total_items, 240);
    for (const auto& e : page->entries) seen.push_back(e.entry_uuid);
    cursor = page->next_cursor;
    // The bound on pages ends the loop if a cursor never runs out.
    ++pages;
  } while (cursor && pages < 5);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 120u);
  // A limit of 0 is not raised to 1 here: it returns no entries but still counts them.
  auto counted = passes_pending(db_.db(), std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(counted.has_value());
  EXPECT_TRUE(counted->entries.empty());
  EXPECT_EQ(counted->total, 120);
}

}  // namespace
}  // namespace voruduv_studio::store::entries
