#include "worker/worker.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/jobs.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "worker/transcribe.h"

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

bool is_transcribe(const db::models::Job& job) {
  auto stage = Stage::from_str(job.stage);
  return stage && stage->kind == Stage::Kind::kTranscribe;
}

// Runs a write that records a job's outcome, again after a short wait while it fails (the
// database may be locked for a moment), giving up at shutdown or after the last attempt.
bool with_retries(const RecordPacing& pacing, std::stop_token stop, std::string_view what,
                  const db::models::Job& job, const std::function<Status()>& write) {
  for (int attempt = 1;; ++attempt) {
    Status written = write();
    if (written) return true;
    spdlog::error("worker: {} failed {} {} {}", what, kv("job_id", job.id),
                  kv("attempt", attempt), kv("error", written.error().message()));
    if (attempt >= pacing.attempts || stop.stop_requested()) return false;
    pause(stop, pacing.wait);
  }
}

}  // namespace

std::optional<SuccessNotices> run_one_job(const WorkerServices& services, db::Connection& db,
                                          const db::models::Job& job, std::stop_token stop,
                                          const RecordPacing& pacing) {
  spdlog::info("worker: processing job {} {} {}", kv("job_id", job.id),
               kv("entry_id", job.entry_id), kv("stage", job.stage));
  std::vector<store::jobs::JobWrite> writes;
  StageContext context{services.config, db, job, *services.live, stop};
  context.writes = &writes;
  Status outcome = [&]() -> Status {
    try {
      return run_stage(services, context);
    } catch (const std::exception& e) {
      return fail(ErrorKind::kInternal, fmt::format("stage threw: {}", e.what()));
    } catch (...) {
      return fail(ErrorKind::kInternal, "stage threw");
    }
  }();
  if (!outcome) {
    if (stop.stop_requested()) {
      // Cut short: left in processing for the start-up sweep, which counts the attempt.
      spdlog::info("worker: job abandoned at shutdown {}", kv("job_id", job.id));
      return std::nullopt;
    }
    const std::string message = outcome.error().message();
    spdlog::error("worker: job failed {} {}", kv("job_id", job.id),
                  kv("error", utils::text::utf8_prefix(message, store::jobs::kMaxErrorBytes)));
    const bool recorded = with_retries(pacing, stop, "mark_failed", job, [&] {
      return store::jobs::mark_failed(db, job, outcome.error().outermost());
    });
    // Left in processing, the reaper fails it later so it is retried.
    if (!recorded) {
      spdlog::error("worker: job failure not recorded {}", kv("job_id", job.id));
    } else if (is_transcribe(job)) {
      transcribe::record_failure(db, job, outcome.error(), services.config.data_root);
    }
    return std::nullopt;
  }
  // A stage that finished is recorded even when a stop came meanwhile: running it again would
  // repeat its model calls.
  Status finished;
  const bool recorded = with_retries(pacing, stop, "mark_done", job, [&] {
    finished = store::jobs::finish(db, job, writes);
    return finished;
  });
  if (!recorded) {
    // A write of the stage's own that cannot be made fails the job with its reason; while the
    // database stays locked this fails too, and the reaper recovers the job.
    if (store::jobs::mark_failed(db, job, finished.error().outermost())) {
      spdlog::error("worker: job failed {} {}", kv("job_id", job.id),
                    kv("error", finished.error().message()));
      if (is_transcribe(job)) {
        transcribe::record_failure(db, job, finished.error(), services.config.data_root);
      }
    }
    return std::nullopt;
  }
  spdlog::info("worker: job done {}", kv("job_id", job.id));
  // The stage text parsed, or the stage could not have succeeded.
  return success_notices(*Stage::from_str(job.stage));
}

void announce(const WorkerServices& services, const std::string& entry_id,
              const SuccessNotices& notices) {
  if (notices.transcription) services.transcriptions.notify();
  if (notices.entry_updated) services.entries.notify_entry_updated(entry_id);
  if (notices.tier) services.entries.notify_tier_complete(entry_id, *notices.tier);
}

