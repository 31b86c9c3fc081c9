/*
 * Follows jobs through the queue: they are enqueued, claimed into processing, then marked done or
 * failed, and a sweep later puts failed ones back in the queue or retires them as dead. Jobs found
 * in processing after a stop take a separate recovery path. Two rules steer the retries, the class
 * of the error text and the backoff for the retry count, and each has its own table before the
 * sweep combines them. Times are passed in wherever a limit is tested, so those results do not
 * depend on the clock.
 */
#include "store/jobs.h"

#include <gtest/gtest.h>

#include "store/jobs_internal.h"
#include "support/test_db.h"

namespace voruduv_studio::store::jobs {
namespace {

using testing::TestDb;
using utils::time::Instant;

// Throws on text that does not parse, so a mistyped time in a test cannot pass unnoticed.
Instant at(std::string_view text) { return utils::time::parse_rfc3339(text).value().utc; }

class JobQueue : public ::testing::Test {
 protected:
  void SetUp() override { db_.insert(TestDb::new_entry("e1", "2026-06-05T09:15:00+00:00")); }

  // A job row written directly, for states the queue reaches only over time.
  int64_t add(const char* status, const char* created_at, int retry_count = 0,
              std::optional<std::string> error = std::nullopt,
              const char* updated_at = "2026-06-05T10:00:00+00:00") {
    // An empty optional is bound as SQL NULL, which lets a test store a failed job that has no
    // error text.
    db_.exec(
        "INSERT INTO jobs (entry_id, stage, status, retry_count, error, created_at, updated_at) "
        "VALUES ('e1', 'clean_t2', ?, ?, ?, ?, ?)",
        status, retry_count, error, created_at, updated_at);
    // The row id is kept by the connection, so it must be read before another insert on it.
    return db_.db().last_insert_rowid();
  }

  std::string status_of(int64_t id) {
    return db_.scalar("SELECT status FROM jobs WHERE id = ?", id);
  }

  TestDb db_;
};

TEST_F(JobQueue, EmptyQueueAnswersNothingAndWritesNothing) {
  // SQLite counts every row changed through this connection. An equal count at the end shows that
  // none of the four calls wrote anything, not even a write that left the values as they were.
  auto writes_before = sqlite3_total_changes64(db_.db().handle());
  EXPECT_FALSE(claim_next(db_.db()).value().has_value());
  auto counts = counts_by_status(db_.db()).value();
  EXPECT_EQ(counts.queued + counts.processing + counts.done_today + counts.failed + counts.dead, 0);
  auto swept = requeue_eligible_failed(db_.db(), utils::time::now()).value();
  EXPECT_EQ(swept.requeued, 0);
  EXPECT_TRUE(swept.dead.empty());
  EXPECT_TRUE(recover_processing_orphans(db_.db()).value().empty());
  EXPECT_EQ(sqlite3_total_changes64(db_.db().handle()), writes_before);
}

TEST_F(JobQueue, ClaimsOldestByCreationTimeAndRecordsOutcomes) {
  // The newer job is inserted first and so gets the smaller id. Claiming by id would then return
  // the wrong one.
  int64_t newer = add("queued", "2026-06-05T10:00:02+00:00");
  int64_t older = add("queued", "2026-06-05T10:00:01+00:00");
  ASSERT_TRUE(enqueue(db_.db(), "e1", "clean_t3").has_value());
  // The same entry and stage may be queued twice, as enqueue does not merge duplicates.
  ASSERT_TRUE(enqueue(db_.db(), "e1", "clean_t3").has_value());
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM jobs WHERE stage = 'clean_t3' AND status = 'queued'"),
            "2");

  auto first = claim_next(db_.db()).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, older);
  EXPECT_EQ(first->status, "processing");
  // Both columns must come from one reading of the clock, since two readings could differ.
  EXPECT_EQ(first->started_at, first->updated_at);
  EXPECT_EQ(status_of(older), "processing");
  EXPECT_EQ(claim_next(db_.db()).value()->id, newer);

