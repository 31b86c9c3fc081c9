#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "config.h"
#include "config_knobs.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/pool.h"
#include "entry_notifier.h"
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

struct WorkerPacing {
  std::chrono::milliseconds idle_sleep = std::chrono::seconds(5);  // after an empty claim
  std::chrono::milliseconds error_sleep =
      std::chrono::seconds(10);  // after a pool or claim failure
  std::chrono::milliseconds reaper_every = std::chrono::seconds(60);
};

// Runs one claimed job to its end on `db`: dispatches its stage, marks it done or failed (with
// the error's outermost phrase) and, after a success, sends the stage's notices. Every failure
// is handled here. A job cut short by `stop` is left in "processing" for the start-up sweep.
void run_one_job(const WorkerServices& services, db::Connection& db, const db::models::Job& job,
                 std::stop_token stop);

// One pass of the retry reaper: re-queues failed jobs whose back-off has passed and retires the
// ones out of attempts, recording a "job-stalled" activity for each.
void run_reaper_tick(db::Connection& db, const entry_notifier::EntryNotifier& entries);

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

  const WorkerServices services_;
  const WorkerPacing pacing_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace voruduv_studio::worker
