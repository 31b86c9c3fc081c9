/*
 * Checks an activity log table whose appends prune old rows and whose rows are read in pages from
 * newest to oldest, and the JSON a row turns into. The table tests share a fixture that opens a
 * real database file in a temporary directory and keeps one leased connection for the whole test,
 * so seeded rows, appends and counts see the same data. The wire test needs no database: it builds
 * rows by hand and compares whole JSON strings.
 */
#include "store/activity_log.h"

#include <optional>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/temp_dir.h"

namespace voruduv_studio::store::activity_log {
namespace {

using entry_notifier::DeviceRef;

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open((dir_ / "voruduv.db").string());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_.emplace(std::move(*pool));
    auto lease = pool_->checkout();
    ASSERT_TRUE(lease.has_value());
    lease_.emplace(std::move(*lease));
  }

  db::Connection& conn() { return **lease_; }

  Status append_kind(std::string_view kind) {
    return append(conn(), kind, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }

  // Rows with ids 1..count written in one statement, as if appended earlier.
  void seed(int count) {
    // The first row comes from SELECT 1, outside the i < ?1 test, so count must be at least 1; a
    // count of 0 would still insert id 1.
    auto done = conn().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO activity_log (id, at, kind) SELECT i, i, 'tier-complete' FROM n",
        count);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  int64_t scalar(const char* sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->int64(0);
  }

  std::vector<int32_t> page_ids(std::optional<int32_t> before, int64_t limit) {
    auto rows = read_page(conn(), before, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<int32_t> ids;
    // value_or keeps a failed read from being dereferenced: the expectation above has already
    // recorded the failure, and the caller gets an empty list.
    for (const auto& row : rows.value_or(std::vector<ActivityRow>{}))
      ids.push_back(row.id);
    return ids;
  }

  // Members are destroyed in reverse order: the lease goes first, then the pool, then the
  // directory that holds the database file. Another order would pull the pool or the file from
  // under a live connection.
  testing::TempDir dir_;
  std::optional<db::DbPool> pool_;
  std::optional<db::Lease> lease_;
};

TEST_F(ActivityLogTest, KeepsTheTenThousandHighestIds) {
  seed(9'999);
  // Row 10,000 fills the log exactly, so id 1 survives this append. The next one takes id 10,001
  // and pushes id 1 out.
  ASSERT_TRUE(append_kind("log-cleared").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log"), 10'000);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM activity_log"), 1);

  ASSERT_TRUE(append_kind("log-cleared").has_value());
  EXPECT_EQ(scalar("SELECT MAX(id) FROM activity_log"), 10'001);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log"), 10'000);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM activity_log"), 2);
}

TEST_F(ActivityLogTest, PrunesByIdRangeNotByCount) {
  // The append gets id 20,001, so ids up to 20,001 - 10,000 = 10,001 go: 10,001 is dropped and
  // 10,002 stays, although the table holds no more than six rows.
  for (int id : {5, 9'000, 10'001, 10'002, 20'000}) {
    ASSERT_TRUE(conn().execute("INSERT INTO activity_log (id, at, kind) VALUES (?1, 0, 'x')", id));
  }
  ASSERT_TRUE(append_kind("fleet-synced").has_value());
  EXPECT_EQ(page_ids(std::nullopt, 100), (std::vector<int32_t>{20'001, 20'000, 10'002}));
}

TEST_F(ActivityLogTest, PagesBackwardsWithClampedLimits) {
  seed(600);
  struct Case {
    std::optional<int32_t> before;
    int64_t limit;
    size_t count;
    int32_t first;
  };
  // Limits are clamped to 1..500: 0 and -7 give one row, 1000 gives 500. The before id is
  // exclusive, so 301 reaches ids 300 down to 1.
  const Case cases[] = {
      {std::nullopt, 100, 100, 600},  {std::nullopt, 0, 1, 600}, {std::nullopt, -7, 1, 600},
      {std::nullopt, 1000, 500, 600}, {301, 500, 300, 300},      {2, 10, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.value_or(0)) + " " + std::to_string(c.limit));
    const auto ids = page_ids(c.before, c.limit);
    // This check is fatal because front() on an empty list would be undefined.
    ASSERT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids.front(), c.first);
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  }
  EXPECT_TRUE(page_ids(1, 10).empty());
}

TEST_F(ActivityLogTest, StoresEveryColumnAsGiven) {
  // The timestamp does not fit in 32 bits, so narrowing it on the way in or out would fail the
  // comparison.
  ASSERT_TRUE(append(conn(), "entry-arrived", 1764000000123, "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                     "d", "pixel-7", "phone")
                  .has_value());
  auto rows = read_page(conn(), std::nullopt, 1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const ActivityRow& row = rows->front();
  EXPECT_EQ(row.id, 1);
  EXPECT_EQ(row.at, 1764000000123);
  EXPECT_EQ(row.kind, "entry-arrived");
  EXPECT_EQ(row.uuid, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(row.detail, "d");
  EXPECT_EQ(row.source_device_id, "pixel-7");
  EXPECT_EQ(row.source_node_kind, "phone");
}

TEST_F(ActivityLogTest, FailuresNameTheirStep) {
  // A refused delete fails the append after its row went in.
  ASSERT_TRUE(conn().execute_script(
      "CREATE TRIGGER no_prune BEFORE DELETE ON activity_log BEGIN SELECT RAISE(ABORT, 'kept'); "
      "END;"));
  // Seeding deletes nothing, so the trigger stays quiet until the append makes 10,001 rows and has
  // to prune id 1.
  seed(10'000);
  auto pruned = append_kind("tier-complete");
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().message(), "pruning activity_log: kept");
  // The append does not take its insert back when pruning fails: the caller gets an error, yet the
  // new row stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log"), 10'001);

  // SQLite fires no delete triggers for DROP TABLE, so no_prune cannot block it.
  ASSERT_TRUE(conn().execute_script("DROP TABLE activity_log;"));
  auto inserted = append_kind("tier-complete");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "inserting activity_log row: no such table: activity_log");
  auto page = read_page(conn(), std::nullopt, 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "reading activity_log page: no such table: activity_log");
}

TEST(ActivityLogWire, KeysInStoredOrderAndSourceOnlyWithBothColumns) {
  const auto dest = DeviceRef::studio("abc");
  const std::string dest_json =
      R"("dest":{"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"})";
  struct Case {
    const char* name;
    ActivityRow row;
    std::string json;
  };
  // Rows list at before kind and detail before the source columns, while the JSON has kind before
  // at and source before detail. The callsign depends on the node kind as well as the id: abc is
  // equatorial-swell as a studio and daring-fleet as a phone.
  const Case cases[] = {
      {"bare",
       {7, 42, "log-cleared", {}, {}, {}, {}},
       R"({"id":7,"kind":"log-cleared","at":42,)" + dest_json + "}"},
      {"full",
       {8, 43, "entry-arrived", "u-1", "d", "abc", "phone"},
       R"({"id":8,"kind":"entry-arrived","at":43,)" + dest_json +
           R"(,"uuid":"u-1","source":{"device_id":"abc","node_kind":"phone",)"
           R"("callsign":"daring-fleet"},"detail":"d"})"},
      {"studio source",
       {9, 44, "fleet-synced", {}, "2 entries", "abc", "studio"},
       R"({"id":9,"kind":"fleet-synced","at":44,)" + dest_json +
           R"(,"source":{"device_id":"abc","node_kind":"studio","callsign":"equatorial-swell"},)"
           R"("detail":"2 entries"})"},
      {"other kind is a phone",
       {10, 45, "entry-arrived", {}, {}, "abc", "tablet"},
       R"({"id":10,"kind":"entry-arrived","at":45,)" + dest_json +
           R"(,"source":{"device_id":"abc","node_kind":"phone","callsign":"daring-fleet"}})"},
      {"kind without id",
       {11, 46, "entry-arrived", {}, {}, {}, "studio"},
       R"({"id":11,"kind":"entry-arrived","at":46,)" + dest_json + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::json::dump(into_wire(c.row, dest)), c.json);
  }
}

}  // namespace
}  // namespace voruduv_studio::store::activity_log
