/*
 * Prepares an entry and its files, runs stages on it in the test's own thread and reads back what
 * they left. SetUp writes a config whose data root is the test database's directory and whose
 * endpoint is the fake server. The helpers then work from an entry id: they look up its row for
 * the stardate, and from that find its directory, so the row must be inserted before its files are
 * written or read. run_next takes one job from the queue to its recorded outcome.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_fixture.h"
#include "config/knobs.h"
#include "fakes/fake_llm_server.h"
#include "fsroot.h"
#include "store/entries/entries.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "worker/stage_context.h"

namespace voruduv_studio::testing {

// A migrated database, a data root and a fake model server, with a config pointing at them,
// for running the language-model stages one claimed job at a time.
class PassFixture : public ::testing::Test {
 protected:
  void SetUp() override { use_runtime("ollama", ""); }

  // May be called again in a test to switch runtime. That replaces live_ with a new object, so
  // knobs set earlier are lost and must be set again.
  void use_runtime(const std::string& runtime, const std::string& api_key) {
    auto text = replace_once(kMinimalConfig, R"(runtime = "ollama")",
                             "runtime = \"" + runtime + "\"");
    text = replace_once(text, R"(data_root = "/srv/ostrelle")",
                        "data_root = \"" + db_.dir().path().string() + "\"");
    // The key is put on the line after the endpoint so that it falls in the same section of the
    // config. An empty key is still written, as an empty string.
    text = replace_once(text, R"(endpoint = "http://127.0.0.1:11434")",
                        "endpoint = \"" + server_.endpoint() + "\"\napi_key = \"" + api_key + "\"");
    auto parsed = config::read_config(substitute(text, "TOKEN", "/nonexistent"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    config_ = *parsed;
    live_ = config::LiveKnobs::from_config(config_);
  }

  // An entry whose transcription has landed: t1.txt written and a smell_test job queued.
  std::string seed_entry(const std::string& t1, const std::string& stardate = "2026-05-26T09:15:02-07:00") {
    std::string id = utils::new_uuid_v4();
    auto entry = TestDb::new_entry(id, stardate);
    // Only the audio and the raw transcript are marked present; a stage has to fill in the rest.
    entry.tiers_json =
        R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,"path":"t1.txt"},)"
        R"("t2_punctuated":{"present":false},"t3_structured":{"present":false},)"
        R"("t4_tagged":{"present":false}})";
    db_.insert(entry);
    // Comes after the insert because write_tier reads the stardate from the row.
    write_tier(id, fsroot::TierFile::kT1Text, t1);
    EXPECT_TRUE(store::jobs::enqueue(db_.db(), id, "smell_test").has_value());
    return id;
  }

  // Writes the file alone. The row's tiers_json is not changed, so a tier written here is still
  // marked as before.
  void write_tier(const std::string& id, fsroot::TierFile file, const std::string& text) {
    auto uuid = utils::Uuid::parse(id).value();
    auto written = fsroot::write_tier_file(uuid, stardate_of(id), config_.data_root, file, text);
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }

  // The first value() throws if the query failed, the second if there is no such entry.
  utils::time::Instant stardate_of(const std::string& id) {
    auto entry = store::entries::get_by_id(db_.db(), id).value().value();
    return utils::time::parse_rfc3339(entry.stardate).value().utc;
  }

  std::filesystem::path dir_of(const std::string& id) {
    return fsroot::entry_dir(utils::Uuid::parse(id).value(), stardate_of(id), config_.data_root);
  }

  // A file that cannot be read gives a marker text, so a comparison fails with something readable.
  std::string read(const std::string& id, const std::string& name) {
    auto text = utils::files::read_file(dir_of(id) / name);
    return text ? *text : "<missing>";
  }

  db::models::Entry entry(const std::string& id) {
    return store::entries::get_by_id(db_.db(), id).value().value();
  }

  // Gives one line per event, in ledger order: the verb, followed by a slash and the tier if the
  // event has one. A ledger that cannot be read gives an empty list, just like one without events.
  std::vector<std::string> ledger_lines(const std::string& id) {
    std::vector<std::string> out;
    auto events = store::ledger::read(dir_of(id));
    if (!events) return out;
    for (const auto& e : *events) out.push_back(e.verb + (e.tier ? "/" + *e.tier : ""));
    return out;
  }

  // Claims the next job, which must be of `stage`, runs it with `body` and records the outcome
  // as the worker does. Returns the stage's result.
  template <typename Body>
  Status run_next(const std::string& stage, Body body) {
    auto job = store::jobs::claim_next(db_.db());
    EXPECT_TRUE(job.has_value() && job->has_value()) << "no job for " << stage;
    if (!job || !*job) return fail(ErrorKind::kInternal, "no job");
    // A job of another stage fails the test but is still run with the given body.
    EXPECT_EQ((*job)->stage, stage);
    worker::StageContext ctx{config_, db_.db(), **job, *live_, {}};
    Status result = body(ctx);
    if (result) {
      EXPECT_TRUE(store::jobs::mark_done(db_.db(), **job).has_value());
    } else {
      // Only the outermost phrase of the error chain is stored with the job; the full error goes
      // back to the caller.
      EXPECT_TRUE(store::jobs::mark_failed(db_.db(), **job, result.error().chain().front()).has_value());
    }
    return result;
  }

  void clear_jobs() { db_.exec("DELETE FROM jobs"); }

  // In order of insertion. A failed query ends the list early or leaves it empty, without an
  // error.
  std::vector<std::string> queued_stages() {
    std::vector<std::string> out;
    auto stmt = db_.db().prepare("SELECT stage FROM jobs WHERE status = 'queued' ORDER BY id");
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0));
    return out;
  }

  // The database and the server are ready before SetUp runs, which needs the directory of one and
  // the endpoint of the other.
  TestDb db_;
  FakeLlmServer server_;
  config::Config config_;
  std::shared_ptr<config::LiveKnobs> live_;
};

}  // namespace voruduv_studio::testing
