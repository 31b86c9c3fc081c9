/*
 * Drives the transcription stage from a staged recording to the T1 files, the entry's tier state,
 * the ledger and the follow-up job, with a fake recogniser in place of a speech model. Most tests
 * call run_with through the fixture's run(), which takes the recogniser directly; the tests about
 * a missing or damaged model call transcribe::run with a loader. Failures are looked at from two
 * sides, the outermost message that the job keeps and the error or waiting_for value on the entry.
 * The retry tests then feed that message to mark_failed and ask requeue_eligible_failed, with
 * retry_hold, whether the job may go back.
 */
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
#include "store/jobs.h"
#include "store/search.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/wav.h"
#include "utils/files.h"
#include "utils/json.h"
#include "worker/audio_spool.h"
#include "worker/ingest_fixture.h"

namespace voruduv_studio::worker::transcribe {
namespace {

namespace fs = std::filesystem;
using testing::FakeDiarizer;
using testing::FakeTranscriber;
using transcriber::TranscribeOutput;

// The words and their times are fixed whatever text is passed in. Tests that change the text
// therefore still get speech from 120 to 480 ms, the start of the first word and the end of the
// last. A word keeps its leading space, as the timestamps file expects.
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
  // Calls run_with, so no model file is needed on disk. Inside the fixture this name hides the
  // stage's own run, which is why the loader tests write transcribe::run in full.
  Status run(std::shared_ptr<diarizer::Diarizer> diarizer = nullptr,
             std::chrono::milliseconds limit = kTimeLimit) {
    const auto claimed = job();
    return run_with(context(claimed), recogniser_, std::move(diarizer), limit);
  }
  // Counts jobs in any status, so a smell test that was queued and later finished would still be
  // counted.
  int smell_tests() {
    return std::stoi(db_.scalar("SELECT COUNT(*) FROM jobs WHERE stage = 'smell_test'"));
  }

  std::shared_ptr<FakeTranscriber> recogniser_ = std::make_shared<FakeTranscriber>();
};

TEST_F(TranscribeStage, WritesTheT1FilesStateMarkdownAndLedger) {
  add_entry();
  // The smell test is queued only with the language model on, so without this line the count
  // checked near the end would be 0.
  live_->llm_enabled = true;
  live_->stt_language.set("de");
  recogniser_->output = spoken("Buy milk.");
  recogniser_->output.language = "de";
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error().message();

  // The audio moved out of staging, decoded whole, with the live language.
  EXPECT_FALSE(fs::exists(root() / "staging" / kId / "audio.wav"));
  EXPECT_EQ(entry().audio_path, std::string(kEntryDir) + "/audio.wav");
  // The sample count shows that the recording was decoded to its end, not just opened.
  EXPECT_EQ(recogniser_->sample_count(), kSamples);
  EXPECT_EQ(recogniser_->language(), "de");

  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "Buy milk.");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.timestamps.json"),
            R"({"words":[{"word":" Buy","start":0.12,"end":0.3,"probability":0.91},)"
            R"({"word":" milk.","start":0.3,"end":0.48,"probability":0.87}],)"
            R"("language":"de","duration":0.5})");
  // run() was given no diarizer, so there must be no speakers file.
  EXPECT_FALSE(fs::exists(root() / kEntryDir / "t1.speakers.json"));
  // The tiers are compared as text, which also fixes the order of the members. The speech range
  // comes from the words: 0.12 s becomes 120 and 0.48 s becomes 480.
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
  // Everything but the duration stays at its default, so the recogniser reports audio without
  // text, segments or words.
  recogniser_->output.duration = 0.5;
  ASSERT_TRUE(run().has_value());
  // An empty t1.txt is written even for silence; had it been left out, file() would return
  // "<missing>" here. The timestamps file, in contrast, is not written when there are no words.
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
  // The third case has the model on and text present, yet queues nothing because "Thank you." is
  // judged to be junk. The second differs from the first in the switch alone.
  for (const Case& c :
       {Case{true, "Buy milk.", 1}, Case{false, "Buy milk.", 0}, Case{true, "Thank you.", 0}}) {
    SCOPED_TRACE(c.text);
    // Jobs and entries are cleared for each case so that a smell test queued by an earlier one is
    // not counted again.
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
  // Gives the row an approval inside the T1 member and a finished T2 before the rerun. The new
  // transcript must drop the approval, since it was given to the old text, and must leave the T2
  // member as it is.
  db_.exec("UPDATE entries SET tiers_json = ?",
           std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,)"
                       R"("approval":{"state":"confirmed"}},"t2_punctuated":{"present":true}})"));
  const std::string moved = entry().audio_path;
  recogniser_->output = spoken("Buy oat milk.");
  ASSERT_TRUE(run().has_value());
  // The audio already lies in the entry's folder after the first run, so the rerun must not move
  // it again or look for it in staging.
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
  // Moves the file by hand but leaves audio_path on the staging path, the state left by an attempt
  // that stopped between the move and the update of the row. The stage must find the file at its
  // destination and correct the path.
  fs::rename(root() / "staging" / kId / "audio.wav", root() / kEntryDir / "audio.wav");
  recogniser_->output = spoken("Buy milk.");
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(entry().audio_path, std::string(kEntryDir) + "/audio.wav");
  EXPECT_EQ(recogniser_->sample_count(), kSamples);
}

