#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"
#include "utils/time.h"

// The work queue of the job worker on the `jobs` table: enqueue, claim oldest first, record the
// outcome, retry failed jobs with back-off and retire the hopeless ones. Every operation runs on
// the connection it is given, statement by statement.
namespace voruduv_studio::store::jobs {

using db::Connection;
using db::models::Job;

// A job that requeue_eligible_failed has just retired.
struct DeadJob {
  int32_t id = 0;
  std::string entry_id;
  std::string stage;
  int32_t retry_count = 0;
  std::string error;  // the job's last error, empty when it had none
};

struct StatusCounts {
  int64_t queued = 0;
  int64_t processing = 0;
  int64_t done_today = 0;  // finished since the start of the current UTC day
  int64_t failed = 0;
  int64_t dead = 0;
};

enum class ErrorClass { kTransient = 0, kPermanent = 1 };

// A job found in processing at start-up: back in the queue, or dead when the interrupted run
// used up its last attempt.
struct OrphanRow {
  int32_t id = 0;
  std::string entry_id;
  std::string stage;
  int32_t retry_count = 0;  // the interrupted run included
  bool dead = false;
  std::string error;  // as stored: kInterrupted, then what it failed with before
};

// The error a job found in processing at start-up is left with.
inline constexpr std::string_view kInterrupted = "interrupted: the studio stopped while it ran";

struct Requeued {
  int64_t requeued = 0;
  std::vector<DeadJob> dead;
};

// Inserts a queued job; the same entry and stage twice makes two jobs.
Status enqueue(Connection& db, std::string_view entry_id, std::string_view stage);

// Moves the oldest queued job (by created_at) to processing in one statement and returns it.
Result<std::optional<Job>> claim_next(Connection& db);

// Marks a job that is still processing done; a job already marked stays as it is.
Status mark_done(Connection& db, const Job& job);
// Stores the error text, cut to kMaxErrorBytes on a character boundary, and raises
// retry_count in the database.
Status mark_failed(Connection& db, const Job& job, std::string_view error);

// A stored job error is cut to this many bytes, so a huge model reply cannot fill the table.
inline constexpr size_t kMaxErrorBytes = 2048;

// A database write that belongs to a job's outcome: the stage's result, or a job it queues.
using JobWrite = std::function<Status(Connection&)>;

// In one IMMEDIATE transaction (or the caller's open one): marks the job done and makes each of
// `writes`, so a stop or a crash keeps the stage's result and its successors together with the
// done mark or none of them. A job no longer in processing was recorded already: nothing is
// written.
Status finish(Connection& db, const Job& job, const std::vector<JobWrite>& writes);

// Jobs left in processing while no job runs: their failure could not be recorded. Each is marked
// failed (one attempt used) so the back-off retries it.
Result<int64_t> fail_stranded(Connection& db);

// Network trouble is transient; refusals and unreadable replies are permanent; anything else is
// transient.
ErrorClass classify_error(std::string_view error);

// How many attempts a job failing with `error` gets: 3 for a permanent error, else 10.
int32_t attempts_for(std::string_view error);

// Seconds to wait after a failure before a retry: 60 << retry_count, capped at 1800.
int64_t backoff_seconds(int32_t retry_count);

// When a failed job that has attempts left goes back to the queue: after its back-off, not
// before what its retry needs is there (a model file, free space), or at once now that it is.
enum class Retry { kAfterBackoff, kHeld, kNow };
// Says which, given the job's entry id, stage, stored error and when it failed (RFC 3339).
using Hold = std::function<Retry(std::string_view entry_id, std::string_view stage,
                                 std::string_view error, std::string_view failed_at)>;

// Retires failed jobs that used up their attempts (3 for a permanent error, else 10) and
// re-queues those whose back-off has passed at `now`, as `hold` says for each.
Result<Requeued> requeue_eligible_failed(Connection& db, utils::time::Instant now,
                                         const Hold& hold = {});

// Start-up: jobs left in processing by a stopped studio count the interrupted run as one
// attempt and go back to queued keeping their error, or to dead when that was their last
// attempt (3 for a permanent error, else 10), so a job that brings the studio down cannot loop.
// Either way the job's error starts with kInterrupted, followed by the error it had before (which
// keeps its class).
Result<std::vector<OrphanRow>> recover_processing_orphans(Connection& db);

Result<StatusCounts> counts_by_status(Connection& db);

}  // namespace voruduv_studio::store::jobs
