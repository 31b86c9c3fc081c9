/*
 * Tests the connection pool, its leases, and the transactions and statements used on leased
 * connections, all on real SQLite files. A checkout hands out a Lease that returns its connection
 * when destroyed, and callers beyond the pool's size wait for one until a time limit. Writers on
 * separate connections wait for each other through SQLite's busy timeout. Transactions undo their
 * work unless committed, and statements with the same text can be in use together.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace voruduv_studio::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Shortens the wait for tests that expect a checkout to time out. The pool size keeps its default.
PoolOptions short_wait() {
  PoolOptions options;
  options.checkout_wait = 200ms;
  return options;
}

// Reads the first column of the first row. The query must yield at least one row.
int64_t scalar(Connection& connection, const char* sql) {
  auto stmt = connection.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value());
  return stmt->int64(0);
}

TEST(DbPool, NinthCheckoutTimesOutUntilALeaseReturns) {
  TempDir dir;
  auto pool = DbPool::create((dir / "voruduv.db").string(), short_wait());
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  std::vector<Lease> leases;
  // Eight is the default size, so this takes every connection and leaves none for the ninth
  // caller.
  for (int i = 0; i < 8; ++i) {
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    // Every connection carries its settings before it is first handed out.
    EXPECT_EQ(scalar(**lease, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(**lease, "PRAGMA busy_timeout"), 5000);
    leases.push_back(std::move(*lease));
  }
  auto ninth = pool->checkout();
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().message(), "timed out waiting for connection");
  EXPECT_EQ(ninth.error().kind(), ErrorKind::kDatabase);

  // Destroying the lease is what returns the connection. No other call is needed.
  leases.pop_back();
  auto again = pool->checkout();
  EXPECT_TRUE(again.has_value());
}

TEST(DbPool, WaitingCheckoutTakesTheConnectionAnotherThreadReturns) {
  TempDir dir;
  PoolOptions options;
  // With a single connection, the second checkout can only succeed with the one that the other
  // thread gives back.
  options.size = 1;
  auto pool = DbPool::create((dir / "voruduv.db").string(), options);
  ASSERT_TRUE(pool.has_value());
  auto held = pool->checkout();
  ASSERT_TRUE(held.has_value());
  // The optional lets the thread destroy the lease at a moment of its choosing. The test holds
  // whether the release comes before the checkout or while it is waiting.
  std::optional<Lease> slot(std::move(*held));
  std::thread releaser([&] { slot.reset(); });
  auto waited = pool->checkout();
  releaser.join();
  EXPECT_TRUE(waited.has_value());
}

TEST(DbPool, UnopenableFileFailsWithTheLastOpenError) {
  // SQLite creates a missing file but not a missing directory, so each attempt to open fails until
  // the wait runs out. The message then ends with SQLite's own reason.
  auto pool = open("/nonexistent-ostrelle-dir/voruduv.db", short_wait());
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(),
            "failed to build database pool: timed out waiting for connection: unable to open "
            "database file");
}

TEST(DbPool, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  TempDir dir;
  auto pool = open((dir / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto first = pool->checkout();
  ASSERT_TRUE(first.has_value());
  // Immediate mode takes the write lock at the start instead of at the first write.
  auto holding = Transaction::begin(**first, TransactionMode::kImmediate);
  ASSERT_TRUE(holding.has_value());
  ASSERT_TRUE((*first)->execute("INSERT INTO opinions (key) VALUES ('a')").has_value());

  std::atomic<bool> finished = false;
  // Starts as a success and is not atomic. The main thread may read it only once finished is true
  // or the writer has been joined.
  Result<int64_t> second_write = 0;
  std::thread writer([&] {
    auto second = pool->checkout();
    if (second) second_write = (*second)->execute("INSERT INTO opinions (key) VALUES ('b')");
    finished = true;
  });
  // Without a busy timeout the second write fails at once; give it the chance to.
  auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(finished) << (second_write ? "" : second_write.error().message());
  // The commit releases the write lock, which lets the second insert go ahead. Joining first would
  // leave the writer waiting until its busy timeout.
  ASSERT_TRUE(holding->commit().has_value());
  writer.join();
  ASSERT_TRUE(second_write.has_value()) << second_write.error().message();
  EXPECT_EQ(scalar(**first, "SELECT COUNT(*) FROM opinions"), 2);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto pool = open((dir / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  {
    // Leaves its block without a commit, so the destructor rolls the insert back.
    auto tx = Transaction::begin(**lease);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*lease)->execute("INSERT INTO opinions (key) VALUES (?)", "dropped").has_value());
  }
  {
    auto tx = Transaction::begin(**lease, TransactionMode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*lease)->execute("INSERT INTO opinions (key) VALUES (?)", "kept").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  // Neither a rollback nor a commit may leave the connection inside a transaction, as the next
  // user of it would inherit that.
  EXPECT_FALSE((*lease)->in_transaction());
  auto keys = (*lease)->prepare("SELECT key FROM opinions ORDER BY key");
  ASSERT_TRUE(keys.has_value());
  ASSERT_TRUE(keys->step().value());
  EXPECT_EQ(keys->text(0), "kept");
  EXPECT_FALSE(keys->step().value());
}

TEST(Statement, BindsValuesAndServesNestedUsesOfOneText) {
  TempDir dir;
  auto pool = open((dir / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  Connection& db = **lease;
  // A value that would break SQL built as text is just a value here.
  const std::string sly = "x'); DROP TABLE opinions; --";
  ASSERT_TRUE(db.execute("INSERT INTO opinions (key, content) VALUES (?, ?)", sly, "one").has_value());
  ASSERT_TRUE(db.execute("INSERT INTO opinions (key, content) VALUES (?, ?)", "k2", "two").has_value());
  const char* select = "SELECT key, content FROM opinions WHERE key = ?";
  // Both statements have the same text while the first still stands on a row. If they shared one
  // underlying statement, binding and stepping the second would move the first away from its row.
  auto outer = db.prepare(select);
  ASSERT_TRUE(outer.has_value());
  outer->bind_all(sly);
  ASSERT_TRUE(outer->step().value());
  auto inner = db.prepare(select);
  ASSERT_TRUE(inner.has_value());
  inner->bind_all(std::string("k2"));
  ASSERT_TRUE(inner->step().value());
  // Read only after the inner statement has stepped, since that is when a shared statement would
  // show the wrong row.
  EXPECT_EQ(outer->text(1), "one");
  EXPECT_EQ(inner->text(1), "two");

  // SQLite resolves column names while preparing, so the error appears here and not at the first
  // step.
  auto broken = db.prepare("SELECT nope FROM opinions");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "no such column: nope");
}

}  // namespace
}  // namespace voruduv_studio::db
