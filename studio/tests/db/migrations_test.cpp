/*
 * Runs the embedded migrations against real SQLite files and checks the schema and data they
 * leave. A new database must reach the last version, and a second open must change nothing. The
 * upgrade tests stop at an earlier version, seed rows through a plain connection, close it, and
 * let open() run the rest before they read the results. Other tests cover a run without WAL mode
 * and how version strings are formed. Results are mostly read as lists of text, so one comparison
 * covers values, row count and order.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/pool.h"
#include "support/temp_dir.h"

namespace voruduv_studio::db {
namespace {

using testing::TempDir;

// Returns one column of every row as text, in the order the query gives. Columns count from 0. A
// step that fails ends the list just as the last row does.
std::vector<std::string> column_texts(Connection& db, const char* sql, int column = 0) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions. The check below then leaves early with an empty list.
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message();
  if (!stmt) return out;
  while (stmt->step().value_or(false)) out.push_back(stmt->text(column));
  return out;
}

// Joins the stored SQL of the whole schema into one string for comparing two opens. Sorting by
// name makes it independent of the order of creation.
std::string schema_text(Connection& db) {
  std::string out;
  for (auto& sql : column_texts(db, "SELECT sql FROM sqlite_master ORDER BY name")) out += sql + "\n";
  return out;
}

TEST(Migrations, FreshDatabaseReachesTheLastVersionInWalMode) {
  TempDir dir;
  auto pool = open((dir / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  // Declared outside the block so they outlive the first lease, which goes back to its pool before
  // the file is opened again.
  std::string before;
  std::vector<std::string> run_on;
  {
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  Connection& db = **lease;

  EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto versions = column_texts(db, "SELECT version FROM schema_migrations ORDER BY version");
  ASSERT_EQ(versions.size(), 23u);
  EXPECT_EQ(versions.front(), "20260526000001");
  EXPECT_EQ(versions.back(), "20261218000023");
  // The table starts with one row: id 1, counter 0, an empty origin and a NULL made_at, which
  // print as 1,0,[],-. The brackets make the empty origin visible.
  EXPECT_EQ(column_texts(db, "SELECT id || ',' || counter || ',[' || origin || '],' || "
                             "IFNULL(made_at, '-') FROM fleet_meta"),
            std::vector<std::string>{"1,0,[],-"});
  // Column 1 of table_info is the column name; column 0 is its position. Rows come in table order,
  // so a column added in another place fails here too.
  EXPECT_EQ(column_texts(db, "PRAGMA table_info(entries)", 1),
            (std::vector<std::string>{"id", "stardate", "duration_s", "mode", "capture_surface",
                                      "device_id", "client_uuid", "audio_path", "schema_version",
                                      "tiers_json", "upload_status", "upload_result_json",
                                      "tag_json", "tag_accepted_at", "body_tier_pin", "error",
                                      "created_at", "updated_at", "enrichments_json", "flag",
                                      "watch_state", "is_starred"}));
  EXPECT_EQ(column_texts(db, "PRAGMA table_info(jobs)", 1),
            (std::vector<std::string>{"id", "entry_id", "stage", "status", "retry_count", "error",
                                      "created_at", "updated_at", "started_at", "finished_at"}));
  EXPECT_EQ(column_texts(db, "PRAGMA table_info(peers)", 1).size(), 18u);
  EXPECT_EQ(column_texts(db, "PRAGMA table_info(activity_log)", 1),
            (std::vector<std::string>{"id", "at", "kind", "uuid", "detail", "source_device_id",
                                      "source_node_kind"}));
  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no SQL text. The filter
  // leaves them out, so only indexes created by name are listed.
  EXPECT_EQ(column_texts(db,
                         "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                         "ORDER BY name"),
            (std::vector<std::string>{"entries_client_uuid", "entries_on_watch", "entries_stardate",
                                      "jobs_entry", "jobs_status", "peers_pending_token",
                                      "peers_status", "peers_wg_pubkey_active"}));
  // Each table must exist, since the query would not prepare otherwise, and must start without
  // rows.
  for (const char* table : {"entries", "jobs", "peers", "entries_fts", "struck_entries",
                            "opinions", "activity_log", "tag", "entry_tag"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(column_texts(db, ("SELECT COUNT(*) FROM " + std::string(table)).c_str()),
              std::vector<std::string>{"0"});
  }

  before = schema_text(db);
  // The second open must leave these values as they are. A migration that was recorded again with
  // a new time would show up here even if the schema came out the same.
  run_on = column_texts(db, "SELECT run_on FROM schema_migrations ORDER BY version");
  }
  auto reopened = open((dir / "voruduv.db").string());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto again = reopened->checkout();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(schema_text(**again), before);
  EXPECT_EQ(column_texts(**again, "SELECT run_on FROM schema_migrations ORDER BY version"), run_on);
}

class Upgrade : public ::testing::Test {
 protected:
  // A database carried through the first `count` migrations, the way an older studio left it.
  std::unique_ptr<Connection> older(size_t count) {
    auto db = Connection::open(path_);
    EXPECT_TRUE(db.has_value());
    // Must come before the migrations. The first one asks for WAL mode inside a transaction, which
    // SQLite refuses unless the database is already in that mode.
    EXPECT_TRUE((*db)->execute_script("PRAGMA journal_mode = WAL;").has_value());
    // Applies only a prefix of the list, so the rest is still pending when the test later calls
    // open() on the same path.
    auto ran = run_pending(**db, embedded_migrations().first(count));
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return std::move(*db);
  }

  // A null pointer is stored as SQL NULL. The statement names the tag and flag columns, so the
  // database must already be migrated far enough to have them; tests that start from version 1
  // write their own INSERT. The client_uuid is derived from the id and so differs between rows
  // with different ids.
  void seed_entry(Connection& db, const std::string& id, const char* tag_json, const char* flag,
                  const char* tag_accepted_at, const char* updated_at) {
    auto inserted = db.execute(
        "INSERT INTO entries (id, stardate, mode, client_uuid, audio_path, tiers_json, "
        "tag_json, tag_accepted_at, flag, created_at, updated_at) "
        "VALUES (?, '2026-06-05T09:15:00+00:00', 'note', ?, 'a.ogg', '{}', ?, ?, ?, "
        "'2026-06-01T00:00:00+00:00', ?)",
        id, "client-" + id, tag_json ? std::optional<std::string>(tag_json) : std::nullopt,
        tag_accepted_at ? std::optional<std::string>(tag_accepted_at) : std::nullopt,
        flag ? std::optional<std::string>(flag) : std::nullopt, updated_at);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }

  // Must stay ahead of path_, whose initializer reads it. Members are built in the order they are
  // declared.
  TempDir dir_;
  std::string path_ = (dir_ / "voruduv.db").string();
};

TEST_F(Upgrade, FromFifteenBackfillsTagsAndStars) {
  {
    // Seven rows for the backfill rules. Only e1 to e3 have both a destination and a tag state
    // that is carried over. e4 was dismissed, e5 has no state, e6 has an empty destination and e7
    // has no tag JSON at all, so these four get no entry_tag row. The flag is handled apart from
    // the tag: e4 still gets its star. The connection closes with this block, before open()
    // migrates the file.
    auto db = older(15);
    seed_entry(*db, "e1", R"({"suggested_destination":"garden","tag_state":"accepted"})",
               "critical", "2026-06-03T00:00:00+00:00", "2026-06-04T00:00:00+00:00");
    seed_entry(*db, "e2", R"({"suggested_destination":"garden","tag_state":"proposed"})", "routine",
               nullptr, "2026-06-02T00:00:00+00:00");
    seed_entry(*db, "e3", R"({"suggested_destination":"taxes","tag_state":"manually_tagged"})",
               nullptr, nullptr, "2026-06-06T00:00:00+00:00");
    seed_entry(*db, "e4", R"({"suggested_destination":"gym","tag_state":"dismissed"})", "critical",
               nullptr, "2026-06-02T00:00:00+00:00");
    seed_entry(*db, "e5", R"({"suggested_destination":"music"})", nullptr, nullptr,
               "2026-06-02T00:00:00+00:00");
    seed_entry(*db, "e6", R"({"suggested_destination":"","tag_state":"accepted"})", nullptr, nullptr,
               "2026-06-02T00:00:00+00:00");
    seed_entry(*db, "e7", nullptr, "observation", nullptr, "2026-06-02T00:00:00+00:00");
    // A version that is not among the embedded ones. Opening must tolerate it and keep its row,
    // which gives 23 + 1 = 24 below.
    ASSERT_TRUE(db->execute("INSERT INTO schema_migrations (version) VALUES ('20990101000099')")
                    .has_value());
  }
  auto pool = open(path_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto lease = pool->checkout();
  Connection& db = **lease;

  EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM schema_migrations"),
            std::vector<std::string>{"24"});
  // The time is tag_accepted_at where there is one, else updated_at: e1 takes June 3 although it
  // was updated on June 4, while e3 has no acceptance time and takes June 6. A proposed tag has
  // model as its source; the accepted and manual ones have pellan.
  EXPECT_EQ(column_texts(db,
                         "SELECT entry_id || '|' || tag_value || '|' || state || '|' || source || "
                         "'|' || ts FROM entry_tag ORDER BY entry_id"),
            (std::vector<std::string>{
                "e1|garden|accepted|pellan|2026-06-03T00:00:00+00:00",
                "e2|garden|proposed|model|2026-06-02T00:00:00+00:00",
                "e3|taxes|manually_tagged|pellan|2026-06-06T00:00:00+00:00",
            }));
  // Entries that share a destination share one tag row, and first_seen is the earliest of their
  // times: garden has June 3 from e1 and June 2 from e2, so June 2 is kept.
  EXPECT_EQ(column_texts(db,
                         "SELECT value || '|' || facet || '|' || first_seen || '|' || "
                         "IFNULL(color, 'null') FROM tag ORDER BY value"),
            (std::vector<std::string>{"garden|destination|2026-06-02T00:00:00+00:00|null",
                                      "taxes|destination|2026-06-06T00:00:00+00:00|null"}));
  // Only the critical flag becomes a star. The other five of the seven rows are left NULL rather
  // than 0, as the next check counts.
  EXPECT_EQ(column_texts(db, "SELECT id FROM entries WHERE is_starred = 1 ORDER BY id"),
            (std::vector<std::string>{"e1", "e4"}));
  EXPECT_EQ(column_texts(db, "SELECT COUNT(*) FROM entries WHERE is_starred IS NULL"),
            std::vector<std::string>{"5"});
  auto columns = column_texts(db, "PRAGMA table_info(entries)", 1);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "tags_json"), 0);
  // The same number of columns as in a freshly created database, so both routes end with an
  // entries table of equal width.
  EXPECT_EQ(columns.size(), 22u);
}

TEST_F(Upgrade, FromEighteenDropsTheTagsOfStruckEntriesAndKeepsTheEpoch) {
  {
    auto db = older(18);
    seed_entry(*db, "kept", nullptr, nullptr, nullptr, "2026-06-02T00:00:00+00:00");
    seed_entry(*db, "struck", nullptr, nullptr, nullptr, "2026-06-02T00:00:00+00:00");
    // Both entries carry the same tag, and only one of them is listed as struck. The uuid there
    // matches the entry id, not its client_uuid, which would be client-struck. The counter and
    // origin are given values of their own so that a reset to 0 and empty text would be noticed.
    for (const char* sql :
         {"INSERT INTO tag (value, facet, first_seen) VALUES ('garden', 'destination', 't')",
          "INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES "
          "('kept', 'garden', 'accepted', 'pellan', 't'), "
          "('struck', 'garden', 'accepted', 'pellan', 't')",
          "INSERT INTO struck_entries (uuid, struck_at) VALUES ('struck', 't')",
          "UPDATE fleet_meta SET counter = 3, origin = 'studio-a'"}) {
      ASSERT_TRUE(db->execute(sql).has_value()) << sql;
    }
  }
  auto pool = open(path_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto lease = pool->checkout();
  // The struck entry's own row was seeded as well, so its tag has to be removed because of the
  // struck_entries record, not because the entry is absent.
  EXPECT_EQ(column_texts(**lease, "SELECT entry_id FROM entry_tag"),
            std::vector<std::string>{"kept"});
  // Counter and origin come through unchanged, and made_at stays NULL: the upgrade does not invent
  // a time for it.
  EXPECT_EQ(column_texts(**lease, "SELECT counter || '/' || origin || '/' || "
                                  "IFNULL(made_at, 'none') FROM fleet_meta"),
            std::vector<std::string>{"3/studio-a/none"});
}

// An earlier build kept ids as devices sent them; iOS sends its UUIDs in upper case.
TEST_F(Upgrade, FromTwentyStoresIdsCanonicallyAndMergesEachDevicesRows) {
  // The canonical form: lower case, with hyphens, and without braces or a urn prefix. The rows
  // below spell ids in several ways that must all end up in this form.
  const std::string lower = "0a1b2c3d-0000-4000-8000-00000000abcd";
  {
    // At this version peers can still hold several rows for one device, as long as the spellings
    // differ. The SQL below joins 20 and 12 digits to form the 32-digit spelling without hyphens.
    auto db = older(20);
    for (const char* sql :
         {// One phone, paired under its upper-case id, then asking again under the lower-case
          // one: the active row and its token win.
          "INSERT INTO peers (device_id, upload_token, status, paired_at, approved_at) VALUES "
          "('0A1B2C3D-0000-4000-8000-00000000ABCD', 'tok-active', 'active', "
          "'2026-06-01T00:00:00+00:00', '2026-06-01T00:00:00+00:00')",
          "INSERT INTO peers (device_id, status, pending_token, requested_at) VALUES "
          "('0a1b2c3d-0000-4000-8000-00000000abcd', 'pending', 'p1', "
          "'2026-06-09T00:00:00+00:00')",
          // Another in three spellings, none active: the newest request stays.
          "INSERT INTO peers (device_id, status, denied_at, requested_at) VALUES "
          "('{1A1B2C3D-0000-4000-8000-00000000ABCD}', 'denied', 't', "
          "'2026-06-01T00:00:00+00:00')",
          "INSERT INTO peers (device_id, status, pending_token, requested_at) VALUES "
          "('1A1B2C3D000040008000' || '00000000ABCD', 'pending', 'p2', "
          "'2026-06-02T00:00:00+00:00')",
          "INSERT INTO peers (device_id, status, pending_token, requested_at) VALUES "
          "('urn:uuid:1a1b2c3d-0000-4000-8000-00000000abcd', 'pending', 'p3', "
          "'2026-06-05T00:00:00+00:00')",
          // Ids that are no UUID keep their spelling.
          "INSERT INTO peers (device_id, status, upload_token) VALUES "
          "('Desktop-ABC', 'active', 'tok-desk')",
          "INSERT INTO entries (id, stardate, mode, device_id, client_uuid, audio_path, "
          "tiers_json, created_at, updated_at) VALUES ('e1', 's', 'note', "
          "'0A1B2C3D-0000-4000-8000-00000000ABCD', 'c1', 'a', '{}', 't', 't'), "
          "('e2', 's', 'note', 'My-Laptop', 'c2', 'a', '{}', 't', 't'), "
          "('e3', 's', 'note', NULL, 'c3', 'a', '{}', 't', 't')",
          "INSERT INTO activity_log (at, kind, source_device_id) VALUES "
          "(1, 'entry-arrived', '0A1B2C3D-0000-4000-8000-00000000ABCD')",
          "INSERT INTO opinions (key, origin_device) VALUES "
          "('k', '2A1B2C3D-0000-4000-8000-00000000ABCD')"}) {
      auto ran = db->execute(sql);
      ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().message();
    }
  }
  auto pool = open(path_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto lease = pool->checkout();
  Connection& db = **lease;
  // For the first phone the active row wins although the pending request is eight days newer, so
  // p1 is gone. For the second, the requests date from June 1, 2 and 5, so p3 stays and takes the
  // canonical id. The first phone's token_collected_at is filled with the June 1 time of its
  // pairing and approval; the desktop row was seeded with neither time and stays empty. Digits
  // sort before letters, which puts Desktop-ABC last.
  EXPECT_EQ(column_texts(db,
                         "SELECT device_id || '|' || status || '|' || IFNULL(upload_token, '-') || "
                         "'|' || IFNULL(pending_token, '-') || '|' || "
                         "IFNULL(token_collected_at, '-') FROM peers ORDER BY device_id"),
            (std::vector<std::string>{
                lower + "|active|tok-active|-|2026-06-01T00:00:00+00:00",
                "1a1b2c3d-0000-4000-8000-00000000abcd|pending|-|p3|-",
                "Desktop-ABC|active|tok-desk|-|-",
            }));
  // An id that is no UUID keeps its capitals, and a missing id stays NULL instead of becoming
  // text.
  EXPECT_EQ(column_texts(db, "SELECT IFNULL(device_id, 'null') FROM entries ORDER BY id"),
            (std::vector<std::string>{lower, "My-Laptop", "null"}));
  // The tables that refer to a device must be rewritten along with peers, or their rows would no
  // longer match the device they came from.
  EXPECT_EQ(column_texts(db, "SELECT source_device_id FROM activity_log"),
            std::vector<std::string>{lower});
  EXPECT_EQ(column_texts(db, "SELECT origin_device FROM opinions"),
            std::vector<std::string>{"2a1b2c3d-0000-4000-8000-00000000abcd"});
}

TEST_F(Upgrade, FromTwentyTwoIndexesTheRowsAlreadyOnWatch) {
  {
    auto db = older(22);
    // This row's watch_state is never set by the test, while the other two get explicit values
    // below. It stands for an entry that nobody has acted on yet.
    seed_entry(*db, "fresh", nullptr, nullptr, nullptr, "t");
    seed_entry(*db, "kept", nullptr, nullptr, nullptr, "t");
    seed_entry(*db, "down", nullptr, nullptr, nullptr, "t");
    ASSERT_TRUE(db->execute("UPDATE entries SET watch_state = 'on_watch' WHERE id = 'kept'"));
    ASSERT_TRUE(db->execute("UPDATE entries SET watch_state = 'stood_down' WHERE id = 'down'"));
  }
  auto pool = open(path_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto lease = pool->checkout();
  // INDEXED BY makes SQLite reject the statement if the index is missing or cannot serve the
  // query, so getting rows at all shows that it can be used. A NULL watch_state counts as on
  // watch. seed_entry gives each row the same stardate, so the id decides the order.
  EXPECT_EQ(column_texts(**lease, "SELECT id FROM entries INDEXED BY entries_on_watch "
                                  "WHERE watch_state = 'on_watch' OR watch_state IS NULL "
                                  "ORDER BY stardate, id"),
            (std::vector<std::string>{"fresh", "kept"}));
}

TEST_F(Upgrade, TableRebuildsKeepRowsAndIds) {
  {
    // Starts from the first migration alone, so the rows pass through every later change to their
    // tables.
    auto db = older(1);
    ASSERT_TRUE(db->execute("INSERT INTO entries (id, stardate, mode, client_uuid, audio_path, "
                            "tiers_json, created_at, updated_at) "
                            "VALUES ('e1', 's', 'note', 'c1', 'a.ogg', '{}', 't', 't')")
                    .has_value());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db->execute("INSERT INTO jobs (entry_id, stage, created_at, updated_at) "
                              "VALUES ('e1', 'transcribe', 't', 't')")
                      .has_value());
    }
    // Leaves jobs 1 and 2, so the check below can tell ids that were copied from a table that was
    // filled some other way.
    ASSERT_TRUE(db->execute("DELETE FROM jobs WHERE id = 3").has_value());
    ASSERT_TRUE(db->execute("INSERT INTO peers (device_id, wg_pubkey, upload_token, allowed_ip, "
                            "paired_at) VALUES ('phone', 'key', 'token', '10.0.0.2', 'p')")
                    .has_value());
  }
  auto pool = open(path_);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto lease = pool->checkout();
  EXPECT_EQ(column_texts(**lease, "SELECT id FROM jobs ORDER BY id"),
            (std::vector<std::string>{"1", "2"}));
  // The peer was stored with a paired_at of p and no status. It counts as active afterwards, and p
  // serves as both its request and its approval time.
  EXPECT_EQ(column_texts(**lease,
                         "SELECT device_id || '|' || status || '|' || requested_at || '|' || "
                         "approved_at || '|' || IFNULL(pending_token, 'null') FROM peers"),
            std::vector<std::string>{"phone|active|p|p|null"});
  // The rebuilt table still cascades and still admits the newest stage.
  ASSERT_TRUE((*lease)
                  ->execute("INSERT INTO jobs (entry_id, stage, created_at, updated_at) "
                            "VALUES ('e1', 'smell_test', 't', 't')")
                  .has_value());
  // Three jobs exist at this point, the two old ones and the one just added. Deleting the entry
  // must remove them all, which also needs foreign keys to be switched on for the pooled
  // connection.
  ASSERT_TRUE((*lease)->execute("DELETE FROM entries").has_value());
  EXPECT_EQ(column_texts(**lease, "SELECT COUNT(*) FROM jobs"), std::vector<std::string>{"0"});
}

TEST(Migrations, FailOnADatabaseNotYetInWalModeAndLeaveNothingBehind) {
  TempDir dir;
  auto db = Connection::open((dir / "plain.db").string());
  ASSERT_TRUE(db.has_value());
  // Unlike older(), nothing has switched this database to WAL, so the very first migration fails
  // and its version is named in the error.
  auto ran = run_pending(**db, embedded_migrations());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(),
            "migration failed: Failed to run 20260526000001 with: cannot change into wal mode "
            "from within a transaction");
  // The bookkeeping table is created before the first migration runs and stays. It holds no row,
  // so the failed version still counts as pending.
  EXPECT_EQ(column_texts(**db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            std::vector<std::string>{"schema_migrations"});
  EXPECT_EQ(column_texts(**db, "SELECT COUNT(*) FROM schema_migrations"),
            std::vector<std::string>{"0"});
}

TEST(Migrations, VersionIsTheDatedSequenceWithoutHyphens) {
  // The part before the underscore loses its hyphens and the name after it is dropped:
  // 2026-05-26-000001 becomes 20260526000001. The fixed width makes text order the same as date
  // order.
  EXPECT_EQ(migration_version("2026-05-26-000001_initial"), "20260526000001");
  EXPECT_EQ(migration_version("2026-06-26-000018_activity_source"), "20260626000018");
}

}  // namespace
}  // namespace voruduv_studio::db
