/*
 * Puts four stages through a failure between doing their work and recording it, then through a
 * second attempt, and checks that the two attempts together leave one set of effects. A trigger on
 * the jobs table refuses the done mark, so the first run must leave the stored entry as it was and
 * the job failed. The job is then aged so that the reaper queues it again, and the second run must
 * succeed. The order matters: the trigger has to be dropped before the retry, and the job aged
 * before the second reaper tick.
 */
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "utils/json.h"
#include "worker/clean_t2.h"
#include "worker/clean_t4.h"
#include "worker/pass_action_items.h"
#include "worker/pass_fixture.h"
#include "worker/smell_test.h"
#include "worker/worker.h"

namespace voruduv_studio {
namespace {

using testing::FakeLlmServer;
using utils::json::Json;

// A stage whose outcome cannot be recorded at first (the done mark refused, as a crash or a
// full disk would leave it) and that the reaper then runs again.
class StageOutcome : public testing::PassFixture {
 protected:
  // Built afresh on each call from the fixture's members, so a knob changed through live_ is seen
  // by the next run. Bodies are set just for the four stages tested here.
  worker::WorkerServices services() {
    worker::StageBodies stages;
    stages.smell_test = worker::smell_test::run;
    stages.clean_t2 = worker::clean_t2::run;
    stages.clean_t4 = worker::clean_t4::run;
    stages.pass_action_items = worker::pass_action_items::run;
    return worker::WorkerServices{config_, db_.pool(), transcriptions_, entries_, live_, stages};
  }

  // False means either that no job could be claimed, which also fails the test, or that
  // run_one_job returned an error.
  bool run_as_worker() {
    auto job = store::jobs::claim_next(db_.db());
    EXPECT_TRUE(job.has_value() && job->has_value());
    if (!job || !*job) return false;
    return worker::run_one_job(services(), db_.db(), **job, {},
                               worker::RecordPacing{2, std::chrono::milliseconds(1)})
        .has_value();
  }

  // Everything of the entry a stage may write in the database.
  std::string stored_state(const std::string& id) {
    // In SQL a null joined to text gives null, so the nullable columns and the aggregate over no
    // rows are turned into empty text first. The id is bound twice, for the search rows and for
    // the entry.
    return db_.scalar(
        "SELECT tiers_json || '|' || COALESCE(enrichments_json, '') || '|' || "
        "COALESCE(tag_json, '') || '|' || "
        "(SELECT COALESCE(group_concat(body), '') FROM entries_fts WHERE entry_id = ?) "
        "FROM entries WHERE id = ?",
        id, id);
  }

  // The ledger is read from the entry's directory, not the database, so stored_state does not
  // cover it and it is counted apart.
  size_t ledger_count(const std::string& id, const std::string& verb) {
    size_t count = 0;
    for (const auto& event : store::ledger::read(dir_of(id)).value()) count += event.verb == verb;
    return count;
  }

  // An entry without enrichments, or without this kind of them, gives an empty array, so callers
  // can loop without checking.
  Json action_items(const std::string& id) {
    auto enrichments = utils::json::parse(entry(id).enrichments_json.value_or("{}")).value();
    return enrichments.contains("action_items") ? enrichments["action_items"]["items"]
                                                : Json::array();
  }