  ASSERT_TRUE(mark_done(db_.db(), *first).has_value());
  EXPECT_EQ(status_of(older), "done");
  // SQLite returns the comparison as 1 when the two times are equal.
  EXPECT_EQ(db_.scalar("SELECT finished_at = updated_at FROM jobs WHERE id = ?", older), "1");

  db::models::Job failed;
  failed.id = static_cast<int32_t>(newer);
  failed.retry_count = 7;  // the caller's copy does not matter: the database counts
  ASSERT_TRUE(mark_failed(db_.db(), failed, "calling model: timed out").has_value());
  // The job is already failed at this point and is counted again all the same. The row ends with a
  // count of 2 and the second error, trailing space included.
  ASSERT_TRUE(mark_failed(db_.db(), failed, "calling model: HTTP 404 ").has_value());
  EXPECT_EQ(db_.scalar("SELECT status || '|' || retry_count || '|' || error FROM jobs WHERE id = ?",
                       newer),
            "failed|2|calling model: HTTP 404 ");
}

// Text that matches nothing, even an empty one, is transient, so an unknown error gets the longer
// run of retries. "parse error after connection reset" fits both classes and transient wins. The
// number 404 is not enough by itself: "404 Not Found" is permanent, but "status 404" is transient.
TEST(ClassifyError, TransientNeedlesWinAndCaseIsIgnored) {
  struct Case {
    const char* text;
    ErrorClass expected;
  } cases[] = {
      {"request timed out", ErrorClass::kTransient},
      {"CONNECTION REFUSED by 127.0.0.1", ErrorClass::kTransient},
      {"parse error after connection reset", ErrorClass::kTransient},
      {"model server said 404 Not Found", ErrorClass::kPermanent},
      {"status 404", ErrorClass::kTransient},
      {"status 422 unprocessable", ErrorClass::kPermanent},
      {"Invalid JSON in reply", ErrorClass::kPermanent},
      {"[json.exception.parse_error.101] unexpected end", ErrorClass::kPermanent},
      {"unexpected EOF while reading", ErrorClass::kPermanent},
      {"deserialization of T4 failed", ErrorClass::kPermanent},
      {"probing audio format of /data/a.wav", ErrorClass::kPermanent},
      {"decoded zero audio samples from /data/a.wav", ErrorClass::kPermanent},
      {"no default audio track in container", ErrorClass::kPermanent},
      {"disk full", ErrorClass::kTransient},
      {"", ErrorClass::kTransient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_error(c.text), c.expected);
  }
}

// The wait is 60 seconds doubled once for each retry: 4 gives 960, and 5 would give 1920 but is
// cut to 1800. A negative count is treated as 0. The count of 40 guards the shift, as 60 times 2
// to the 40th does not fit in 32 bits.
TEST(Backoff, DoublesFromOneMinuteUpToHalfAnHour) {
  const std::pair<int32_t, int64_t> cases[] = {{-2, 60},  {0, 60},   {1, 120},   {2, 240},
                                               {3, 480},  {4, 960},  {5, 1800},  {9, 1800},
                                               {40, 1800}};
  for (auto [retries, seconds] : cases) {
    SCOPED_TRACE(retries);
    EXPECT_EQ(backoff_seconds(retries), seconds);
  }
}

