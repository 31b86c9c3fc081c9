#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "config/knobs.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "store/jobs.h"
#include "transcribe_notify.h"
#include "worker/stage.h"
#include "worker/stage_context.h"

// The job worker: one thread that claims queued jobs oldest first, runs each job's stage, records
// the outcome, announces what changed, and once a minute lets the retry reaper re-queue failed
// jobs or retire them.
namespace voruduv_studio::worker {

// The bodies of the stages other than the legacy "clean", which the worker runs itself. Boot
// wires every one; a job whose body is missing fails with "stage {} is not available".
struct StageBodies {
  StageBody transcribe;
  StageBody smell_test;
  StageBody clean_t2;
  StageBody clean_t3;
  StageBody clean_t4;
  StageBody pass_action_items;
};

// What the worker holds for its whole life.
struct WorkerServices {
  config::Config config;  // the worker's own copy, taken at start-up
  db::DbPool pool;
  transcribe_notify::TranscribeNotifier transcriptions;
  entry_notifier::EntryNotifier entries;
  std::shared_ptr<const config::LiveKnobs> live;  // the one instance the settings API writes
  StageBodies stages;
};

// How often recording a job's outcome is tried, and the wait between tries.
struct RecordPacing {
  int attempts = 5;
  std::chrono::milliseconds wait = std::chrono::seconds(2);
};

struct WorkerPacing {
  std::chrono::milliseconds idle_sleep = std::chrono::seconds(5);  // after an empty claim
  std::chrono::milliseconds error_sleep =
      std::chrono::seconds(10);  // after a pool or claim failure
  std::chrono::milliseconds reaper_every = std::chrono::seconds(60);
  RecordPacing record;
};

// Runs one claimed job to its end on `db`: dispatches its stage (anything it throws is a
// failure), then marks it failed (with the error's outermost phrase) or done, making the
// stage's database writes (its result, the successors it named) in the same transaction.
// Recording is retried per `pacing`; a success that still cannot be recorded is marked failed
// with the reason, and a job whose outcome cannot be recorded at all stays in "processing" for
// the reaper. A job that failed
// because `stop` cut it short is left in "processing" for the start-up sweep; one that finished
// is recorded even after a stop. Returns the notices a success earns, for `announce` once the
// connection is back in the pool.
std::optional<SuccessNotices> run_one_job(const WorkerServices& services, db::Connection& db,
                                          const db::models::Job& job, std::stop_token stop,
                                          const RecordPacing& pacing = {});
void announce(const WorkerServices& services, const std::string& entry_id,
              const SuccessNotices& notices);

// One pass of the retry reaper: fails jobs left in processing (their outcome was never
// recorded), re-queues failed jobs whose back-off has passed and retires the ones out of
// attempts, which it returns for `announce_stalled`.
std::vector<store::jobs::DeadJob> run_reaper_tick(db::Connection& db,
                                                   const store::jobs::Hold& hold = {});
// A "job-stalled" activity for each retired job.
void announce_stalled(const entry_notifier::EntryNotifier& entries,
                      const std::vector<store::jobs::DeadJob>& dead);

// The worker thread. It starts on construction and is stopped and joined on destruction; a job
// in progress is abandoned at its next stop check.
class Worker {
 public:
  explicit Worker(WorkerServices services, WorkerPacing pacing = {});
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() = default;

 private:
  void run_loop(std::stop_token stop);
  std::chrono::milliseconds turn(std::stop_token stop,
                                 std::chrono::steady_clock::time_point& last_reap);

  const WorkerServices services_;
  const WorkerPacing pacing_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace voruduv_studio::worker