  transcribe_notify::TranscribeNotifier transcriptions_;
  // db_ belongs to the base class and so exists before this initialiser takes its pool.
  entry_notifier::EntryNotifier entries_ =
      entry_notifier::EntryNotifier::with_pool(db_.pool(), "studio-test-id");
};

TEST_F(StageOutcome, AStageRunAgainAfterItsRecordFailedLeavesOneSetOfEffects) {
  live_->llm_auto_action_items = true;
  struct Case {
    const char* stage;
    const char* reply;
    const char* verb;
    std::vector<std::string> successors;
  };
  // The reply is what the fake model answers, the verb is the ledger event expected once, and the
  // successors are the stages queued afterwards. For clean_t2 that is one t2_done event and a
  // queued clean_t3.
  const Case cases[] = {
      {"smell_test", R"({"verdict":"failure_mode","category":"noise"})", "t1_done", {}},
      {"clean_t2", "Buy milk.", "t2_done", {"clean_t3"}},
      {"clean_t4",
       R"({"suggested_destination":"shopping","confidence":0.9,"alternatives":[]})", "t4_done",
       {"pass_action_items"}},
      {"pass_action_items", R"({"items":[{"text":"buy milk"},{"text":"call the vet"}]})",
       "enriched", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string id = seed_entry("buy milk");
    write_tier(id, fsroot::TierFile::kT3, "Buy milk.");
    // seed_entry queues a smell_test job and the previous case leaves its own rows. Without this,
    // claim_next could take the wrong job and the queries on the whole jobs table would see
    // several.
    clear_jobs();
    ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, c.stage).has_value());
    // One reply for each of the two runs.
    server_.reply(200, FakeLlmServer::ollama_reply(c.reply));
    server_.reply(200, FakeLlmServer::ollama_reply(c.reply));
    const std::string before = stored_state(id);

    // Only an update that sets the status to done is aborted, so the job can still be marked
    // failed.
    db_.exec(
        "CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'done' "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    EXPECT_FALSE(run_as_worker());
    db_.exec("DROP TRIGGER refuse_done");
    // Nothing of the stage is kept without its record; the job is failed with the reason.
    EXPECT_EQ(stored_state(id), before);
    EXPECT_TRUE(queued_stages().empty());
    // A job that failed just now is left alone by this tick: the status read next is still failed.
    worker::run_reaper_tick(db_.db());
    EXPECT_EQ(db_.scalar("SELECT status || '|' || error FROM jobs"), "failed|marking job done");
    // The owner decides on whatever proposals are shown meanwhile.
    std::set<std::string> decided;
    // If the failed run left no proposals, there is nothing to accept here. If it left some, each
    // accepted one must come through the second run with the same id and state.
    for (const auto& item : action_items(id)) {
      const std::string item_id = item["id"];
      ASSERT_TRUE(store::entries::set_enrichment_item_state(db_.db(), id, "action_items", item_id,
                                                            "accepted", "owner-event")
                      .has_value());
      decided.insert(item_id);
    }

    // Makes the failure old enough for the next tick to queue the job again.
    db_.exec("UPDATE jobs SET updated_at = '2000-01-01T00:00:00+00:00'");
    worker::run_reaper_tick(db_.db());
    EXPECT_TRUE(run_as_worker());
    // A successor is inserted during the second run and has a higher id, so the lowest id is the
    // job under test.
    EXPECT_EQ(db_.scalar("SELECT status FROM jobs ORDER BY id LIMIT 1"), "done");
    EXPECT_NE(stored_state(id), before);
    EXPECT_EQ(ledger_count(id, c.verb), 1u);
    EXPECT_EQ(queued_stages(), c.successors);
    const Json items = action_items(id);
    // Ids found again are struck off, so what remains in the set are decisions the second run
    // lost.
    for (const auto& item : items) {
      if (decided.contains(item["id"].get<std::string>())) {
        EXPECT_EQ(item["state"], "accepted");
        decided.erase(item["id"].get<std::string>());
      }
    }
    EXPECT_TRUE(decided.empty()) << "decisions lost on " << decided.size() << " items";
    if (std::string(c.stage) == "pass_action_items") {
      // One set: the file and the row name the same items.
      auto artifact = utils::json::parse(read(id, "pass.action_items.json")).value();
      ASSERT_EQ(items.size(), 2u);
      ASSERT_EQ(artifact["items"].size(), 2u);
      for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["id"], artifact["items"][i]["id"]);
    }
  }
}

}  // namespace
}  // namespace voruduv_studio
