/*
 * Exercises the database schema through real SQL, checking which rows the tables refuse, what a
 * delete takes with it, and how a stored entry reads back. Statements go through run() or
 * execute(), whose error carries the SQLite message the tests compare, while count() and load()
 * look at the state left behind. Rows must be added parents first: a job needs its entry, so tests
 * insert "e1" before anything that refers to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/models.h"
#include "db/pool.h"
#include "support/test_db.h"

namespace voruduv_studio::db {
namespace {

// GoogleTest builds a new fixture object for each test, so each gets its own db_ and can reuse ids
// such as "e1" without clashing with another test.
class Schema : public ::testing::Test {
 protected:
  Connection& db() { return db_.db(); }

  static models::NewEntry new_entry(const std::string& id) {
    return testing::TestDb::new_entry(id, "2026-06-05T09:15:00+00:00");
  }

  // Drops the statement's result and keeps just success or the error, so callers can assert on
  // has_value() or inspect the message.
  Status run(const std::string& sql) {
    auto done = db().execute(sql);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  // The scalar arrives as text and is parsed here; std::stoll throws if it is not a number, so
  // pass queries that yield one integer, such as COUNT(*).
  int64_t count(const std::string& sql) { return std::stoll(db_.scalar(sql)); }

  // Selects kEntryColumns because read_entry decodes that same statement. A missing row and a
  // failed step both come back as nullopt.
  std::optional<models::Entry> load(const std::string& id) {
    auto stmt = db().prepare(std::string("SELECT ") + models::kEntryColumns +
                             " FROM entries WHERE id = ?");
    EXPECT_TRUE(stmt.has_value());
    stmt->bind_all(id);
    if (!stmt->step().value_or(false)) return std::nullopt;
    auto entry = models::read_entry(*stmt);
    EXPECT_TRUE(entry.has_value()) << entry.error().message();
    return entry ? std::optional(*entry) : std::nullopt;
  }

  testing::TestDb db_;
};

TEST_F(Schema, ConstraintsRefuseBadRows) {
  // These two rows are the targets of the cases below. The jobs cases need "e1" to exist so that
  // their foreign key holds, and the peers UPDATE needs "p1", since an UPDATE that matches no row
  // succeeds without testing the constraint.
  ASSERT_TRUE(models::insert_entry(db(), new_entry("e1")).has_value());
  ASSERT_TRUE(run("INSERT INTO peers (device_id, status) VALUES ('p1', 'pending')").has_value());
  // Each statement is meant to break one rule. The first has the mode 'memo'; the second switches
  // to 'note' and a new id but reuses 'client-e1', the client_uuid that new_entry gave "e1", so
  // the uniqueness rule is what refuses it.
  struct Case {
    const char* sql;
    const char* error_start;
  } cases[] = {
      {"INSERT INTO entries (id, stardate, mode, client_uuid, audio_path, tiers_json, created_at, "
       "updated_at) VALUES ('e2', 's', 'memo', 'c2', 'a', '{}', 't', 't')",
       "CHECK constraint failed"},
      {"INSERT INTO entries (id, stardate, mode, client_uuid, audio_path, tiers_json, created_at, "
       "updated_at) VALUES ('e2', 's', 'note', 'client-e1', 'a', '{}', 't', 't')",
       "UNIQUE constraint failed: entries.client_uuid"},
      {"INSERT INTO jobs (entry_id, stage, created_at, updated_at) VALUES ('e1', 'bake', 't', 't')",
       "CHECK constraint failed"},
      {"INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
       "VALUES ('e1', 'clean_t2', 'paused', 't', 't')",
       "CHECK constraint failed"},
      {"INSERT INTO jobs (entry_id, stage, created_at, updated_at) "
       "VALUES ('nobody', 'transcribe', 't', 't')",
       "FOREIGN KEY constraint failed"},
      {"UPDATE peers SET status = 'lost' WHERE device_id = 'p1'", "CHECK constraint failed"},
      {"INSERT INTO fleet_meta (id, counter, origin) VALUES (2, 0, '')",
       "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto done = run(c.sql);
    ASSERT_FALSE(done.has_value());
    // A prefix is compared because SQLite adds the name or expression of the failed constraint
    // after "CHECK constraint failed".
    EXPECT_TRUE(done.error().message().starts_with(c.error_start)) << done.error().message();
    EXPECT_EQ(done.error().kind(), ErrorKind::kDatabase);
  }
  // Every stage of the queue is admitted.
  for (const char* stage : {"transcribe", "clean", "clean_t2", "clean_t3", "clean_t4",
                            "pass_action_items", "smell_test"}) {
    SCOPED_TRACE(stage);
    auto job = db().execute(
        "INSERT INTO jobs (entry_id, stage, created_at, updated_at) VALUES ('e1', ?, 't', 't')",
        stage);
    EXPECT_TRUE(job.has_value()) << job.error().message();
  }
}

TEST_F(Schema, DeletingAnEntryCascadesToJobsOnly) {
  ASSERT_TRUE(models::insert_entry(db(), new_entry("e1")).has_value());
  ASSERT_TRUE(run("INSERT INTO jobs (entry_id, stage, created_at, updated_at) "
                  "VALUES ('e1', 'transcribe', 't', 't')")
                  .has_value());
  ASSERT_TRUE(run("INSERT INTO entry_tag (entry_id, tag_value, state, ts) "
                  "VALUES ('e1', 'garden', 'accepted', 't')")
                  .has_value());
  ASSERT_TRUE(run("INSERT INTO struck_entries (uuid, struck_at) VALUES ('e1', 't')").has_value());
  ASSERT_TRUE(run("INSERT INTO entries_fts (entry_id, body) VALUES ('e1', 'words')").has_value());
  // Through a second pooled connection: every connection enforces foreign keys.
  {
    // SQLite keeps foreign key enforcement as a per-connection setting. On a connection without
    // it, this DELETE would succeed and leave the job orphaned, and the first count below would be
    // 1.
    auto other = db_.pool().checkout();
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->execute("DELETE FROM entries WHERE id = 'e1'").has_value());
  }
  // Only the job goes. The tag, the struck record and the search text all carry 'e1' too but
  // outlive the entry, so code that deletes entries has to clear them itself if they should go.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entry_tag"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM struck_entries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entries_fts"), 1);
}

TEST_F(Schema, PeerKeysAreUniqueOnlyAmongActiveRows) {
  // A null key or pending pointer becomes an empty optional, which binds as SQL NULL rather than
  // as an empty string. The difference matters because a SQLite unique index treats NULLs as
  // distinct.
  auto insert = [&](const char* id, const char* key, const char* status, const char* pending) {
    return db().execute(
        "INSERT INTO peers (device_id, wg_pubkey, status, pending_token) VALUES (?, ?, ?, ?)", id,
        key ? std::optional<std::string>(key) : std::nullopt, status,
        pending ? std::optional<std::string>(pending) : std::nullopt);
  };
  // Key "key1" may sit on an active row and a revoked one together, and two active rows may both
  // lack a key. A second active row with "key1" is the first to be refused.
  EXPECT_TRUE(insert("a", "key1", "active", nullptr).has_value());
  EXPECT_TRUE(insert("b", "key1", "revoked", nullptr).has_value());
  EXPECT_TRUE(insert("c", nullptr, "active", nullptr).has_value());
  EXPECT_TRUE(insert("d", nullptr, "active", nullptr).has_value());
  auto twin = insert("e", "key1", "active", nullptr);
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(twin.error().message(), "UNIQUE constraint failed: peers.wg_pubkey");
  // Reactivating the revoked twin collides too.
  EXPECT_FALSE(run("UPDATE peers SET status = 'active' WHERE device_id = 'b'").has_value());

  EXPECT_TRUE(insert("f", nullptr, "pending", "cap-1").has_value());
  // Unlike the key, the token collides across statuses: "f" is pending and "g" is denied, yet the
  // second "cap-1" is refused.
  auto same_token = insert("g", nullptr, "denied", "cap-1");
  ASSERT_FALSE(same_token.has_value());
  EXPECT_EQ(same_token.error().message(), "UNIQUE constraint failed: peers.pending_token");
}

TEST_F(Schema, NewEntryLoadsWithItsOptionalColumnsAbsent) {
  auto entry = new_entry("e1");
  entry.duration_s = 12.5;
  entry.device_id = "phone-1";
  ASSERT_TRUE(models::insert_entry(db(), entry).has_value());
  auto loaded = load("e1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->duration_s, 12.5);
  EXPECT_EQ(loaded->device_id, "phone-1");
  EXPECT_EQ(loaded->schema_version, 1);
  EXPECT_EQ(loaded->tiers_json, entry.tiers_json);
  // These are optionals, so the chain tests for presence, not value: an is_starred holding false
  // would still fail here.
  EXPECT_FALSE(loaded->capture_surface || loaded->tag_json || loaded->enrichments_json ||
               loaded->flag || loaded->watch_state || loaded->error || loaded->is_starred ||
               loaded->upload_result_json || loaded->body_tier_pin || loaded->tag_accepted_at);

  // The column is an integer read as optional<bool>: 0 gives false, any other number tried here,
  // including 7, gives true, and NULL stays empty instead of turning into false.
  struct Case {
    const char* value;
    std::optional<bool> starred;
  } cases[] = {{"0", false}, {"1", true}, {"7", true}, {"NULL", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(run(std::string("UPDATE entries SET is_starred = ") + c.value).has_value());
    EXPECT_EQ(load("e1")->is_starred, c.starred);
  }
}

}  // namespace
}  // namespace voruduv_studio::db