TEST_F(TranscribeStage, StoresFailuresOnTheEntryAndClearsThemOnSuccess) {
  add_entry();
  // The error has two layers, a cause and the step around it. message() joins both, and
  // outermost() gives the step alone.
  recogniser_->fail_next(
      Error(ErrorKind::kInternal, "tensor mismatch").context("running whisper inference"));
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "running whisper inference: tensor mismatch");
  // The job keeps the outermost phrase; the entry's diagnostic says why.
  EXPECT_EQ(failed.error().outermost(), "running whisper inference");
  EXPECT_EQ(entry().error, "running whisper inference: tensor mismatch");

  recogniser_->output = spoken("Buy milk.");
  ASSERT_TRUE(run().has_value());
  // Success must clear the old error, or the entry would go on showing a failure beside a good
  // transcript.
  EXPECT_EQ(entry().error, std::nullopt);
}

TEST_F(TranscribeStage, TimeLimitStopsTheRecognition) {
  add_entry();
  recogniser_->block_until_stop = true;
  auto failed = run(nullptr, std::chrono::milliseconds(50));
  ASSERT_FALSE(failed.has_value());
  // The limit that applies is worked out from the base limit and the length of the audio in
  // seconds. The expected message goes through the same function, so it holds for whatever limit
  // results from 50 ms.
  const std::string message =
      timeout_message(time_limit_for(std::chrono::milliseconds(50), double(kSamples) / 16000.0));
  EXPECT_EQ(failed.error().message(), message);
  EXPECT_EQ(entry().error, message);
  // Stopped and finished before the stage returned, not left running beside a retry (a slow
  // machine may pass the limit while still decoding, and then recognition never starts).
  EXPECT_TRUE(recogniser_->stopped || recogniser_->calls() == 0);
  // A recognition that was cut off must not leave a partial transcript that looks finished.
  EXPECT_FALSE(fs::exists(root() / kEntryDir / "t1.txt"));
}

// A recogniser that reports each fraction of its script and waits until the entry's summary says
// that many whole seconds are done, keeping the T1 object it saw; a fraction of 0 reports nothing.
class ProgressTranscriber final : public transcriber::Transcriber {
 public:
  // The pool gives the recogniser a connection of its own, so it reads the row as another client
  // would while the stage is still at work.
  ProgressTranscriber(db::DbPool& pool, std::filesystem::path root, std::string id,
                      std::vector<double> steps, TranscribeOutput output)
      : pool_(pool), root_(std::move(root)), id_(std::move(id)), steps_(std::move(steps)),
        output_(std::move(output)) {}

