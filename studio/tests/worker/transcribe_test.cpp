#include "worker/transcribe.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_transcriber.h"
#include "handlers/entries/projection.h"
#include "store/ledger.h"
#include "store/search.h"
#include "support/wav.h"
#include "utils/json.h"
#include "worker/ingest_fixture.h"

namespace voruduv_studio::worker::transcribe {
namespace {

namespace fs = std::filesystem;
using testing::FakeDiarizer;
using testing::FakeTranscriber;
using transcriber::TranscribeOutput;

TranscribeOutput spoken(std::string text) {
  TranscribeOutput out;
  out.duration = 0.5;
  out.text = std::move(text);
  out.segments = {{out.text, 0.0, 0.5}};
  out.words = {{" Buy", 0.12, 0.3, 0.91}, {" milk.", 0.3, 0.48, 0.87}};
  return out;
}

class TranscribeStage : public testing::IngestFixture {
 protected:
  Status run(std::shared_ptr<diarizer::Diarizer> diarizer = nullptr,
             std::chrono::milliseconds limit = kTimeLimit) {
    const auto claimed = job();
    return run_with(context(claimed), recogniser_, std::move(diarizer), limit);
  }
  int smell_tests() {
    return std::stoi(db_.scalar("SELECT COUNT(*) FROM jobs WHERE stage = 'smell_test'"));
  }

  std::shared_ptr<FakeTranscriber> recogniser_ = std::make_shared<FakeTranscriber>();
};

TEST_F(TranscribeStage, WritesTheT1FilesStateMarkdownAndLedger) {
  add_entry();
  live_->llm_enabled = true;
  live_->stt_language.set("de");
  recogniser_->output = spoken("Buy milk.");
  recogniser_->output.language = "de";
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error().message();

  // The audio moved out of staging, decoded whole, with the live language.
  EXPECT_FALSE(fs::exists(root() / "staging" / kId / "audio.wav"));
  EXPECT_EQ(entry().audio_path, std::string(kEntryDir) + "/audio.wav");
  EXPECT_EQ(recogniser_->sample_count(), kSamples);
  EXPECT_EQ(recogniser_->language(), "de");

  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "Buy milk.");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.timestamps.json"),
            R"({"words":[{"word":" Buy","start":0.12,"end":0.3,"probability":0.91},)"
            R"({"word":" milk.","start":0.3,"end":0.48,"probability":0.87}],)"
            R"("language":"de","duration":0.5})");
  EXPECT_FALSE(fs::exists(root() / kEntryDir / "t1.speakers.json"));
  EXPECT_EQ(
      entry().tiers_json,
      R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,"path":"t1.txt",)"
      R"("junk_candidate":false,"junk_reason":null,"speech_start_ms":120,"speech_end_ms":480},)"
      R"("t2_punctuated":{"present":false},"t3_structured":{"present":false},)"
      R"("t4_tagged":{"present":false}})");
  EXPECT_EQ(file("entries/2026/05/26/" + std::string(kId) + ".md"),
            "---\nschema_version: 1\nuuid: " + std::string(kId) + "\nstardate: " + kStardate +
                "\nmode: thoughts\ncapture_surface: \n---\n\nBuy milk.\n");

  auto events = store::ledger::read(root() / kEntryDir);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].verb, "t1_done");
  EXPECT_EQ((*events)[0].actor, "studio");
  EXPECT_EQ((*events)[0].device_id, "studio");
  EXPECT_EQ((*events)[0].tier, "t1_transcript");
  EXPECT_EQ(smell_tests(), 1);

  // Searchable at once, with no language-model pass needed.
  auto found = store::search::search_entries(db_.db(), "milk", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::string>{kId});
}

TEST_F(TranscribeStage, SilenceIsJunkWithoutTimestampsOrSmellTest) {
  add_entry();
  live_->llm_enabled = true;
  recogniser_->output.duration = 0.5;
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "");
  EXPECT_FALSE(fs::exists(root() / kEntryDir / "t1.timestamps.json"));
  const auto tiers = store::entries::parse_or_empty(entry().tiers_json);
  EXPECT_EQ(utils::json::dump(tiers["t1_transcript"]),
            R"({"present":true,"path":"t1.txt","junk_candidate":true,"junk_reason":null,)"
            R"("speech_start_ms":null,"speech_end_ms":null})");
  EXPECT_EQ(smell_tests(), 0);
}

