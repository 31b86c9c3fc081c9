#include "worker/worker.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "boot/studio.h"
#include "fakes/fake_transcriber.h"
#include "handlers/entries/projection.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "worker/ingest_fixture.h"
#include "worker/transcribe.h"
#include "worker/whisper_transcriber.h"
#include "store/entries/state.h"
#include "utils/time.h"

namespace voruduv_studio::worker {
namespace {

using entry_notifier::ActivityEvent;
using entry_notifier::EntryNotice;
using testing::FakeTranscriber;
namespace fs = std::filesystem;

class JobWorker : public testing::IngestFixture {
 protected:
  WorkerServices services() {
    StageBodies stages;
    stages.transcribe = [recogniser = recogniser_](const StageContext& c) {
      return transcribe::run_with(c, recogniser, nullptr);
    };
    return WorkerServices{config_, db_.pool(), transcriptions_, entries_, live_, stages};
  }

  // Runs the oldest queued job as the loop would; `stage` stands in for a stage text that the
  // table's own check would refuse to store.
  void run_next(std::optional<std::string> stage = std::nullopt) {
    auto claimed = store::jobs::claim_next(db_.db());
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    if (stage) (*claimed)->stage = *stage;
    if (auto notices = run_one_job(services(), db_.db(), **claimed, {})) {
      announce(services(), (*claimed)->entry_id, *notices);
    }
  }
  void reap() { announce_stalled(entries_, run_reaper_tick(db_.db())); }

  std::string status() { return db_.scalar("SELECT status FROM jobs ORDER BY id LIMIT 1"); }

