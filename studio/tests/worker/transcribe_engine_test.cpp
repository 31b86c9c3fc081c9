// The transcription stage on the real speech engine: the fixture model and recording, end to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/ledger.h"
#include "support/process.h"
#include "utils/json.h"
#include "worker/ingest_fixture.h"
#include "worker/transcribe.h"
#include "worker/whisper_transcriber.h"

namespace voruduv_studio::worker::transcribe {
namespace {

namespace fs = std::filesystem;

class TranscribeOnEngine : public testing::IngestFixture {};

TEST_F(TranscribeOnEngine, FixtureModelTurnsARecordingIntoT1) {
  const fs::path fixtures = OSTRELLE_FIXTURES_DIR "/whisper";
  add_entry();
  // The staged audio is the fixture recording instead of the fixture's tone.
  fs::copy_file(fixtures / "audio/speech_en.wav", root() / "staging" / kId / "audio.wav",
                fs::copy_options::overwrite_existing);
  fs::create_directories(root() / "models");
  fs::copy_file(fixtures / "models/tiny64-f16.bin", root() / "models/ggml-test.bin");

  auto done = run(context(job()), whisper_loader());
  ASSERT_TRUE(done.has_value()) << done.error().message();

  // Random weights say nothing meaningful, but every T1 file and the state must be there.
  EXPECT_FALSE(fs::exists(root() / "staging" / kId / "audio.wav"));
  EXPECT_TRUE(fs::exists(root() / kEntryDir / "audio.wav"));
  EXPECT_NE(file(std::string(kEntryDir) + "/t1.txt"), "<missing>");
  auto stamps = utils::json::parse(file(std::string(kEntryDir) + "/t1.timestamps.json"));
  ASSERT_TRUE(stamps.has_value());
  EXPECT_TRUE((*stamps)["words"].is_array());
  EXPECT_GT((*stamps)["duration"].get<double>(), 0.0);
  auto tiers = utils::json::parse(entry().tiers_json);
  ASSERT_TRUE(tiers.has_value());
  EXPECT_EQ((*tiers)["t1_transcript"]["present"], true);
  auto events = store::ledger::read(root() / kEntryDir);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].verb, "t1_done");
  EXPECT_FALSE(entry().error.has_value());
}

// What a muted stretch becomes: an Opus copy as the shell makes one (libopus, voice, 32 kbit/s,
// 16 kHz mono) of a tone, then a floor of a step or two, which is what the decoder leaves after
// sound. No word may be timed in it. Quiet speech (peak -60 dBFS) in silence is still heard.
TEST_F(TranscribeOnEngine, MutedStretchesStaySilentAndQuietSpeechIsHeard) {
  const fs::path fixtures = OSTRELLE_FIXTURES_DIR "/whisper";
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> ffmpeg;
    bool words_after_30s;
    bool words;
  } cases[] = {
      {"tone then muted, as Opus", "audio.ogg",
       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=2", "-f", "lavfi", "-i",
        "anoisesrc=r=16000:a=0.00003:c=white:d=118", "-filter_complex",
        "[0]volume=0.5[t];[t][1]concat=n=2:v=0:a=1", "-ac", "1", "-ar", "16000", "-sample_fmt", "flt",
        "-c:a", "libopus", "-application", "voip", "-b:a", "32k"},
       false, false},
      {"speech at -60 dBFS in silence", "audio.wav",
       {"-i", (fixtures / "audio/speech_en.wav").string(), "-af",
        "volume=-57.8dB,adelay=20s:all=1,apad=pad_dur=20", "-c:a", "pcm_s16le"},
       false, true},
  };
  fs::create_directories(root() / "models");
  fs::copy_file(fixtures / "models/tiny64-f16.bin", root() / "models/ggml-test.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_entry();
    const fs::path staged = root() / "staging" / kId / c.file;
    fs::remove(root() / "staging" / kId / "audio.wav");
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), c.ffmpeg.begin(), c.ffmpeg.end());
    argv.push_back(staged.string());
    const auto made = testing::run_process(argv, {}, root());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    db_.exec("UPDATE entries SET audio_path = ?", (fs::path("staging") / kId / c.file).string());

    auto done = run(context(job()), whisper_loader());
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const std::string stamps_text = file(std::string(kEntryDir) + "/t1.timestamps.json");
    auto stamps = utils::json::parse(stamps_text == "<missing>" ? "{\"words\":[]}" : stamps_text);
    ASSERT_TRUE(stamps.has_value());
    const auto& words = (*stamps)["words"];
    bool late = false;
    for (const auto& word : words) late = late || word["start"].get<double>() >= 30.0;
    EXPECT_EQ(late, c.words_after_30s) << stamps_text;
    if (c.words) {
      EXPECT_FALSE(words.empty());
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