TEST_F(TranscribeStage, QueuesTheSmellTestOnlyForCleanTextWithTheModelOn) {
  struct Case {
    bool llm;
    const char* text;
    int queued;
  };
  for (const Case& c :
       {Case{true, "Buy milk.", 1}, Case{false, "Buy milk.", 0}, Case{true, "Thank you.", 0}}) {
    SCOPED_TRACE(c.text);
    db_.exec("DELETE FROM jobs");
    db_.exec("DELETE FROM entries");
    add_entry();
    live_->llm_enabled = c.llm;
    recogniser_->output = spoken(c.text);
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(smell_tests(), c.queued);
  }
}

TEST_F(TranscribeStage, RerunDecodesInPlaceAndReplacesOnlyTheT1Member) {
  add_entry();
  recogniser_->output = spoken("Buy milk.");
  ASSERT_TRUE(run().has_value());
  db_.exec("UPDATE entries SET tiers_json = ?",
           std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,)"
                       R"("approval":{"state":"confirmed"}},"t2_punctuated":{"present":true}})"));
  const std::string moved = entry().audio_path;
  recogniser_->output = spoken("Buy oat milk.");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(entry().audio_path, moved);
  EXPECT_EQ(recogniser_->sample_count(), kSamples);
  EXPECT_EQ(
      entry().tiers_json,
      R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,"path":"t1.txt",)"
      R"("junk_candidate":false,"junk_reason":null,"speech_start_ms":120,"speech_end_ms":480},)"
      R"("t2_punctuated":{"present":true}})");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "Buy oat milk.");
}

TEST_F(TranscribeStage, RetryAdoptsAudioMovedWithoutItsPath) {
  add_entry();
  fs::create_directories(root() / kEntryDir);
  fs::rename(root() / "staging" / kId / "audio.wav", root() / kEntryDir / "audio.wav");
  recogniser_->output = spoken("Buy milk.");
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(entry().audio_path, std::string(kEntryDir) + "/audio.wav");
  EXPECT_EQ(recogniser_->sample_count(), kSamples);
}

TEST_F(TranscribeStage, StoresFailuresOnTheEntryAndClearsThemOnSuccess) {
  add_entry();
  recogniser_->fail_next(
      Error(ErrorKind::kInternal, "tensor mismatch").context("running whisper inference"));
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "running whisper inference: tensor mismatch");
  EXPECT_EQ(entry().error, "running whisper inference");

  recogniser_->output = spoken("Buy milk.");
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(entry().error, std::nullopt);
}

TEST_F(TranscribeStage, TimeLimitStopsTheRecognition) {
  add_entry();
  recogniser_->block_until_stop = true;
  auto failed = run(nullptr, std::chrono::milliseconds(50));
  ASSERT_FALSE(failed.has_value());
  const std::string message =
      timeout_message(time_limit_for(std::chrono::milliseconds(50), double(kSamples) / 16000.0));
  EXPECT_EQ(failed.error().message(), message);
  EXPECT_EQ(entry().error, message);
  // Stopped and finished before the stage returned, not left running beside a retry.
  EXPECT_TRUE(recogniser_->stopped);
  EXPECT_FALSE(fs::exists(root() / kEntryDir / "t1.txt"));
}

// A recogniser that reports each fraction of its script and waits until the entry's summary says
// that many whole seconds are done, keeping the T1 object it saw; a fraction of 0 reports nothing.
class ProgressTranscriber final : public transcriber::Transcriber {
 public:
  ProgressTranscriber(db::DbPool& pool, std::filesystem::path root, std::string id,
                      std::vector<double> steps, TranscribeOutput output)
      : pool_(pool), root_(std::move(root)), id_(std::move(id)), steps_(std::move(steps)),
        output_(std::move(output)) {}