  std::shared_ptr<FakeTranscriber> recogniser_ = std::make_shared<FakeTranscriber>();
  transcribe_notify::TranscribeNotifier transcriptions_;
  entry_notifier::EntryNotifier entries_ =
      entry_notifier::EntryNotifier::with_pool(db_.pool(), "studio-test-id");
};

TEST_F(JobWorker, AnnouncesASuccessfulTranscription) {
  add_entry();
  recogniser_->output.text = "Buy milk.";
  recogniser_->output.words = {{" Buy", 0.1, 0.2, 0.9}};
  auto badge = transcriptions_.subscribe();
  auto notices = entries_.subscribe();
  run_next();
  EXPECT_EQ(status(), "done");

  EXPECT_EQ(badge.recv_for(std::chrono::seconds(0)).status,
            utils::Received<std::monostate>::Status::kValue);
  auto first = notices.recv_for(std::chrono::seconds(0));
  ASSERT_TRUE(first.value.has_value());
  const auto* updated = std::get_if<EntryNotice>(&*first.value);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->kind, entry_notifier::EntryNoticeKind::kEntryUpdated);
  EXPECT_EQ(updated->entry_id, kId);
  auto second = notices.recv_for(std::chrono::seconds(0));
  ASSERT_TRUE(second.value.has_value());
  const auto* tier = std::get_if<ActivityEvent>(&*second.value);
  ASSERT_NE(tier, nullptr);
  EXPECT_EQ(tier->kind, entry_notifier::ActivityKind::kTierComplete);
  EXPECT_EQ(tier->uuid, kId);
  EXPECT_EQ(tier->detail, "t1");
}

TEST_F(JobWorker, FailsJobsWithTheOutermostMessageAndSendsNothing) {
  struct Case {
    const char* stage;
    bool llm;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"Transcribe", false, "failed", "unknown job stage: Transcribe"},
      {"transcribe ", false, "failed", "unknown job stage: transcribe "},
      {"clean", true, "failed",
       "clean stage not implemented in first cut; see spec 0011 (forthcoming)"},
      {"clean", false, "done", ""},
      {"clean_t2", false, "failed", "stage clean_t2 is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    db_.exec("DELETE FROM jobs");
    db_.exec("DELETE FROM entries");
    add_entry();
    live_->llm_enabled = c.llm;
    auto notices = entries_.subscribe();
    run_next(c.stage);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(db_.scalar("SELECT COALESCE(error, '') FROM jobs"), c.error);
    EXPECT_FALSE(notices.recv_for(std::chrono::seconds(0)).value.has_value());
  }

  // A stage failure keeps only its outermost phrase on the job.
  db_.exec("DELETE FROM jobs");
  db_.exec("DELETE FROM entries");
  add_entry();
  recogniser_->fail_next(
      Error(ErrorKind::kInternal, "server said 500").context("running whisper inference"));
  run_next();
  EXPECT_EQ(db_.scalar("SELECT error FROM jobs"), "running whisper inference");
  EXPECT_EQ(db_.scalar("SELECT retry_count FROM jobs"), "1");
}

// However a transcription fails, the memo ends saying what failed, "retrying: " while the job has
// attempts left and the failure alone once it is dead, naming no path of this machine; it never
// reads as still being transcribed.
TEST_F(JobWorker, EveryFailedOrDeadTranscriptionSaysWhatFailed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* retrying;  // the entry's error after the attempt; empty when dead at once
    const char* dead;      // and once the job is dead
  };
  const Case cases[] = {
      {"staged file removed before the claim",
       [&] {
         fs::remove(root() / "staging" / kId / "audio.wav");
         run_next();
       },
       "retrying: promoting staging audio to entries", "promoting staging audio to entries"},
      {"tier write refused",
       [&] {
         fs::create_directories(root() / kEntryDir / "t1.txt" / "in-the-way");
         run_next();
       },
       "retrying: writing t1.txt", "writing t1.txt"},
      {"found processing on its last attempt",
       [&] {
         db_.exec("UPDATE jobs SET status = 'processing', retry_count = 9");
         boot::startup_sweep(db_.pool(), entries_, config_);
       },
       "", "interrupted: the studio stopped while it ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_entry();
    c.arrange();
    const auto shows = [&](const std::string& expected) {
      const auto row = entry();
      ASSERT_TRUE(row.error.has_value());
      EXPECT_TRUE(row.error->starts_with(expected)) << *row.error;
      EXPECT_EQ(row.error->find(root().string()), std::string::npos) << *row.error;
      const auto summary =
          handlers::entries::entry_to_json_summary(row, root(), utils::json::Json::array(), "s");
      EXPECT_EQ(summary["is_processing"], false);
      EXPECT_EQ(summary["processing_status"], "complete");
      EXPECT_EQ(summary["diagnostic"], *row.error);
    };
    if (*c.retrying != '\0') {
      EXPECT_EQ(status(), "failed");
      shows(c.retrying);
      db_.exec("UPDATE jobs SET retry_count = 10");
      reap();
    }
    EXPECT_EQ(status(), "dead");
    shows(c.dead);
    EXPECT_FALSE(entry().error->starts_with("retrying")) << *entry().error;
  }
}

// A half-copied speech model is the studio's problem: the memo waits, never corrupt, and is
// transcribed once the whole file is moved into place.
TEST_F(JobWorker, AMemoWaitsOutAHalfCopiedModelAndIsTranscribedOnceTheFileIsWhole) {
  const fs::path whole = OSTRELLE_FIXTURES_DIR "/whisper/models/tiny64-f16.bin";
  const fs::path model = root() / "models/ggml-test.bin";
  fs::create_directories(model.parent_path());
  fs::copy_file(whole, model);
  fs::resize_file(model, fs::file_size(whole) / 2);
  StageBodies stages;
  stages.transcribe = [](const StageContext& c) {
    return transcribe::run(c, whisper_loader());
  };
  WorkerServices real{config_, db_.pool(), transcriptions_, entries_, live_, stages};
  const auto attempt = [&] {
    auto claimed = store::jobs::claim_next(db_.db());
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    run_one_job(real, db_.db(), **claimed, {});
  };
  const auto reap_held = [&] {
    run_reaper_tick(db_.db(), transcribe::retry_hold(config_, db_.db()));
  };
  add_entry();
  attempt();
  EXPECT_EQ(status(), "failed");
  const auto waiting = [&] {
    const auto summary =
        handlers::entries::entry_to_json_summary(entry(), root(), utils::json::Json::array(), "s");
    EXPECT_EQ(summary["is_corrupt"], false);
    EXPECT_EQ(summary["is_processing"], true);
    EXPECT_EQ(summary["tiers"]["t1_transcript"]["waiting_for"],
              "speech model (ggml-test.bin is damaged or incomplete)");
  };
  waiting();
  // Held past its back-off while the file stays as it is.
  db_.exec("UPDATE jobs SET updated_at = '2999-01-01T00:00:00+00:00'");
  reap_held();
  EXPECT_EQ(status(), "failed");
  waiting();

  // The failure a moment before the move: file times come from the kernel's coarse clock, which
  // may stand a few milliseconds behind a time just read.
  db_.exec("UPDATE jobs SET updated_at = ?",
           utils::time::format_rfc3339(utils::time::shifted(utils::time::now(), std::chrono::seconds(-2))));
  fs::copy_file(whole, root() / "models/.ggml-test.bin.part");
  fs::rename(root() / "models/.ggml-test.bin.part", model);
  reap_held();
  EXPECT_EQ(status(), "queued");
  attempt();
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(entry().error, std::nullopt);
  EXPECT_EQ(store::entries::parse_or_empty(entry().tiers_json)["t1_transcript"]["present"], true);
}

TEST_F(JobWorker, RetriesFailuresByClassAndRetiresPermanentOnesAfterThree) {
  add_entry();
  for (int i = 0; i < 3; ++i) {
    recogniser_->fail_next(Error(ErrorKind::kInvalid, "bad token").context("parsing model output"));
  }
  auto stalled = entries_.subscribe();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    run_next();
    EXPECT_EQ(status(), "failed");
    // Inside its back-off a failed job stays failed.
    reap();
    if (attempt < 3) {
      EXPECT_EQ(status(), "failed");
    }
    db_.exec("UPDATE jobs SET updated_at = '2000-01-01T00:00:00+00:00'");
    reap();
    EXPECT_EQ(status(), attempt < 3 ? "queued" : "dead");
  }
  EXPECT_EQ(recogniser_->calls(), 3);
  auto notice = stalled.recv_for(std::chrono::seconds(0));
  ASSERT_TRUE(notice.value.has_value());
  const auto* event = std::get_if<ActivityEvent>(&*notice.value);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, entry_notifier::ActivityKind::kJobStalled);
  EXPECT_EQ(event->detail, "transcribe|3");

  // A transient failure is still retried after the third attempt.
  db_.exec("DELETE FROM jobs");
  db_.exec("DELETE FROM entries");
  add_entry();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    recogniser_->fail_next(
        Error(ErrorKind::kUnavailable, "timed out").context("running whisper inference"));
    run_next();
    db_.exec("UPDATE jobs SET updated_at = '2000-01-01T00:00:00+00:00'");
    reap();
    EXPECT_EQ(status(), "queued");
  }
}

