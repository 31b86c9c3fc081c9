// Recordings of hours through the real decoder, spool and speech engine, on a scripted model that
// decides each 30 s window in a few tokens, so that the windowing, seeking and timestamps run
// end to end in CI time.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "utils/json.h"
#include "whisper_engine/random_model.h"
#include "whisper_engine/vocabulary.h"
#include "worker/audio_spool.h"
#include "worker/ingest_fixture.h"
#include "worker/transcribe.h"
#include "worker/whisper_transcriber.h"

namespace voruduv_studio::worker::transcribe {
namespace {

namespace fs = std::filesystem;

// The peak memory a recording of any length may take.
constexpr long kMemoryGoalKb = 400 * 1024;

// One word per window, ending on the window's last timestamp.
void write_scripted_model(const fs::path& path) {
  whisper_engine::RandomModelOptions options;
  options.hparams = {51864, 1500, 32, 1, 1, 16, 32, 1, 1, 80, 1};
  const whisper_engine::SpecialTokens s =
      whisper_engine::special_tokens_for(options.hparams.n_vocab);
  const std::pair<int32_t, int32_t> script[] = {
      {s.sot, 1000}, {1000, s.beg + 1500}, {s.beg + 1500, s.eot}};
  auto model = whisper_engine::make_scripted_model(options, script);
  ASSERT_TRUE(model) << model.error().message();
  fs::create_directories(path.parent_path());
  auto written = whisper_engine::write_model(*model, path);
  ASSERT_TRUE(written) << written.error().message();
}

void ffmpeg(std::vector<std::string> args, const fs::path& out, const fs::path& scratch) {
  std::vector<std::string> argv = {"ffmpeg",    "-hide_banner", "-nostdin",
                                   "-loglevel", "error",        "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  fs::create_directories(out.parent_path());
  fs::create_directories(scratch);
  const auto run = testing::run_process(argv, {}, scratch);
  ASSERT_EQ(run.exit_code, 0) << "ffmpeg could not make " << out << ": " << run.err;
}

Result<std::shared_ptr<transcriber::Transcriber>> load_engine(const fs::path& model) {
  auto loaded = transcriber::WhisperTranscriber::load(model);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::shared_ptr<transcriber::Transcriber>(std::move(*loaded));
}

class SlowLongAudio : public testing::IngestFixture {};

TEST_F(SlowLongAudio, SeventyMinutesAreTranscribedWithTimestampsOverTheWholeLength) {
  constexpr double kSeconds = 70 * 60;
  add_entry();
  // Pink noise at 22.05 kHz, so the resampler and the spool's file both take part.
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:sample_rate=22050:seed=3", "-t",
          std::to_string(static_cast<int>(kSeconds)), "-ac", "1", "-c:a", "pcm_s16le"},
         root() / "staging" / kId / "audio.wav", root() / "scratch");
  write_scripted_model(root() / "models/ggml-test.bin");

  auto done = run(context(job()), load_engine);
  ASSERT_TRUE(done.has_value()) << done.error().message();

  auto stamps = utils::json::parse(file(std::string(kEntryDir) + "/t1.timestamps.json"));
  ASSERT_TRUE(stamps.has_value());
  const double duration = (*stamps)["duration"].get<double>();
  EXPECT_NEAR(duration, kSeconds, 0.1);
  const auto& words = (*stamps)["words"];
  ASSERT_GE(words.size(), static_cast<size_t>(kSeconds / 30));
  double start = 0.0;
  double end = 0.0;
  EXPECT_LT(words[0]["start"].get<double>(), 1.0);
  for (const auto& word : words) {
    const double s = word["start"].get<double>();
    const double e = word["end"].get<double>();
    EXPECT_GE(s, start) << word.dump();
    EXPECT_GE(e, s) << word.dump();
    EXPECT_GE(e, end) << word.dump();
    // Every window of the audio is heard: no stretch between words as long as a window.
    EXPECT_LT(s - end, 30.0) << word.dump();
    start = s;
    end = e;
  }
  EXPECT_GE(end, duration - 1.0);
  EXPECT_LE(end, duration + 30.0);

  auto tiers = utils::json::parse(entry().tiers_json);
  ASSERT_TRUE(tiers.has_value());
  EXPECT_EQ((*tiers)["t1_transcript"]["present"], true);
  EXPECT_GE((*tiers)["t1_transcript"]["speech_end_ms"].get<int64_t>(), (kSeconds - 1) * 1000);
  // The spool's file went with the stage.
  EXPECT_TRUE(fs::is_empty(root() / "tmp"));
}

// Four hours of silence compress to a small FLAC and decode to 0.9 GB of samples; decoding and
// transcription run in a child so that its peak resident size is theirs.
TEST_F(SlowLongAudio, FourSilentHoursStayUnderTheMemoryGoal) {
  constexpr double kSeconds = 4 * 3600;
  const fs::path audio = root() / "silence.flac";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t",
          std::to_string(static_cast<int>(kSeconds)), "-c:a", "flac"},
         audio, root() / "scratch");
  const fs::path model = root() / "models/ggml-test.bin";
  write_scripted_model(model);
  const fs::path tmp = root() / "tmp";
  fs::create_directories(tmp);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    int code = 1;
    auto spool = audio::SpooledAudio::decode(audio, tmp);
    auto engine = transcriber::WhisperTranscriber::load(model);
    if (spool && engine) {
      auto out = (*engine)->recognise(*spool, std::nullopt, {}, {});
      if (out) {
        const std::string line =
            std::to_string(*out->duration) + " " + std::to_string(out->words.size()) + " " +
            (out->words.empty() ? "0" : std::to_string(out->words.back().end)) + " " +
            (spool->spilled() ? "1" : "0");
        code =
            write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
      }
    }
    _exit(code);
  }
  close(report[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
    line.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";

  double duration = 0.0;
  size_t words = 0;
  double last_end = 0.0;
  int spilled = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lf %zu %lf %d", &duration, &words, &last_end, &spilled), 4)
      << line;
  EXPECT_NEAR(duration, kSeconds, 0.1);
  EXPECT_EQ(spilled, 1);
  // Silence is either found silent or heard to its end.
  if (words > 0) {
    EXPECT_GE(last_end, kSeconds - 1.0);
  }
  RecordProperty("peak_rss_mb", static_cast<int>(usage.ru_maxrss / 1024));
  EXPECT_LT(usage.ru_maxrss, kMemoryGoalKb)
      << "peak resident size " << usage.ru_maxrss / 1024 << " MB";
}

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
