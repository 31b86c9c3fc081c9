/*
 * Covers the fleet epoch, a counter paired with an origin, both as a database row and as JSON,
 * together with the clearing of the live log. The store tests set, bump and read the epoch with
 * and without its row and at the top of the counter's range. The clearing tests fill the tables
 * and directories, then check what goes, what stays and that a failed delete undoes everything.
 * The JSON tests fix the accepted forms, the exact error texts and the role of made_at.
 */
#include "store/epoch.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace voruduv_studio::store::epoch {
namespace {

namespace fs = std::filesystem;
using testing::TestDb;

// On failure this records the error and returns a counter of -1 with origin "?", which no test
// expects, so the caller's comparison fails as well and the test can go on.
FleetEpoch must_get(db::Connection& db) {
  auto epoch = get(db);
  EXPECT_TRUE(epoch.has_value()) << epoch.error().message();
  return epoch.value_or(FleetEpoch{-1, "?"});
}

TEST(FleetEpochStore, GetSetAndBumpWithOrWithoutTheRow) {
  TestDb t;
  EXPECT_EQ(must_get(t.db()), (FleetEpoch{0, ""}));
  // A missing row must read like the initial one, as counter 0 with an empty origin.
  t.exec("DELETE FROM fleet_meta");
  EXPECT_EQ(must_get(t.db()), (FleetEpoch{0, ""}));

  // The row is still missing here, so the bump has to create it: 0 becomes 1. The next bump takes
  // 1 to 2 and replaces the origin.
  auto first = bump(t.db(), "studio-a");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (FleetEpoch{1, "studio-a"}));
  auto second = bump(t.db(), "studio-b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (FleetEpoch{2, "studio-b"}));
  EXPECT_EQ(must_get(t.db()), (FleetEpoch{2, "studio-b"}));

  ASSERT_TRUE(set(t.db(), FleetEpoch{5, "x"}).has_value());
  EXPECT_EQ(must_get(t.db()), (FleetEpoch{5, "x"}));
  t.exec("DELETE FROM fleet_meta");
  // Like bump, set must create the row when there is none to update.
  ASSERT_TRUE(set(t.db(), FleetEpoch{7, "y"}).has_value());
  EXPECT_EQ(must_get(t.db()), (FleetEpoch{7, "y"}));
}

TEST(FleetEpochStore, BumpAtTheLargestCounterIsRefusedAndWritesNothing) {
  TestDb t;
  // One more than this value does not fit in an int64_t, and signed overflow is undefined, so the
  // bump has to be refused before the addition.
  const FleetEpoch top{std::numeric_limits<int64_t>::max(), "studio-a"};
  ASSERT_TRUE(set(t.db(), top).has_value());
  auto bumped = bump(t.db(), "studio-b");
  ASSERT_FALSE(bumped.has_value());
  EXPECT_EQ(bumped.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(bumped.error().message(),
            "bumping fleet epoch: fleet epoch counter is at its largest value");
  // The origin is compared too, so a refused bump may not leave the new origin beside the old
  // counter.
  EXPECT_EQ(must_get(t.db()), top);
}

// Fills every table that clearing must empty with at least one row, and adds rows and a file that
// must survive it.
class ClearLiveLog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.dir().path();
    const char* ids[] = {"11111111-1111-4111-8111-111111111111",
                         "22222222-2222-4222-8222-222222222222",
                         "33333333-3333-4333-8333-333333333333"};
    for (const char* id : ids) {
      t_.insert(TestDb::new_entry(id, "2026-05-26T09:15:02+00:00"));
      t_.exec("INSERT INTO entries_fts (entry_id, body) VALUES (?, 'words')", id);
      t_.exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
              "VALUES (?, 'transcribe', 'queued', 'now', 'now')",
              id);
      t_.exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) "
              "VALUES (?, 'work', 'accepted', 'pellan', 'now')",
              id);
    }
    // Only the third id is struck. The rollback test depends on this row, because its trigger
    // fires only when there is a row to delete.
    t_.exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, 'now')", ids[2]);
    t_.exec("INSERT INTO tag (value, facet, first_seen) VALUES ('work', 'destination', 'now')");
    t_.exec("INSERT INTO opinions (key, content) VALUES ('overlay:tagging', 'text')");
    t_.exec("UPDATE fleet_meta SET counter = 4, origin = 'studio-a'");
    for (const char* dir : {"entries/2026/05/26", "staging/abc", "overlays"}) {
      fs::create_directories(root_ / dir);
    }
    std::ofstream(root_ / "overlays" / "tagging.md") << "text";
  }

  // The table name is joined into the statement, since it cannot be bound as a parameter.
  int64_t count(const std::string& table) {
    return std::stoll(t_.scalar("SELECT COUNT(*) FROM " + table));
  }

  TestDb t_;
  fs::path root_;
};

TEST_F(ClearLiveLog, ClearsEveryLiveTableAndDirectoryAndKeepsFleetState) {
  auto cleared = clear_live_log(t_.db(), root_);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  // The result counts entries alone. The fixture also puts ten rows into the other cleared tables,
  // and these are not added in.
  EXPECT_EQ(*cleared, 3);
  for (const char* table : {"entries", "struck_entries", "entries_fts", "jobs", "entry_tag"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), 0);
  }
  EXPECT_EQ(count("tag"), 1);
  EXPECT_EQ(count("opinions"), 1);
  EXPECT_EQ(must_get(t_.db()), (FleetEpoch{4, "studio-a"}));
  EXPECT_FALSE(fs::exists(root_ / "entries"));
  EXPECT_FALSE(fs::exists(root_ / "staging"));
  EXPECT_TRUE(fs::exists(root_ / "overlays" / "tagging.md"));
  // The database lies in the same root as the cleared directories, so clearing must remove those
  // by name and not empty the root.
  EXPECT_TRUE(fs::exists(root_ / "voruduv.db"));

  // Again, on an empty log without the two directories.
  cleared = clear_live_log(t_.db(), root_);
  // With nothing left to delete, the missing directories must not count as a failure.
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(*cleared, 0);
}