  Result<TranscribeOutput> recognise(const whisper_engine::SampleSource& audio,
                                     const std::optional<std::string>&, std::stop_token,
                                     const transcriber::Progress& progress) override {
    auto lease = pool_.checkout();
    if (!lease) return std::unexpected(std::move(lease.error()));
    // Goes through the summary that clients get, not the raw column, so it covers both the stored
    // progress and its way into the projection. A row that cannot be read gives null, which
    // matches no number, and the polling goes on.
    auto t1 = [&]() -> utils::json::Json {
      auto row = store::entries::get_by_id(**lease, id_);
      if (!row || !*row) return nullptr;
      return handlers::entries::entry_to_json_summary(**row, root_, utils::json::Json::array(),
                                                      "studio")["tiers"]["t1_transcript"];
    };
    const double total = static_cast<double>(audio.size()) / 16000.0;
    for (double fraction : steps_) {
      if (fraction > 0.0) progress(fraction * total, total);
      // Progress moves in tenths of the total. For 40 s a fraction of 0.25 is floored to 2 tenths,
      // which is 8 s, and 0.75 to 7 tenths, which is 28 s.
      const auto done = static_cast<int64_t>(total * std::floor(fraction * 10.0) / 10.0);
      // The deadline turns missing progress into a failed comparison in the test; without it the
      // loop would hang. The last state seen is recorded either way.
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
  // 40 seconds at 16 kHz, so that a tenth is a whole 4 seconds and the expected values need no
  // rounding.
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
  // The first step reports nothing, so this 0 was written by the stage itself. The leftover 36
  // must be gone before recognition begins.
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
  // 0xC3 opens a two-byte UTF-8 sequence, but a space follows, so the byte is invalid and has to
  // become U+FFFD, the bytes EF BF BD. The text and the words are stored separately, so both carry
  // the bad byte.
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
  // The first two segments lie within A's span of 0 to 5 s and the third, from 6 to 8 s, within
  // B's. Neighbouring segments of one speaker are joined by a space, and a change of speaker
  // starts a new labelled paragraph.
  diarizer->spans = {{"A", 0.0, 5.0}, {"B", 5.0, 10.0}};
  recogniser_->output = spoken("one two three");
  recogniser_->output.segments = {{"one", 0.0, 2.0}, {"two", 2.0, 4.0}, {"three", 6.0, 8.0}};
  ASSERT_TRUE(run(diarizer).has_value());
  // The diarizer must be given the whole recording, just as the recogniser is.
  EXPECT_EQ(diarizer->sample_count, kSamples);
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.txt"), "[A]: one two\n\n[B]: three");
  EXPECT_EQ(file(std::string(kEntryDir) + "/t1.speakers.json"),
            "[\n  {\n    \"speaker\": \"A\",\n    \"start\": 0.0,\n    \"end\": 5.0\n  },\n  {\n"
            "    \"speaker\": \"B\",\n    \"start\": 5.0,\n    \"end\": 10.0\n  }\n]");
}

// Uploads the decoder cannot read: the job keeps the step that failed, the entry says why in
// the decoder's own words, and neither names a path on this machine.
TEST_F(TranscribeStage, NamesWhatFailedAndWhyWithoutServerPaths) {
  // A WAV file with a header and no samples. It is built outside staging and read into memory so
  // that the loop below can write it like the other contents.
  testing::write_wav(root() / "header.wav", 16000, 1, {}, testing::WavSamples::kPcm16);
  const std::string header_only = utils::files::read_file(root() / "header.wav").value();
  std::string random_bytes(4096, '\0');
  // The bytes look random but are computed from the index, so each run gives the decoder the same
  // input and the same complaint.
  for (std::size_t i = 0; i < random_bytes.size(); ++i)
    random_bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The empty and random files fail while the format is probed, and there the entry adds a reason
  // to the job's text. The header-only file passes the probe and fails later for lack of samples;
  // no deeper cause exists, so both texts are equal.
  struct Case {
    const char* name;
    std::string content;
    const char* job_error;
    const char* entry_error;
  } cases[] = {
      {"empty", "", "probing audio format of audio.wav",
       "probing audio format of audio.wav: the file is empty"},
      {"header only", header_only, "decoded zero audio samples from audio.wav",
       "decoded zero audio samples from audio.wav"},
      {"random bytes", random_bytes, "probing audio format of audio.wav",
       "probing audio format of audio.wav: Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_entry();
    std::ofstream(root() / "staging" / kId / "audio.wav", std::ios::trunc | std::ios::binary)
        << c.content;
    auto undecodable = run();
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().outermost(), c.job_error);
    ASSERT_TRUE(entry().error.has_value());
    EXPECT_EQ(*entry().error, c.entry_error);
    EXPECT_EQ(entry().error->find(root().string()), std::string::npos);
  }

  // The entry of the last case still exists and its audio was unreadable, yet the date is what
  // gets reported. The stardate is therefore parsed before the audio is probed.
  db_.exec("UPDATE entries SET stardate = 'yesterday'");
  auto bad_date = run();
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().outermost(), "parsing stardate yesterday");

  // With the row gone there is no entry to store an error on, so the returned message is the one
  // report of the failure.
  db_.exec("DELETE FROM entries");
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), std::string("entry ") + kId + " not found");
}