  Result<TranscribeOutput> recognise(const whisper_engine::SampleSource& audio,
                                     const std::optional<std::string>&, std::stop_token,
                                     const transcriber::Progress& progress) override {
    auto lease = pool_.checkout();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto t1 = [&]() -> utils::json::Json {
      auto row = store::entries::get_by_id(**lease, id_);
      if (!row || !*row) return nullptr;
      return handlers::entries::entry_to_json_summary(**row, root_, utils::json::Json::array(),
                                                      "studio")["tiers"]["t1_transcript"];
    };
    const double total = static_cast<double>(audio.size()) / 16000.0;
    for (double fraction : steps_) {
      if (fraction > 0.0) progress(fraction * total, total);
      const auto done = static_cast<int64_t>(total * std::floor(fraction * 10.0) / 10.0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      utils::json::Json now = t1();
      while (now["progress"]["done_s"] != done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = t1();
      }
      seen.push_back(now);
    }
    return output_;
  }

  std::vector<utils::json::Json> seen;

 private:
  db::DbPool& pool_;
  std::filesystem::path root_;
  std::string id_;
  std::vector<double> steps_;
  TranscribeOutput output_;
};

TEST_F(TranscribeStage, TheEntrySaysHowFarTranscriptionHasCome) {
  add_entry();
  std::vector<float> tone(16000 * 40, 0.1f);
  testing::write_wav(root() / "staging" / kId / "audio.wav", 16000, 1, tone, testing::WavSamples::kPcm16);
  // An attempt cut short left its progress behind.
  db_.exec("UPDATE entries SET tiers_json = ? WHERE id = ?",
           std::string(R"({"t0_audio":{"present":true},)"
                       R"("t1_transcript":{"present":false,"progress":{"done_s":36,"total_s":40}}})"),
           std::string(kId));
  // The start, then the tenths reached, in whole seconds.
  auto recogniser = std::make_shared<ProgressTranscriber>(
      db_.pool(), root(), kId, std::vector<double>{0.0, 0.25, 0.75}, spoken("Buy milk."));
  auto done = run_with(context(job()), recogniser, nullptr, kTimeLimit);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  ASSERT_EQ(recogniser->seen.size(), 3u);
  EXPECT_EQ(recogniser->seen[0]["progress"].dump(), R"({"done_s":0,"total_s":40})");
  EXPECT_EQ(recogniser->seen[1].dump(),
            R"({"present":false,"approval":null,"junk_candidate":false,)"
            R"("progress":{"done_s":8,"total_s":40}})");
  EXPECT_EQ(recogniser->seen[2]["progress"].dump(), R"({"done_s":28,"total_s":40})");
  // The finished transcript replaces it.
  auto tiers = utils::json::parse(entry().tiers_json);
  ASSERT_TRUE(tiers.has_value());
  EXPECT_EQ((*tiers)["t1_transcript"]["present"], true);
  EXPECT_FALSE((*tiers)["t1_transcript"].contains("progress"));
}

TEST_F(TranscribeStage, MendsTextThatIsNotUtf8) {
  add_entry();
  recogniser_->output = spoken("caf\xC3 ok");
  recogniser_->output.words[0].word = " caf\xC3";
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "caf\xEF\xBF\xBD ok");
  EXPECT_NE(file(std::string(kEntryDir) + "/t1.timestamps.json").find("caf\xEF\xBF\xBD"),
            std::string::npos);
}

TEST_F(TranscribeStage, LabelsSpeakersOfTranscriptEntries) {
  add_entry("transcript");
  auto diarizer = std::make_shared<FakeDiarizer>();
  diarizer->spans = {{"A", 0.0, 5.0}, {"B", 5.0, 10.0}};
  recogniser_->output = spoken("one two three");
  recogniser_->output.segments = {{"one", 0.0, 2.0}, {"two", 2.0, 4.0}, {"three", 6.0, 8.0}};
  ASSERT_TRUE(run(diarizer).has_value());
  EXPECT_EQ(diarizer->sample_count, kSamples);
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "[A]: one two\n\n[B]: three");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.speakers.json"),
            "[\n  {\n    \"speaker\": \"A\",\n    \"start\": 0.0,\n    \"end\": 5.0\n  },\n  {\n"
            "    \"speaker\": \"B\",\n    \"start\": 5.0,\n    \"end\": 10.0\n  }\n]");
}

TEST_F(TranscribeStage, NamesWhatFailed) {
  add_entry();
  std::ofstream(root() / "staging" / kId / "audio.wav", std::ios::trunc) << "not audio";
  auto undecodable = run();
  ASSERT_FALSE(undecodable.has_value());
  const std::string moved = (root() / kEntryDir / "audio.wav").string();
  EXPECT_EQ(undecodable.error().outermost(), "probing audio format of " + moved);
  EXPECT_EQ(entry().error, "probing audio format of " + moved);

  db_.exec("UPDATE entries SET stardate = 'yesterday'");
  auto bad_date = run();
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().outermost(), "parsing stardate yesterday");

  db_.exec("DELETE FROM entries");
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), std::string("entry ") + kId + " not found");
}

TEST_F(TranscribeStage, LoadFailureIsStoredOnTheEntry) {
  add_entry();
  std::filesystem::path asked;
  const auto claimed = job();
  auto failed = transcribe::run(
      context(claimed),
      [&](const std::filesystem::path& model) -> Result<std::shared_ptr<transcriber::Transcriber>> {
        asked = model;
        return std::unexpected(Error(ErrorKind::kInvalid, "bad magic")
                                   .context("loading ggml model " + model.string()));
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(asked, root() / "models/ggml-test.bin");
  EXPECT_EQ(entry().error, "loading ggml model " + asked.string());
}

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