TEST_F(ClearLiveLog, AFailedDeleteRollsBackEverythingAndLeavesTheFiles) {
  // Makes one delete fail inside SQLite, so that the handling of a half-finished clearing can be
  // observed.
  t_.exec("CREATE TRIGGER no_unstrike BEFORE DELETE ON struck_entries "
          "BEGIN SELECT RAISE(ABORT, 'tombstones are kept'); END");
  auto cleared = clear_live_log(t_.db(), root_);
  ASSERT_FALSE(cleared.has_value());
  // The message grows from the outside in: the whole operation, the step that failed, then the
  // text raised by the trigger.
  EXPECT_EQ(cleared.error().message(),
            "clearing live log: deleting struck entries: tombstones are kept");
  EXPECT_EQ(count("entries"), 3);
  EXPECT_EQ(count("entry_tag"), 3);
  EXPECT_EQ(count("jobs"), 3);
  // Files cannot be rolled back, so the directories may go only after the deletes have succeeded.
  EXPECT_TRUE(fs::exists(root_ / "entries" / "2026"));
  EXPECT_TRUE(fs::exists(root_ / "staging" / "abc"));
}

TEST(FleetEpochJson, WritesBothKeysInOrderAndReadsEitherForm) {
  EXPECT_EQ(utils::json::dump(to_json(FleetEpoch{})), R"({"counter":0,"origin":""})");
  EXPECT_EQ(utils::json::dump(to_json(FleetEpoch{3, "a"})), R"({"counter":3,"origin":"a"})");

  struct Case {
    const char* text;
    FleetEpoch want;
  };
  // Missing keys take their defaults, unknown keys are ignored, a null made_at counts as absent,
  // and a two-element array is read as counter then origin. The counter 9223372036854775806 is the
  // largest accepted, as it leaves room for one more step.
  const Case good[] = {
      {R"({"counter":2})", {2, ""}},
      {R"({})", {0, ""}},
      {R"({"origin":"b"})", {0, "b"}},
      {R"({"counter":9,"origin":"s","extra":[1]})", {9, "s"}},
      {R"([4,"s"])", {4, "s"}},
      {R"({"counter":9223372036854775806,"origin":""})",
       {std::numeric_limits<int64_t>::max() - 1, ""}},
      {R"({"counter":1,"origin":"a","made_at":null})", {1, "a"}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto json = utils::json::parse(c.text, utils::json::Duplicates::kRefuse);
    ASSERT_TRUE(json.has_value());
    auto epoch = from_json(*json);
    ASSERT_TRUE(epoch.has_value()) << epoch.error().message();
    EXPECT_EQ(*epoch, c.want);
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  // Two limits sit side by side: 9223372036854775808 does not fit in an int64_t and is out of
  // range, while 9223372036854775807 fits but could not be raised again. The array form obeys the
  // same limit.
  const Bad bad[] = {
      {R"("x")", "invalid type: string, expected struct FleetEpoch"},
      {R"(3)", "invalid type: number, expected struct FleetEpoch"},
      {R"(null)", "invalid type: null, expected struct FleetEpoch"},
      {R"({"counter":"2"})", "invalid type for counter: string, expected i64"},
      {R"({"counter":1.5})", "invalid type for counter: number, expected i64"},
      {R"({"counter":9223372036854775808})", "counter out of range"},
      {R"({"counter":9223372036854775807})", "counter leaves no room for a reset"},
      {R"([9223372036854775807,"a"])", "counter leaves no room for a reset"},
      {R"({"counter":1,"made_at":5})", "invalid type for made_at: number, expected a string"},
      {R"({"counter":1,"made_at":"soon"})", "reading made_at: invalid RFC 3339 time 'soon'"},
      {R"({"origin":7})", "invalid type for origin: number, expected a string"},
      {R"([1])", "invalid length 1, expected struct FleetEpoch with 2 elements"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto json = utils::json::parse(c.text, utils::json::Duplicates::kRefuse);
    // The text itself must parse, so that the error checked below can only come from from_json.
    ASSERT_TRUE(json.has_value());
    auto epoch = from_json(*json);
    ASSERT_FALSE(epoch.has_value());
    EXPECT_EQ(epoch.error().message(), c.error);
  }

  // A repeated key is stopped by the parser, before from_json could pick one of the two counters.
  EXPECT_FALSE(utils::json::parse(R"({"counter":1,"counter":2})", utils::json::Duplicates::kRefuse)
                   .has_value());

  // The time travels with the epoch and back, but does not make it another epoch.
  const FleetEpoch timed{3, "a", "2026-06-01T10:00:00.250+00:00"};
  const std::string text = utils::json::dump(to_json(timed));
  // made_at is written only when set. The outputs at the start of this test, made from epochs
  // without a time, have no such key.
  EXPECT_EQ(text, R"({"counter":3,"origin":"a","made_at":"2026-06-01T10:00:00.250+00:00"})");
  auto back = from_json(utils::json::parse(text, utils::json::Duplicates::kRefuse).value());
  ASSERT_TRUE(back.has_value());
  // Compared on its own, because the equality below ignores the time and would not notice its
  // loss.
  EXPECT_EQ(back->made_at, timed.made_at);
  EXPECT_EQ(*back, (FleetEpoch{3, "a"}));
}

}  // namespace
}  // namespace voruduv_studio::store::epoch
