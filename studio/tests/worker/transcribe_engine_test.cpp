// The transcription stage on the real speech engine: the fixture model and recording, end to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/ledger.h"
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

  auto done = run(context(job()), [](const fs::path& model)
                                      -> Result<std::shared_ptr<transcriber::Transcriber>> {
    auto loaded = transcriber::WhisperTranscriber::load(model);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::shared_ptr<transcriber::Transcriber>(std::move(*loaded));
  });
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

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