// A recogniser's word timings can run past the audio it heard; what the entry keeps does not.
TEST_F(TranscribeStage, WordsEndInsideTheAudio) {
  add_entry();
  recogniser_->output = spoken("Buy milk.");
  // The recording lasts half a second. The second word starts inside it and ends at 29.8 s, and
  // the third lies wholly beyond it.
  recogniser_->output.words = {{" Buy", 0.12, 0.3, 0.9}, {" milk.", 0.4, 29.8, 0.8},
                               {" late", 31.0, 32.5, 0.7}};
  ASSERT_TRUE(run().has_value());
  const auto stamps = utils::json::parse(file(std::string(kEntryDir) + "/t1.timestamps.json"));
  ASSERT_TRUE(stamps.has_value());
  const double length = double(kSamples) / 16000.0;
  for (const auto& word : (*stamps)["words"]) {
    SCOPED_TRACE(word.dump());
    EXPECT_LE(word["start"].get<double>(), length);
    EXPECT_LE(word["end"].get<double>(), length);
  }
  // The end of 29.8 s is cut to the length of the audio, 0.5 s. The speech range below is taken
  // from the corrected times, hence 500 ms and not 29800 or 32500.
  EXPECT_EQ((*stamps)["words"][1]["end"], length);
  const auto tiers = store::entries::parse_or_empty(entry().tiers_json);
  EXPECT_EQ(tiers["t1_transcript"]["speech_end_ms"], 500);
}

// A stop while a long file decodes ends the stage within moments, not when decoding is done.
TEST_F(TranscribeStage, AStopDuringDecodingEndsTheStageAtOnce) {
  add_entry();
  // Twenty hours of 8 kHz audio, sparse on disk: resampling it all would take minutes.
  testing::write_sparse_wav(root() / "staging" / kId / "audio.wav", 8000, 20 * 3600);
  const auto free = utils::files::free_bytes(root());
  // With too little room the stage would fail on disk space before the stop arrives, and the test
  // would then measure the wrong thing.
  if (free && *free < audio::SpooledAudio::file_bytes_for(20 * 3600)) {
    GTEST_SKIP() << "the spool of twenty hours would not fit in " << *free << " bytes";
  }
  std::stop_source stop;
  const auto claimed = job();
  // The delay lets the stage get into decoding before the stop is requested; stopping at once
  // would exercise a check made before the work starts.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = run_with(context(claimed, stop.get_token()), recogniser_, nullptr, kTimeLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the assertions because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "worker stopping; recognition abandoned");
  EXPECT_LT(took, std::chrono::seconds(3));
  // No call to the recogniser means that the stop took effect during decoding, not after it.
  EXPECT_EQ(recogniser_->calls(), 0);
}

