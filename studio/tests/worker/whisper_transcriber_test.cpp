/*
 * Runs the speech recogniser on fixture audio with a small model, and on silence with a model
 * built in memory. The tests look at the words, segments, joined text, language and duration that
 * come back, then at the messages for paths that cannot be loaded. Tests that need an ordinary
 * model share one loaded instance, while those that write files use a temporary directory.
 */
#include "worker/whisper_transcriber.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "whisper_engine/random_model.h"

namespace voruduv_studio::worker::transcriber {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(OSTRELLE_FIXTURES_DIR) / "whisper";

// Expects a 44-byte header followed by 16-bit samples; neither the header nor the sample rate is
// checked. A file that cannot be opened gives an empty vector.
std::vector<float> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> samples;
  // Writing the bound as i + 1 drops an odd last byte and avoids unsigned underflow on an empty
  // file.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // Low byte first. Going through uint8_t stops a negative char from sign-extending over the
    // high byte. Bytes 00 80 give -32768, which scales to -1.0.
    const auto s = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return samples;
}

// The directory name depends only on the process id, so two instances alive at once would share a
// directory, and the first one destroyed would remove it for both.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("whisper_transcriber_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<WhisperTranscriber> fixture_model() {
  // Loaded on the first call and kept for the life of the process, so later callers get the same
  // model.
  static auto model = WhisperTranscriber::load(kFixtures / "models/tiny64-f16.bin");
  EXPECT_TRUE(model) << model.error().message();
  return *model;
}

// A small model whose decoder always says "no speech": its final norm ignores the input and
// the no-speech token's embedding points along the norm's bias.
whisper_engine::ModelFile no_speech_model() {
  whisper_engine::RandomModelOptions options;
  // 51864 and 32 are repeated below for the token lookup and the tensor sizes, so they must change
  // together.
  options.hparams = {51864, 1500, 32, 1, 1, 16, 32, 1, 1, 80, 1};
  whisper_engine::ModelFile model = whisper_engine::make_random_model(options);
  const int32_t d = 32;
  const int32_t nosp = whisper_engine::special_tokens_for(51864).nosp;
  for (auto& t : model.tensors) {
    // A zero weight cancels the input and a bias of one is added, so the norm puts out 32 ones
    // whatever the audio.
    if (t.name == "decoder.ln.weight") {
      t.data = whisper_engine::encode_values(t.type, std::vector<float>(d, 0.0f));
    } else if (t.name == "decoder.ln.bias") {
      t.data = whisper_engine::encode_values(t.type, std::vector<float>(d, 1.0f));
    } else if (t.name == "decoder.token_embedding.weight") {
      // Each token has a row of 32 values. Against a vector of ones, the no-speech row scores 32
      // and every other row 0.
      std::vector<float> values(static_cast<size_t>(d) * 51864, 0.0f);
      for (int32_t i = 0; i < d; ++i) values[static_cast<size_t>(nosp * d + i)] = 1.0f;
      // The type is set before encoding because encode_values uses it, and the stored type must
      // match the bytes.
      t.type = whisper_engine::TensorType::kF32;
      t.data = whisper_engine::encode_values(t.type, values);
    }
  }
  return model;
}

TEST(WhisperTranscriber, SpecialTokensMakeNoWords) {
  auto model = fixture_model();
  const std::vector<float> samples = read_wav(kFixtures / "audio/speech_en.wav");
  auto out = model->transcribe(samples, std::nullopt, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(out->segments.empty());
  ASSERT_FALSE(out->words.empty());
  for (const auto& word : out->words) {
    EXPECT_FALSE(word.word.starts_with("[_") || word.word.starts_with("<|")) << word.word;
    EXPECT_LE(word.start, word.end);
    EXPECT_GT(word.probability, 0.0);
    // The word text has to be the first key of the JSON object.
    EXPECT_EQ(to_json(word).begin().key(), "word");
  }
  // Segment bounds are compared exactly with the outer words' times, so they must be the same
  // values, not recomputed ones.
  EXPECT_EQ(out->segments.front().start, out->words.front().start);
  EXPECT_EQ(out->segments.back().end, out->words.back().end);
  EXPECT_DOUBLE_EQ(*out->duration, static_cast<double>(samples.size()) / 16000.0);
  EXPECT_FALSE(out->text.empty());
  EXPECT_NE(out->text.front(), ' ');
}

TEST(WhisperTranscriber, CopiesTheLanguageAskedFor) {
  auto model = fixture_model();
  std::vector<float> samples = read_wav(kFixtures / "audio/speech_en.wav");
  // One second of audio is enough here, as only the language is checked.
  samples.resize(16000);
  struct Case {
    std::optional<std::string> language;
  };
  // The result repeats the request: absent stays absent rather than being filled with a detected
  // language, and an empty string stays distinct from absent.
  for (const Case& c : {Case{std::nullopt}, Case{"de"}, Case{""}}) {
    SCOPED_TRACE(c.language.value_or("(absent)"));
    auto out = model->transcribe(samples, c.language, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->language, c.language);
  }
}

TEST(WhisperTranscriber, JoinsSegmentTextsWithOneSpace) {
  auto model = fixture_model();
  auto out = model->transcribe(read_wav(kFixtures / "audio/long_35s.wav"), "en", {});
  ASSERT_TRUE(out) << out.error().message();
  // With fewer than two segments the separator would never be tested.
  ASSERT_GE(out->segments.size(), 2u);
  std::string joined;
  for (const auto& segment : out->segments) {
    EXPECT_FALSE(segment.text.empty());
    EXPECT_NE(segment.text.front(), ' ');
    joined += (joined.empty() ? "" : " ") + segment.text;
  }
  EXPECT_EQ(out->text, joined);
}

TEST(WhisperTranscriber, SilenceGivesNothingButTheDuration) {
  TempDir dir;
  const auto path = dir.path() / "no-speech.bin";
  ASSERT_TRUE(whisper_engine::write_model(no_speech_model(), path));
  auto model = WhisperTranscriber::load(path);
  ASSERT_TRUE(model) << model.error().message();
  // 16000 zero samples still report a duration of 1.0 second, although no text, segments or words
  // come back.
  auto out = (*model)->transcribe(std::vector<float>(16000, 0.0f), std::nullopt, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "");
  EXPECT_TRUE(out->segments.empty());
  EXPECT_TRUE(out->words.empty());
  EXPECT_EQ(out->duration, 1.0);
  EXPECT_EQ(out->language, std::nullopt);
}

TEST(WhisperTranscriber, LoadFailures) {
  TempDir dir;
  // A real model file behind a name that is not UTF-8: refused before the file is opened.
  const std::filesystem::path bad = dir.path() / std::string("model-\xff.bin");
  // The copy has valid contents, so the refusal can only come from its name.
  std::filesystem::copy_file(kFixtures / "models/tiny64-f16.bin", bad);
  auto refused = WhisperTranscriber::load(bad);
  ASSERT_FALSE(refused);
  // The message shows the invalid byte as U+FFFD, the three bytes ef bf bd, so it is itself valid
  // UTF-8.
  EXPECT_EQ(refused.error().message(),
            "model path is not valid UTF-8: " + (dir.path() / "model-\xef\xbf\xbd.bin").string());

  const std::string missing = (dir.path() / "missing.bin").string();
  auto absent = WhisperTranscriber::load(missing);
  ASSERT_FALSE(absent);
  // The path appears twice because the load step puts its own context in front of the open error.
  EXPECT_EQ(absent.error().message(),
            "loading ggml model " + missing + ": opening " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace voruduv_studio::worker::transcriber
