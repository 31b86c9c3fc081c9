#include "worker/worker.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/jobs.h"
#include "utils/log.h"
#include "utils/time.h"

namespace voruduv_studio::worker {
namespace {

using utils::log::kv;

// The stage of older rows. With the language model off it quietly does nothing.
Status run_legacy_clean(const StageContext& context) {
  if (context.live.llm_enabled.load(std::memory_order_relaxed)) {
    return fail(ErrorKind::kInvalid,
                "clean stage not implemented in first cut; see spec 0011 (forthcoming)");
  }
  spdlog::warn("clean job received but llm.enabled = false; skipping {}",
               kv("entry_id", context.job.entry_id));
  return {};
}

const StageBody* body_for(const StageBodies& stages, Stage stage) {
  switch (stage.kind) {
    case Stage::Kind::kTranscribe:
      return &stages.transcribe;
    case Stage::Kind::kSmellTest:
      return &stages.smell_test;
    case Stage::Kind::kCleanT2:
      return &stages.clean_t2;
    case Stage::Kind::kCleanT3:
      return &stages.clean_t3;
    case Stage::Kind::kCleanT4:
      return &stages.clean_t4;
    case Stage::Kind::kPassActionItems:
      return &stages.pass_action_items;
    case Stage::Kind::kClean:
      break;
  }
  return nullptr;
}

Status run_stage(const WorkerServices& services, const StageContext& context) {
  auto stage = Stage::from_str(context.job.stage);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (stage->kind == Stage::Kind::kClean) return run_legacy_clean(context);
  const StageBody* body = body_for(services.stages, *stage);
  if (body == nullptr || !*body) {
    return fail(ErrorKind::kInternal, fmt::format("stage {} is not available", stage->text()));
  }
  return (*body)(context);
}

// Sleeps for `duration` unless stop is requested first.
void pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace

void run_one_job(const WorkerServices& services, db::Connection& db, const db::models::Job& job,
                 std::stop_token stop) {
  spdlog::info("worker: processing job {} {} {}", kv("job_id", job.id),
               kv("entry_id", job.entry_id), kv("stage", job.stage));
  const StageContext context{services.config, db, job, *services.live, stop};
  Status outcome = run_stage(services, context);
  if (stop.stop_requested()) {
    spdlog::info("worker: job abandoned at shutdown {}", kv("job_id", job.id));
    return;
  }
  if (!outcome) {
    spdlog::error("worker: job failed {} {}", kv("job_id", job.id),
                  kv("error", outcome.error().message()));
    if (auto marked = store::jobs::mark_failed(db, job, outcome.error().outermost()); !marked) {
      spdlog::error("worker: mark_failed also failed {} {}", kv("job_id", job.id),
                    kv("error", marked.error().message()));
    }
    return;
  }
  if (auto marked = store::jobs::mark_done(db, job); !marked) {
    spdlog::error("worker: mark_done failed {} {}", kv("job_id", job.id),
                  kv("error", marked.error().message()));
    return;
  }
  spdlog::info("worker: job done {}", kv("job_id", job.id));

  // The stage text parsed, or the stage could not have succeeded.
  const SuccessNotices notices = success_notices(*Stage::from_str(job.stage));
  if (notices.transcription) services.transcriptions.notify();
  if (notices.entry_updated) services.entries.notify_entry_updated(job.entry_id);
  if (notices.tier) services.entries.notify_tier_complete(job.entry_id, *notices.tier);
}

void run_reaper_tick(db::Connection& db, const entry_notifier::EntryNotifier& entries) {
  auto reaped = store::jobs::requeue_eligible_failed(db, utils::time::now());
  if (!reaped) {
    spdlog::error("reaper: requeue_eligible_failed failed {}",
                  kv("error", reaped.error().message()));
    return;
  }
  if (reaped->requeued > 0) {
    spdlog::info("reaper: re-queued eligible failed jobs {}", kv("requeued", reaped->requeued));
  }
  for (const auto& dead : reaped->dead) {
    spdlog::warn("reaper: job STALLED — promoting to dead {} {} {} {}", kv("job_id", dead.id),
                 kv("entry_id", dead.entry_id), kv("stage", dead.stage),
                 kv("retry_count", dead.retry_count));
    entries.notify_job_stalled(dead.entry_id, dead.stage, dead.retry_count);
  }
}

Worker::Worker(WorkerServices services, WorkerPacing pacing)
    : services_(std::move(services)),
      pacing_(pacing),
      thread_([this](std::stop_token stop) { run_loop(stop); }) {}

void Worker::run_loop(std::stop_token stop) {
  spdlog::info("worker: per-job loop starting");
  // The first reaper pass is due at once.
  auto last_reap = std::chrono::steady_clock::now() - pacing_.reaper_every;
  while (!stop.stop_requested()) {
    auto lease = services_.pool.checkout();
    if (!lease) {
      spdlog::error("worker loop: db pool error {}", kv("error", lease.error().message()));
      pause(stop, pacing_.error_sleep);
      continue;
    }
    // The connection is held for the whole turn, sleeps included.
    db::Connection& db = lease->connection();
    auto claimed = store::jobs::claim_next(db);
    if (!claimed) {
      spdlog::error("worker loop error {}", kv("error", claimed.error().message()));
      pause(stop, pacing_.error_sleep);
      continue;
    }
    if (*claimed) run_one_job(services_, db, **claimed, stop);
    if (std::chrono::steady_clock::now() - last_reap >= pacing_.reaper_every) {
      last_reap = std::chrono::steady_clock::now();
      run_reaper_tick(db, services_.entries);
    }
    if (!*claimed) pause(stop, pacing_.idle_sleep);
  }
}

}  // namespace voruduv_studio::worker