// Before the first speech model is on disk an entry is not corrupt: it says it waits for the
// model, and its job is held until the file is there.
TEST_F(TranscribeStage, WaitsForTheSpeechModelInsteadOfFailingTheEntry) {
  add_entry();
  // An older failure is on the entry at the start. Waiting for a model has to clear it, because
  // is_corrupt is expected to be false below.
  db_.exec("UPDATE entries SET error = 'loading ggml model: bad magic'");
  bool loaded = false;
  // Records whether it was called. With no model file on disk the stage must return its waiting
  // message without trying to load anything.
  auto loader = [&](const fs::path&) -> Result<std::shared_ptr<transcriber::Transcriber>> {
    loaded = true;
    return std::shared_ptr<transcriber::Transcriber>(recogniser_);
  };
  const auto claimed = job();
  auto waiting = transcribe::run(context(claimed), loader);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message(), kWaitingForModel);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(entry().error, std::nullopt);
  const auto summary = handlers::entries::entry_to_json_summary(entry(), root(),
                                                                utils::json::Json::array(), "studio");
  EXPECT_EQ(summary["is_corrupt"], false);
  EXPECT_EQ(summary["is_processing"], true);
  EXPECT_EQ(summary["tiers"]["t1_transcript"]["waiting_for"], "speech model");

  // Held past its back-off while the model is missing, queued as soon as it is there, without
  // waiting out the back-off of its failure a moment ago.
  ASSERT_TRUE(store::jobs::mark_failed(db_.db(), claimed, waiting.error().outermost()));
  // A failure dated years back is past its back-off, so the hold alone keeps the job from being
  // requeued.
  db_.exec("UPDATE jobs SET updated_at = '2020-01-01T00:00:00+00:00'");
  // One hold serves both requeue calls, although the model file appears between them. It must
  // therefore look at the disk when it is asked, not when it is made.
  const auto hold = retry_hold(config_, db_.db());
  auto held = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(), hold);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->requeued, 0);
  EXPECT_EQ(db_.scalar("SELECT status FROM jobs"), "failed");
  fs::create_directories(root() / "models");
  std::ofstream(root() / "models/ggml-test.bin") << "model";
  // Now the failure is fresh and its back-off has not run out. The job is requeued all the same,
  // because the thing it waited for has arrived.
  db_.exec("UPDATE jobs SET updated_at = ?", utils::time::now_iso8601());
  auto freed = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(), hold);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->requeued, 1);

  // With the model there the stage runs, and the wait is gone from the entry.
  recogniser_->output = spoken("Buy milk.");
  ASSERT_TRUE(transcribe::run(context(claimed), loader).has_value());
  EXPECT_TRUE(loaded);
  const auto tiers = store::entries::parse_or_empty(entry().tiers_json);
  EXPECT_FALSE(tiers["t1_transcript"].contains("waiting_for"));
}

// With tmp/ on a small file system of the test's own: a spool that cannot fit fails before it
// writes when the container states its length, and a disk that fills while spooling says so;
// either way the entry names the cause, and a job whose audio needs more room than there is
// waits for it.
TEST_F(TranscribeStage, AFullDiskSaysWhyAndTheRetryWaitsForRoom) {
  const fs::path tmp = root() / "tmp";
  fs::create_directories(tmp);
  // Twenty minutes: ten stay in memory, the other ten need 37 MiB of spool file.
  const fs::path stated = root() / "stated.wav";
  // The ten minutes that go to disk are 600 s at 16,000 samples of four bytes, 38.4 million bytes
  // or 36.6 MiB, which the message rounds up to 37.
  testing::write_sparse_wav(stated, 8000, 20 * 60);
  const fs::path unstated = root() / "unstated.aac";
  // A raw AAC stream is the opposite case to the WAV file above: its container states no length,
  // so the shortage cannot be known from the file in advance.
  const auto made = testing::run_process(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "anullsrc=r=16000:cl=mono", "-t", "1200", "-c:a", "aac", "-b:a", "16k", unstated.string()},
      {}, root());
  ASSERT_EQ(made.exit_code, 0) << made.err;

  std::optional<std::string> skipped;
  // Mounting, the runs and unmounting share this one thread. An ASSERT or a return in here leaves
  // just the lambda, so the reason for skipping is kept in a variable and acted on after the join.
  std::thread inside([&] {
    skipped = testing::mount_small_disk(tmp, "size=8m,mode=0700");
    if (skipped) return;
    // The first cause gives the room needed and the room free, worked out before anything is
    // written. The second is the system's own text from a write that failed halfway.
    struct Case {
      const fs::path* audio;
      const char* cause;
    } cases[] = {
        {&stated, "no space left on device: 37 MiB needed, 8 MiB free"},
        {&unstated, "No space left on device"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.audio->filename().string());
      fresh_entry();
      // The extension is kept and the fixture's audio.wav is removed, so the staged file is the
      // one that audio_path names.
      const fs::path staged = root() / "staging" / kId / ("audio" + c.audio->extension().string());
      fs::remove(root() / "staging" / kId / "audio.wav");
      fs::copy_file(*c.audio, staged);
      // Where the container states no length, the length the sender gave stands in for it.
      db_.exec("UPDATE entries SET audio_path = ?, duration_s = 1200",
               (fs::path("staging") / kId / staged.filename()).string());
      const auto claimed = job();
      auto failed = run_with(context(claimed), recogniser_, nullptr, kTimeLimit);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().outermost(), "spooling decoded audio");
      EXPECT_NE(failed.error().message().find(c.cause), std::string::npos) << failed.error().message();
      // Waiting for room is no fault of the memo's.
      EXPECT_EQ(entry().error, std::nullopt);
      EXPECT_EQ(store::entries::parse_or_empty(entry().tiers_json)["t1_transcript"]["waiting_for"], "disk space");
      EXPECT_EQ(recogniser_->calls(), 0);
      // The spool file must be gone after the failure; a leftover would use up the space that the
      // retry is waiting for.
      EXPECT_TRUE(fs::is_empty(tmp));

      ASSERT_TRUE(store::jobs::mark_failed(db_.db(), claimed, failed.error().outermost()));
      // The old date takes the back-off out of play, so the job stays where it is because of the
      // missing room.
      db_.exec("UPDATE jobs SET updated_at = '2020-01-01T00:00:00+00:00'");
      auto reaped = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(),
                                                         retry_hold(config_, db_.db()));
      ASSERT_TRUE(reaped.has_value());
      EXPECT_EQ(reaped->requeued, 0);
    }
    // Once there is room it goes back to the queue.
    ASSERT_EQ(::umount(tmp.c_str()), 0) << errno_text(errno);
    // Unmounting uncovers the ordinary tmp/ folder with the room of the disk beneath it. The job
    // still has its old date and the hold now lets it go.
    auto reaped = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(),
                                                       retry_hold(config_, db_.db()));
    ASSERT_TRUE(reaped.has_value());
    EXPECT_EQ(reaped->requeued, 1);
  });
  inside.join();
  // Skipping has to happen in the test body, since inside the thread it would end the lambda and
  // the test would carry on.
  if (skipped) GTEST_SKIP() << *skipped;
}

