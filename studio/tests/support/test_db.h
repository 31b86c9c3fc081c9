/*
 * Opens a database in a temporary directory for a test and runs SQL on it through one leased
 * connection. The TestDb constructor opens the pool and checks out the connection that insert,
 * exec and scalar then use; the free functions do the same work on a connection the caller passes.
 * Failures are recorded as gtest failures, not returned.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/models.h"
#include "db/pool.h"
#include "support/temp_dir.h"

namespace voruduv_studio::testing {

// Runs a statement that must succeed.
template <typename... Args>
void exec_sql(db::Connection& db, const std::string& sql, const Args&... args) {
  auto done = db.execute(sql, args...);
  // ASSERT leaves only this function: the calling test goes on with the failure recorded.
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// The first column of the first row, as text ("" when there is no row).
template <typename... Args>
std::string scalar_text(db::Connection& db, const std::string& sql, const Args&... args) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return "";
  stmt->bind_all(args...);
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value()) << sql;
  // `row` tells whether the step succeeded and `*row` whether it gave a row, so a failed step
  // yields "" too.
  return row && *row ? stmt->text(0) : "";
}

// A migrated studio database in a temporary directory with one connection checked out.
class TestDb {
 public:
  TestDb() {
    auto pool = db::open((dir_ / "voruduv.db").string());
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    // EXPECT does not leave the constructor, so this return does. The optionals then stay empty,
    // and db() and pool(), which dereference them unchecked, must not be called.
    if (!pool) return;
    pool_.emplace(std::move(*pool));
    auto lease = pool_->checkout();
    EXPECT_TRUE(lease.has_value());
    if (lease) lease_.emplace(std::move(*lease));
  }

  db::Connection& db() { return **lease_; }
  db::DbPool& pool() { return *pool_; }
  const TempDir& dir() const { return dir_; }

  // An uploaded entry as the upload route writes it.
  static db::models::NewEntry new_entry(const std::string& id, const std::string& stardate) {
    db::models::NewEntry entry;
    entry.id = id;
    entry.stardate = stardate;
    entry.mode = "note";
    entry.client_uuid = "client-" + id;
    entry.audio_path = "staging/" + id + "/audio.ogg";
    entry.tiers_json =
        R"({"t0_audio":{"present":true},"t1_transcript":{"present":false},)"
        R"("t2_punctuated":{"present":false},"t3_structured":{"present":false},)"
        R"("t4_tagged":{"present":false}})";
    entry.upload_status = "uploaded";
    entry.created_at = entry.updated_at = stardate;
    return entry;
  }

  void insert(const db::models::NewEntry& entry) {
    auto inserted = db::models::insert_entry(db(), entry);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }

  template <typename... Args>
  void exec(const std::string& sql, const Args&... args) {
    exec_sql(db(), sql, args...);
  }
  template <typename... Args>
  std::string scalar(const std::string& sql, const Args&... args) {
    return scalar_text(db(), sql, args...);
  }

 private:
  // Members are destroyed in reverse order, so this order matters: the lease goes first, then its
  // pool, and the directory is removed last.
  TempDir dir_;
  std::optional<db::DbPool> pool_;
  std::optional<db::Lease> lease_;
};

}  // namespace voruduv_studio::testing