std::vector<store::jobs::DeadJob> run_reaper_tick(db::Connection& db, const store::jobs::Hold& hold) {
  // The worker runs one job at a time and none runs now: a job still in processing is one whose
  // outcome could not be written.
  if (auto stranded = store::jobs::fail_stranded(db); !stranded) {
    spdlog::error("reaper: recovering stranded jobs failed {}",
                  kv("error", stranded.error().message()));
  } else if (*stranded > 0) {
    spdlog::warn("reaper: failed jobs whose outcome was not recorded {}",
                 kv("count", *stranded));
  }
  auto reaped = store::jobs::requeue_eligible_failed(db, utils::time::now(), hold);
  if (!reaped) {
    spdlog::error("reaper: requeue_eligible_failed failed {}",
                  kv("error", reaped.error().message()));
    return {};
  }
  if (reaped->requeued > 0) {
    spdlog::info("reaper: re-queued eligible failed jobs {}", kv("requeued", reaped->requeued));
  }
  for (const auto& dead : reaped->dead) {
    spdlog::warn("reaper: job STALLED — promoting to dead {} {} {} {}", kv("job_id", dead.id),
                 kv("entry_id", dead.entry_id), kv("stage", dead.stage),
                 kv("retry_count", dead.retry_count));
  }
  transcribe::record_dead(db, reaped->dead);
  return std::move(reaped->dead);
}

void announce_stalled(const entry_notifier::EntryNotifier& entries,
                      const std::vector<store::jobs::DeadJob>& dead) {
  for (const auto& job : dead) entries.notify_job_stalled(job.entry_id, job.stage, job.retry_count);
}

Worker::Worker(WorkerServices services, WorkerPacing pacing)
    : services_(std::move(services)),
      pacing_(pacing),
      thread_([this](std::stop_token stop) { run_loop(stop); }) {}

// One turn: claim a job, run it, reap when due. The connection goes back to the pool before
// anything is announced, since recording a notice checks out a connection of its own. Returns
// the pause to take before the next turn.
std::chrono::milliseconds Worker::turn(std::stop_token stop,
                                       std::chrono::steady_clock::time_point& last_reap) {
  std::optional<db::models::Job> job;
  std::optional<SuccessNotices> notices;
  std::vector<store::jobs::DeadJob> dead;
  {
    auto lease = services_.pool.checkout();
    if (!lease) {
      spdlog::error("worker loop: db pool error {}", kv("error", lease.error().message()));
      return pacing_.error_sleep;
    }
    db::Connection& db = lease->connection();
    auto claimed = store::jobs::claim_next(db);
    if (!claimed) {
      spdlog::error("worker loop error {}", kv("error", claimed.error().message()));
      return pacing_.error_sleep;
    }
    job = std::move(*claimed);
    if (job) notices = run_one_job(services_, db, *job, stop, pacing_.record);
    // Not at shutdown: the job just abandoned is the start-up sweep's, not a stranded one.
    if (!stop.stop_requested() &&
        std::chrono::steady_clock::now() - last_reap >= pacing_.reaper_every) {
      last_reap = std::chrono::steady_clock::now();
      dead = run_reaper_tick(db, transcribe::retry_hold(services_.config, db));
    }
  }
  if (notices) announce(services_, job->entry_id, *notices);
  announce_stalled(services_.entries, dead);
  return job ? std::chrono::milliseconds(0) : pacing_.idle_sleep;
}

void Worker::run_loop(std::stop_token stop) {
  spdlog::info("worker: per-job loop starting");
  // The first reaper pass is due at once.
  auto last_reap = std::chrono::steady_clock::now() - pacing_.reaper_every;
  while (!stop.stop_requested()) {
    std::chrono::milliseconds rest = pacing_.error_sleep;
    // Nothing a stage or a store call throws may end the studio.
    try {
      rest = turn(stop, last_reap);
    } catch (const std::exception& e) {
      spdlog::error("worker loop: unexpected exception {}", kv("error", e.what()));
    } catch (...) {
      spdlog::error("worker loop: unexpected exception");
    }
    if (rest.count() > 0) pause(stop, rest);
  }
}

}  // namespace voruduv_studio::worker