// A transient job is retired at ten failures and a permanent one at three, without waiting for the
// backoff: the HTTP 401 row is dead less than a second after it failed. Below the limit both wait.
// Three retries mean 480 seconds, so a job failed at 10:00:00.250 is due at exactly 10:08:00.250,
// and one millisecond earlier it is not. A missing error counts as transient.
TEST_F(JobQueue, SweepRetiresSpentJobsAndRequeuesAfterTheirBackoff) {
  const char* failed_at = "2026-06-05T10:00:00.250+00:00";
  struct Case {
    const char* name;
    int retry_count;
    std::optional<std::string> error;
    const char* updated_at;
    const char* now;
    const char* expected;
  } cases[] = {
      {"transient at 479 s", 3, "timed out", failed_at, "2026-06-05T10:07:59.250+00:00", "failed"},
      {"transient at 480 s", 3, "timed out", failed_at, "2026-06-05T10:08:00.250+00:00", "queued"},
      {"a fraction short of 480 s", 3, "timed out", failed_at, "2026-06-05T10:08:00.249+00:00",
       "failed"},
      {"permanent at its third failure", 3, "HTTP 401 ", failed_at, "2026-06-05T10:00:01+00:00",
       "dead"},
      {"permanent before its third", 2, "HTTP 401 ", failed_at, "2026-06-05T10:04:00.250+00:00",
       "queued"},
      {"ten failures without an error", 10, std::nullopt, failed_at, "2027-01-01T00:00:00+00:00",
       "dead"},
      {"unreadable time is eligible at once", 1, "timed out", "last tuesday",
       "2026-06-05T10:00:00+00:00", "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one job for each case, so the counts returned by the sweep speak for that job alone.
    db_.exec("DELETE FROM jobs");
    int64_t id = add("failed", "2026-06-05T09:00:00+00:00", c.retry_count, c.error, c.updated_at);
    auto swept = requeue_eligible_failed(db_.db(), at(c.now));
    ASSERT_TRUE(swept.has_value()) << swept.error().message();
    EXPECT_EQ(status_of(id), c.expected);
    EXPECT_EQ(swept->requeued, std::string(c.expected) == "queued" ? 1 : 0);
    if (std::string(c.expected) == "dead") {
      ASSERT_EQ(swept->dead.size(), 1u);
      EXPECT_EQ(swept->dead[0].id, id);
      EXPECT_EQ(swept->dead[0].stage, "clean_t2");
      EXPECT_EQ(swept->dead[0].retry_count, c.retry_count);
      // The finish time is the moment handed to the sweep, not a fresh reading of the clock.
      EXPECT_EQ(db_.scalar("SELECT finished_at FROM jobs WHERE id = ?", id),
                utils::time::format_rfc3339(at(c.now)));
    } else {
      EXPECT_TRUE(swept->dead.empty());
    }
    // The error text and the count stay for the next run to see.
    EXPECT_EQ(db_.scalar("SELECT retry_count FROM jobs WHERE id = ?", id),
              std::to_string(c.retry_count));
  }
}

// Recovery adds one to the retry count and then applies the same limits as the sweep. The first
// job goes from 2 to 3 and is queued again, since a time-out is transient. The next goes from 9 to
// 10 and is dead. The last also reaches 3, but its error is permanent, so it is dead too.
TEST_F(JobQueue, OrphansCountTheInterruptedRunAsOneAttempt) {
  int64_t orphan = add("processing", "2026-06-05T09:00:00+00:00", 2, "timed out");
  int64_t done = add("done", "2026-06-05T09:00:01+00:00");
  // Interrupted on their last attempt: a transient one after ten, a permanent one after three.
  int64_t spent = add("processing", "2026-06-05T09:00:02+00:00", 9);
  int64_t refused = add("processing", "2026-06-05T09:00:03+00:00", 2, "parsing model reply");
  auto recovered = recover_processing_orphans(db_.db());
  ASSERT_TRUE(recovered.has_value());
  // The done job is not among the three, and the results come in order of creation.
  ASSERT_EQ(recovered->size(), 3u);
  EXPECT_EQ((*recovered)[0].id, orphan);
  EXPECT_EQ((*recovered)[0].entry_id, "e1");
  EXPECT_EQ((*recovered)[0].stage, "clean_t2");
  EXPECT_EQ((*recovered)[0].retry_count, 3);
  EXPECT_FALSE((*recovered)[0].dead);
  EXPECT_TRUE((*recovered)[1].dead);
  EXPECT_TRUE((*recovered)[2].dead);
  // Joining a NULL in SQL makes the whole result NULL, so a missing error is replaced by an empty
  // string first.
  auto row = [&](int64_t id) {
    return db_.scalar(
        "SELECT status || '|' || retry_count || '|' || COALESCE(error, '') FROM jobs WHERE id = ?",
        id);
  };
  // The error says it was interrupted, and keeps what came before, with its class.
  EXPECT_EQ(row(orphan), "queued|3|interrupted: the studio stopped while it ran; before that: timed out");
  EXPECT_EQ(row(spent), "dead|10|interrupted: the studio stopped while it ran");
  EXPECT_EQ(row(refused),
            "dead|3|interrupted: the studio stopped while it ran; before that: parsing model reply");
  // The caller is given the same text that was stored in the row.
  EXPECT_EQ((*recovered)[1].error, "interrupted: the studio stopped while it ran");
  EXPECT_EQ(status_of(done), "done");
}

TEST_F(JobQueue, OutcomesAreBoundedAndRecordedOnce) {
  add("queued", "2026-06-05T09:00:00+00:00");
  auto job = claim_next(db_.db()).value().value();
  // A huge model reply in the error is cut on a character boundary.
  const std::string huge = "x" + std::string(5 << 20, '\xc3');
  ASSERT_TRUE(mark_failed(db_.db(), job, std::string(3, 'e') + "\xc3\xa9" + huge).has_value());
  // The cast makes SQLite count bytes. On text, length() counts characters and could hide an error
  // that is over the limit.
  EXPECT_LE(std::stoul(db_.scalar("SELECT length(CAST(error AS BLOB)) FROM jobs")), kMaxErrorBytes);

  // Successors are queued with the done mark, and a job already done is not finished twice.
  db_.exec("UPDATE jobs SET status = 'processing'");
  auto successor = [&](const char* stage) -> JobWrite {
    // The stage is copied into the returned function, which outlives this call. The job is held by
    // reference and lives until the end of the test.
    return [&job, stage](Connection& db) { return enqueue(db, job.entry_id, stage); };
  };
  // The second run succeeds but queues nothing. Otherwise the list below would hold both stages
  // twice.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(finish(db_.db(), job, {successor("clean_t3"), successor("clean_t4")}).has_value());
  }
  EXPECT_EQ(status_of(job.id), "done");
  EXPECT_EQ(db_.scalar("SELECT group_concat(stage) FROM jobs WHERE status = 'queued'"),
            "clean_t3,clean_t4");

  // Left in processing by a write that failed, a job is failed by the reaper's sweep.
  int64_t stranded = add("processing", "2026-06-05T09:00:05+00:00", 1);
  EXPECT_EQ(fail_stranded(db_.db()).value(), 1);
  EXPECT_EQ(db_.scalar("SELECT status || '|' || retry_count FROM jobs WHERE id = ?", stranded),
            "failed|2");
}