// A model file that is there but cannot be loaded (half copied) holds the memo like a missing
// one, naming the file without its folder, until the file changes.
TEST_F(TranscribeStage, AModelThatCannotBeLoadedHoldsTheEntryUntilTheFileChanges) {
  add_entry();
  fs::create_directories(root() / "models");
  std::ofstream(root() / "models/ggml-test.bin") << "not a model";
  std::filesystem::path asked;
  const auto claimed = job();
  auto failed = transcribe::run(
      context(claimed),
      [&](const std::filesystem::path& model) -> Result<std::shared_ptr<transcriber::Transcriber>> {
        asked = model;
        // The loader's error contains the full path of the model. The stage replaces it with
        // kModelUnloadable for the job and with the bare file name in waiting_for.
        return std::unexpected(Error(ErrorKind::kInvalid, "bad magic")
                                   .context("loading ggml model " + model.string()));
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(asked, root() / "models/ggml-test.bin");
  EXPECT_EQ(failed.error().message(), kModelUnloadable);
  EXPECT_EQ(entry().error, std::nullopt);
  EXPECT_EQ(store::entries::parse_or_empty(entry().tiers_json)["t1_transcript"]["waiting_for"], "speech model (ggml-test.bin is damaged or incomplete)");

  ASSERT_TRUE(store::jobs::mark_failed(db_.db(), claimed, failed.error().outermost()));
  // Dates the failure after the model file's last change, which stands for a file that nobody has
  // touched since. The job must stay held.
  db_.exec("UPDATE jobs SET updated_at = '2999-01-01T00:00:00+00:00'");
  auto held = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(),
                                                   retry_hold(config_, db_.db()));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->requeued, 0);
  // Moved into place after the failure: tried at once, back-off or not.
  db_.exec("UPDATE jobs SET updated_at = '2000-01-01T00:00:00+00:00', retry_count = 0");
  // The failure is now dated before the file's last change, as if a new copy had arrived since.
  // The content is still no model: a newer file is enough for another try, and the load itself
  // decides whether it works.
  auto retried = store::jobs::requeue_eligible_failed(db_.db(), utils::time::now(),
                                                      retry_hold(config_, db_.db()));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->requeued, 1);
}

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
