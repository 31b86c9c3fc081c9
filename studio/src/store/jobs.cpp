/*
 * Moves a job through its states with single SQL updates: claim_next takes it from queued to
 * processing, then finish or mark_done records done, or mark_failed records failed with one more
 * attempt counted. requeue_eligible_failed later sends a failed job back to queued or retires it
 * as dead, judging by retry_count and the stored error text. fail_stranded and
 * recover_processing_orphans take every job in processing as abandoned, so they must run only
 * while no worker holds a claimed one. Nothing is remembered here between calls: the jobs table
 * holds all the state.
 */
#include "store/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "store/jobs_internal.h"
#include "utils/text.h"

namespace voruduv_studio::store::jobs {
namespace {

using utils::time::now_iso8601;

// Needles are searched for in the lowercased error, so each must be written in lower case.
// classify_error tries this list first, so an error that holds needles of both lists is transient.
constexpr std::array<std::string_view, 7> kTransient = {
    "timed out",       "tcp connect",       "connection refused", "connect error",
    "no route to host", "failed to connect", "connection reset"};

// "json.exception" is how the JSON library names its own errors. Audio the decoder cannot read
// at all, or refuses for its length, reads the same on every attempt.
constexpr std::array<std::string_view, 16> kPermanent = {
    " 400 ",          " 401 ",          " 403 ",
    " 404 ",          " 422 ",          "parsing",
    "parse error",    "invalid json",   "unexpected eof",
    "json.exception", "deserialization", "probing audio format",
    "no default audio track", "decoded zero audio samples", "instantiating audio decoder",
    "audio longer than"};

// Compared with retry_count, which counts failed and interrupted runs: with a permanent error the
// job is retired once that count reaches 3, with any other at 10.
constexpr int32_t kPermanentAttempts = 3;
constexpr int32_t kTransientAttempts = 10;
// In seconds. Doubling passes the cap at a retry_count of 5: 60 << 4 is 960, while 60 << 5 would
// be 1920 and becomes 1800.
constexpr int64_t kBaseBackoff = 60;
constexpr int64_t kMaxBackoff = 1800;

// Joins ids for an IN clause, {4, 7, 9} giving "4,7,9". Placing them straight into the SQL text is
// sound because they are integers; text values must be bound instead. Callers skip their update
// when the list is empty.
std::string id_list(const std::vector<int32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(ids[i]);
  return out;
}

// Drops the row count and keeps only the error, so an update that matched no row still counts as
// success.
Status ignore_count(Result<int64_t>&& changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// How many rows it changed: none when the job was no longer processing.
Result<int64_t> mark_processing_done(Connection& db, const Job& job) {
  std::string now = now_iso8601();
  // The status test in the WHERE clause makes check and change one statement, and the count tells
  // finish whether this call was the one that recorded the outcome.
  return db.execute(
      "UPDATE jobs SET status='done', finished_at=?, updated_at=? WHERE id = ? AND "
      "status = 'processing'",
      now, now, job.id);
}

}  // namespace

// created_at is set here and no update below changes it, so a job that is retried keeps its old
// place and is claimed ahead of jobs queued after it.
Status enqueue(Connection& db, std::string_view entry_id, std::string_view stage) {
  std::string now = now_iso8601();
  db::models::NewJob job{std::string(entry_id), std::string(stage), "queued", now, now};
  return ignore_count(db.execute(
      "INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      job.entry_id, job.stage, job.status, job.created_at, job.updated_at));
}

Result<std::optional<Job>> claim_next(Connection& db) {
  // Choosing the row and marking it are one statement, so two workers cannot claim the same job.
  // The numbered reads below follow the order of the RETURNING columns; change both together.
  auto stmt = db.prepare(
      "UPDATE jobs SET status='processing', started_at=?, updated_at=? WHERE id = (SELECT id FROM "
      "jobs WHERE status='queued' ORDER BY created_at ASC LIMIT 1) RETURNING id, entry_id, stage, "
      "status, retry_count, error, created_at, updated_at, started_at, finished_at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::string now = now_iso8601();
  stmt->bind_all(now, now);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row came back: nothing is queued, which is a normal answer and not an error.
  if (!*row) return std::nullopt;
  Job job;
  job.id = static_cast<int32_t>(stmt->int64(0));
  job.entry_id = stmt->text(1);
  job.stage = stmt->text(2);
  job.status = stmt->text(3);
  job.retry_count = static_cast<int32_t>(stmt->int64(4));
  job.error = stmt->optional_text(5);
  job.created_at = stmt->text(6);
  job.updated_at = stmt->text(7);
  job.started_at = stmt->optional_text(8);
  job.finished_at = stmt->optional_text(9);
  // Finish the statement so its write commits now, not when the cached statement is reset.
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  return job;
}

Status mark_done(Connection& db, const Job& job) { return ignore_count(mark_processing_done(db, job)); }

// The updated_at written here is the moment from which requeue_eligible_failed measures the
// back-off. The caller's `job` is const and keeps its old retry_count, so read the row again when
// the new count matters.
Status mark_failed(Connection& db, const Job& job, std::string_view error) {
  std::string now = now_iso8601();
  const std::string_view stored =
      error.size() > kMaxErrorBytes ? utils::text::utf8_prefix(error, kMaxErrorBytes) : error;
  return ignore_count(db.execute(
      "UPDATE jobs SET status='failed', error=?, finished_at=?, updated_at=?, "
      "retry_count = retry_count + 1 WHERE id = ?",
      stored, now, now, job.id));
}

Status finish(Connection& db, const Job& job, const std::vector<JobWrite>& writes) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // Marking comes before the writes, so that a job whose outcome is already recorded is noticed
  // before any result or successor is stored a second time.
  auto marked = mark_processing_done(db, job);
  if (!marked) return wrap(std::move(marked), "marking job done");
  if (*marked == 0) return {};
  for (const auto& write : writes) {
    // The first write that fails ends the call before the commit, and the writes after it do not
    // run.
    if (auto written = write(db); !written) return written;
  }
  return transaction->commit();
}

Result<int64_t> fail_stranded(Connection& db) {
  std::string now = now_iso8601();
  // COALESCE keeps an error left by an earlier run, and with it that error's class and number of
  // attempts; the fixed text is used only where the column is null.
  return db.execute(
      "UPDATE jobs SET status='failed', error=COALESCE(error, 'job outcome was not recorded'), "
      "finished_at=?, updated_at=?, retry_count = retry_count + 1 WHERE status='processing'",
      now, now);
}

ErrorClass classify_error(std::string_view error) {
  std::string lower(error);
  // The cast through unsigned char matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto needle : kTransient) {
    if (lower.find(needle) != std::string::npos) return ErrorClass::kTransient;
  }
  for (auto needle : kPermanent) {
    if (lower.find(needle) != std::string::npos) return ErrorClass::kPermanent;
  }
  // An unknown or empty error gets the longer allowance of attempts, so a job is not given up
  // early over a message neither list knows.
  return ErrorClass::kTransient;
}

int32_t attempts_for(std::string_view error) {
  return classify_error(error) == ErrorClass::kPermanent ? kPermanentAttempts : kTransientAttempts;
}

int64_t backoff_seconds(int32_t retry_count) {
  // The clamp keeps the shift defined for a negative count and free of overflow for a huge one: 60
  // << 30 still fits easily in 64 bits, and the cap then applies.
  int32_t shift = std::clamp(retry_count, 0, 30);
  return std::min(kBaseBackoff << shift, kMaxBackoff);
}

// Sorts the failed jobs into two id lists first and updates afterwards, once the reading statement
// is out of scope, so the scan never runs over rows it is changing. The attempt limit is tested
// before `hold` is asked, so a held job with no attempts left is still retired.
Result<Requeued> requeue_eligible_failed(Connection& db, utils::time::Instant now,
                                         const Hold& hold) {
  std::vector<int32_t> dead_ids;
  std::vector<int32_t> eligible;
  Requeued result;
  {
    auto stmt = db.prepare(
        "SELECT id, entry_id, stage, retry_count, error, updated_at FROM jobs WHERE "
        "status='failed'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = static_cast<int32_t>(stmt->int64(0));
      auto retry_count = static_cast<int32_t>(stmt->int64(3));
      auto error = stmt->optional_text(4);
      if (retry_count >= attempts_for(error.value_or(""))) {
        dead_ids.push_back(id);
        result.dead.push_back({id, stmt->text(1), stmt->text(2), retry_count, error.value_or("")});
        continue;
      }
      const Retry retry = hold ? hold(stmt->text(1), stmt->text(2), error.value_or(""), stmt->text(5))
                               : Retry::kAfterBackoff;
      // A held job is left untouched, still failed with its old updated_at, and is looked at again
      // on the next call.
      if (retry == Retry::kHeld) continue;
      if (retry == Retry::kNow) {
        eligible.push_back(id);
        continue;
      }
      auto updated = utils::time::parse_rfc3339(stmt->text(5));
      // A time that does not parse gives no back-off to measure; the job is re-queued now, since
      // waiting would leave it failed for good.
      if (!updated) {
        eligible.push_back(id);
        continue;
      }
      // Whole seconds, truncated toward zero.
      auto elapsed = (now.seconds - updated->utc.seconds).count();
      int64_t nanos = static_cast<int64_t>(now.nanos) - updated->utc.nanos;
      // From 40.7 s to 100.2 s the seconds differ by 60 but the nanos by -0.5 s, so 59 whole
      // seconds have passed. The next line does the same for a clock that went backwards, where
      // the result stays below any back-off.
      if (elapsed > 0 && nanos < 0) --elapsed;
      if (elapsed < 0 && nanos > 0) ++elapsed;
      if (elapsed >= backoff_seconds(retry_count)) eligible.push_back(id);
    }
  }
  std::string now_text = utils::time::format_rfc3339(now);
  if (!dead_ids.empty()) {
    auto retired = db.execute(
        "UPDATE jobs SET status='dead', finished_at=?, updated_at=? WHERE id IN (" +
            id_list(dead_ids) + ")",
        now_text, now_text);
    if (!retired) return wrap(std::move(retired), "retiring failed jobs");
  }
  if (!eligible.empty()) {
    // retry_count and error stay as they are, so the next failure goes on counting towards the
    // limit.
    auto requeued = db.execute(
        "UPDATE jobs SET status='queued', updated_at=? WHERE id IN (" + id_list(eligible) + ")",
        now_text);
    if (!requeued) return wrap(std::move(requeued), "re-queueing failed jobs");
    result.requeued = *requeued;
  }
  return result;
}

Result<std::vector<OrphanRow>> recover_processing_orphans(Connection& db) {
  std::vector<OrphanRow> orphans;
  {
    auto stmt = db.prepare(
        "SELECT id, entry_id, stage, retry_count, error FROM jobs WHERE status='processing'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto error = stmt->optional_text(4);
      OrphanRow orphan{static_cast<int32_t>(stmt->int64(0)), stmt->text(1), stmt->text(2),
                       static_cast<int32_t>(stmt->int64(3)) + 1, false,
                       std::string(kInterrupted) + (error ? "; before that: " + *error : "")};
      // Judged by the error from before the interruption, with this run counted: a permanent error
      // at retry_count 2 becomes 3 and is dead, a job without an error goes on until 10.
      orphan.dead = orphan.retry_count >= attempts_for(error.value_or(""));
      orphans.push_back(std::move(orphan));
    }
  }
  if (orphans.empty()) return orphans;
  std::vector<int32_t> queued;
  std::vector<int32_t> dead;
  for (const auto& orphan : orphans) (orphan.dead ? dead : queued).push_back(orphan.id);
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string now = now_iso8601();
  if (!queued.empty()) {
    // Builds in SQL the same text as orphan.error above, so the returned rows match the table;
    // change both together. A null error makes the || null, and COALESCE turns that into no
    // suffix.
    auto requeued = db.execute(
        "UPDATE jobs SET status='queued', retry_count = retry_count + 1, error=? || COALESCE('; before that: ' || error, ''), "
        "updated_at=? "
        "WHERE id IN (" + id_list(queued) + ")",
        kInterrupted, now);
    if (!requeued) return std::unexpected(std::move(requeued.error()));
  }
  if (!dead.empty()) {
    auto retired = db.execute(
        "UPDATE jobs SET status='dead', retry_count = retry_count + 1, "
        "error=? || COALESCE('; before that: ' || error, ''), finished_at=?, "
        "updated_at=? WHERE id IN (" + id_list(dead) + ")",
        kInterrupted, now, now);
    if (!retired) return std::unexpected(std::move(retired.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return orphans;
}

Result<StatusCounts> counts_by_status(Connection& db) {
  return internal::counts_by_status_at(db, utils::time::now());
}

Result<StatusCounts> internal::counts_by_status_at(Connection& db, utils::time::Instant now) {
  StatusCounts counts;
  {
    auto stmt = db.prepare("SELECT status, COUNT(*) as cnt FROM jobs GROUP BY status");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      std::string status = stmt->text(0);
      int64_t count = stmt->int64(1);
      // The total of done jobs is not reported, as only those of the current day are counted, by
      // the second query.
      if (status == "queued") counts.queued = count;
      if (status == "processing") counts.processing = count;
      if (status == "failed") counts.failed = count;
      if (status == "dead") counts.dead = count;
    }
  }
  // The day's start in the stored form: with a "Z" it would sort after every time of the first
  // second of the day ("…00.5+00:00" < "…00Z"), losing jobs finished then.
  std::string day_start = utils::time::utc_date(now) + "T00:00:00+00:00";
  auto stmt = db.prepare(
      "SELECT COUNT(*) as cnt FROM jobs WHERE status='done' AND finished_at >= ?");
  // When this query fails, done_today stays 0 and the other counts are still returned.
  if (stmt) {
    stmt->bind(1, day_start);
    auto row = stmt->step();
    if (row && *row) counts.done_today = stmt->int64(0);
  }
  return counts;
}

}  // namespace voruduv_studio::store::jobs