TEST_F(JobQueue, DoneTodayCountsFromTheFirstInstantOfTheUtcDay) {
  // One job in each of the other states, so a count that mixed two of them up would show. The
  // creation times are filler, because these counts do not depend on them.
  add("queued", "a");
  add("failed", "b");
  add("dead", "c");
  add("processing", "d");
  // The forms with and without a fraction are mixed on purpose: compared as plain text, both "+"
  // and "." sort before "Z", so a day limit ending in Z would miss the jobs of the first second.
  const char* finished[] = {
      "2026-06-04T23:59:59.999+00:00",  // yesterday
      "2026-06-05T00:00:00+00:00",      // the day's first instant
      "2026-06-05T00:00:00.5+00:00",    // within the first second
      "2026-06-05T13:00:00+00:00",
  };
  for (const char* time : finished) {
    int64_t id = add("done", "e");
    db_.exec("UPDATE jobs SET finished_at = ? WHERE id = ?", time, id);
  }
  // The current moment is passed in, which fixes the day to 5 June. Three of the four finish times
  // fall on it.
  auto counts = internal::counts_by_status_at(db_.db(), at("2026-06-05T18:00:00Z"));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->done_today, 3);
  EXPECT_EQ(counts->queued, 1);
  EXPECT_EQ(counts->processing, 1);
  EXPECT_EQ(counts->failed, 1);
  EXPECT_EQ(counts->dead, 1);
  // At midnight the new day has begun, so all four jobs belong to earlier days and the count is 0.
  EXPECT_EQ(internal::counts_by_status_at(db_.db(), at("2026-06-06T00:00:00Z"))->done_today, 0);
}

}  // namespace
}  // namespace voruduv_studio::store::jobs