TEST_F(JobWorker, LoopRunsQueuedJobsAndReapsAtStart) {
  add_entry();
  db_.exec(
      "UPDATE jobs SET status = 'failed', retry_count = 1, "
      "updated_at = '2000-01-01T00:00:00+00:00'");
  recogniser_->output.text = "Buy milk.";
  {
    Worker worker(services(), WorkerPacing{std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(10), std::chrono::hours(1), {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status() != "done" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "Buy milk.");
}

TEST_F(JobWorker, ShutdownAbandonsAStuckRecognition) {
  add_entry();
  recogniser_->block_until_stop = true;
  {
    Worker worker(services(), WorkerPacing{std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(10), std::chrono::hours(1), {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (recogniser_->calls() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(recogniser_->stopped);
  // Left for the start-up sweep, as a job cut off by the process ending would be.
  EXPECT_EQ(status(), "processing");
}

// A studio stopped while a recording is being recognised leaves the job for the start-up sweep;
// the restart runs it again from the start and the entry ends with one transcript, one t1_done
// line and one successor, and no spool left behind.
TEST_F(JobWorker, AStopMidTranscriptionAndARestartFinishTheEntryOnce) {
  add_entry();
  live_->llm_enabled = true;
  recogniser_->block_until_stop = true;
  auto run_until = [&](const std::function<bool()>& done) {
    Worker worker(services(), WorkerPacing{std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(10), std::chrono::hours(1), {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  run_until([&] { return recogniser_->calls() > 0; });
  ASSERT_TRUE(recogniser_->stopped);
  ASSERT_EQ(status(), "processing");

  // The restart: the sweep puts the orphan back in the queue and the worker finishes it.
  ASSERT_EQ(store::jobs::recover_processing_orphans(db_.db()).value().size(), 1u);
  recogniser_->block_until_stop = false;
  recogniser_->output.text = "Buy milk.";
  recogniser_->output.words = {{" Buy", 0.1, 0.2, 0.9}, {" milk.", 0.2, 0.4, 0.9}};
  run_until([&] { return status() == "done"; });

  EXPECT_EQ(recogniser_->calls(), 2);
  // The worker may already have taken the next stage up; it is queued once all the same.
  EXPECT_EQ(db_.scalar("SELECT group_concat(stage || ':' || status) FROM jobs WHERE stage = "
                       "'transcribe'"),
            "transcribe:done");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM jobs WHERE stage = 'smell_test'"), "1");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "Buy milk.");
  auto events = store::ledger::read(root() / kEntryDir);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 1u);
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(root() / "tmp", ec) || std::filesystem::is_empty(root() / "tmp"));
}

TEST_F(JobWorker, RecordsNoticesAfterGivingItsConnectionBack) {
  add_entry();
  recogniser_->output.text = "Buy milk.";
  // One connection only: a notice recorded while the worker holds it would wait and be lost.
  auto single = db::open((root() / "voruduv.db").string(),
                         db::PoolOptions{.size = 1, .checkout_wait = std::chrono::seconds(1)});
  ASSERT_TRUE(single.has_value());
  auto notifier = entry_notifier::EntryNotifier::with_pool(*single, "studio-test-id");
  WorkerServices alone{config_, *single, transcriptions_, notifier, live_, services().stages};
  {
    Worker worker(alone, WorkerPacing{std::chrono::milliseconds(10),
                                      std::chrono::milliseconds(10), std::chrono::hours(1), {}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db_.scalar("SELECT COUNT(*) FROM activity_log") == "0" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(db_.scalar("SELECT kind FROM activity_log"), "tier-complete");
}

// A stage that finished while a stop was requested is recorded, so a restart does not run it
// and its successor again; one that throws is an ordinary failure.
TEST_F(JobWorker, AFinishedStageIsRecordedOnceWithItsSuccessorEvenAfterAStop) {
  add_entry();
  std::stop_source stop;
  WorkerServices with_stage = services();
  int runs = 0;
  with_stage.stages.transcribe = [&](const StageContext& c) -> Status {
    ++runs;
    stop.request_stop();
    return follow_with(c, "clean_t2");
  };
  {
    auto claimed = store::jobs::claim_next(db_.db());
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    EXPECT_TRUE(run_one_job(with_stage, db_.db(), **claimed, stop.get_token()).has_value());
  }
  // The restart's sweep finds nothing of it to run again.
  EXPECT_TRUE(store::jobs::recover_processing_orphans(db_.db()).value().empty());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(db_.scalar("SELECT group_concat(stage || ':' || status) FROM jobs"),
            "transcribe:done,clean_t2:queued");

  db_.exec("DELETE FROM jobs");
  db_.exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
           "VALUES (?, 'transcribe', 'queued', 'a', 'a')", std::string(kId));
  with_stage.stages.transcribe = [](const StageContext&) -> Status {
    throw std::runtime_error("boom");
  };
  auto claimed = store::jobs::claim_next(db_.db());
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_FALSE(run_one_job(with_stage, db_.db(), **claimed, {}).has_value());
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(db_.scalar("SELECT error FROM jobs"), "stage threw: boom");
}

TEST_F(JobWorker, AFailureThatCannotBeRecordedIsRecoveredByTheReaper) {
  add_entry();
  WorkerServices failing = services();
  failing.stages.transcribe = [](const StageContext&) -> Status {
    return fail(ErrorKind::kUnavailable, "timed out");
  };
  auto claimed = store::jobs::claim_next(db_.db());
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  auto lease = db_.pool().checkout();
  ASSERT_TRUE(lease.has_value());
  {
    // Another writer holds the database past the busy timeout of the one recording attempt.
    db_.exec("BEGIN IMMEDIATE");
    run_one_job(failing, **lease, **claimed, {}, RecordPacing{1, std::chrono::milliseconds(1)});
    db_.exec("COMMIT");
  }
  EXPECT_EQ(status(), "processing");
  reap();
  EXPECT_EQ(db_.scalar("SELECT status || '|' || retry_count FROM jobs"), "failed|1");
}

}  // namespace
}  // namespace voruduv_studio::worker
