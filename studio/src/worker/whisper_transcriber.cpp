/*
 * Loads a whisper model and turns audio samples into text, segments and timed words. Each
 * recognition sets its parameters, links the caller's stop token to the engine's cancel flag, then
 * takes the mutex and runs in a fresh engine state. The engine's segments are then walked once:
 * their text feeds the full transcript, and their ordinary tokens become the words and set the
 * segment times.
 */
#include "worker/whisper_transcriber.h"

#include <atomic>
#include <stop_token>
#include <string_view>

#include "utils/files.h"
#include "utils/text.h"
#include "whisper_engine/state.h"
#include "whisper_engine/transcribe.h"

namespace voruduv_studio::worker::transcriber {

namespace {

constexpr double kSampleRate = 16000.0;

Error engine_error(const whisper_engine::Error& error, std::string phrase) {
  return Error(ErrorKind::kInternal, error.message()).context(std::move(phrase));
}

bool is_special(std::string_view text) { return text.starts_with("[_") || text.starts_with("<|"); }

}  // namespace

Result<std::shared_ptr<WhisperTranscriber>> WhisperTranscriber::load(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!utils::files::is_valid_utf8(bytes)) {
    return fail(ErrorKind::kInvalid, "model path is not valid UTF-8: " + utils::text::lossy_utf8(bytes));
  }
  auto context = whisper_engine::Context::load_file(path);
  if (!context) return std::unexpected(engine_error(context.error(), "loading ggml model " + bytes));
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<WhisperTranscriber>(new WhisperTranscriber(std::move(*context)));
}

Result<TranscribeOutput> WhisperTranscriber::recognise(const whisper_engine::SampleSource& audio,
                                                       const std::optional<std::string>& language,
                                                       std::stop_token stop, const Progress& progress) {
  whisper_engine::FullParams params = whisper_engine::FullParams::defaults(whisper_engine::Strategy::kBeamSearch);
  params.beam_size = 5;
  params.patience = -1.0f;
  params.token_timestamps = true;
  // Hours left running on a muted input would otherwise cost as much as hours of speech.
  params.skip_silent_windows = true;
  // An absent or empty language leaves the engine's default in place.
  if (language && !language->empty()) params.language = *language;
  // A caller that stopped waiting (the stage's time limit) ends the recognition too.
  std::atomic<bool> cancelled{false};
  // Registered before the mutex is taken, so a stop that arrives while this call waits its turn
  // still sets the flag. A stop requested earlier runs the callback at once. Declared after the
  // flag, it is destroyed first and cannot write to a dead object.
  std::stop_callback on_stop(stop, [&] { cancelled.store(true); });
  params.cancel = &cancelled;
  if (progress) {
    // The engine counts in hundredths of a second: 250 is reported as 2.5.
    params.progress = [&progress](int64_t done, int64_t total) {
      progress(static_cast<double>(done) / 100.0, static_cast<double>(total) / 100.0);
    };
  }

  // Held until return, since the model context is used both for inference and for the vocabulary
  // lookups below.
  std::lock_guard lock(mutex_);
  auto state = whisper_engine::State::create(context_, params.n_threads);
  if (!state) return std::unexpected(engine_error(state.error(), "creating whisper state"));
  auto result = whisper_engine::transcribe(*state, params, audio);
  if (!result) return std::unexpected(engine_error(result.error(), "running whisper inference"));

  TranscribeOutput out;
  const whisper_engine::Vocabulary& vocab = context_.vocabulary();
  std::vector<std::string> texts;
  for (const whisper_engine::Segment& segment : result->segments) {
    // A segment cut inside a character is decoded lossily: failing here would fail every retry.
    const std::string segment_text = utils::text::lossy_utf8(segment.text);
    texts.push_back(segment_text);
    std::optional<double> start;
    double end = 0.0;
    for (const whisper_engine::TokenData& token : segment.tokens) {
      const std::string text = vocab.text(token.id);
      // A token holding only part of a character is left out of the words, but the segment's text
      // still includes its bytes.
      if (!utils::files::is_valid_utf8(text) || is_special(text)) continue;
      const double t0 = static_cast<double>(token.t0) / 100.0;
      const double t1 = static_cast<double>(token.t1) / 100.0;
      out.words.push_back({text, t0, t1, static_cast<double>(token.p)});
      // The first kept token sets the start and the last one the end, so special tokens do not
      // stretch the segment.
      if (!start) start = t0;
      end = t1;
    }
    // Without tokens a segment adds its text to the transcript but gets no entry of its own.
    if (segment.tokens.empty()) continue;
    // A segment of special tokens only keeps the segment's own times.
    if (!start) {
      start = static_cast<double>(segment.t0) / 100.0;
      end = static_cast<double>(segment.t1) / 100.0;
    }
    out.segments.push_back({std::string(utils::text::trim(segment_text)), *start, end});
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += utils::text::trim(texts[i]);
  }
  out.text = std::string(utils::text::trim(joined));
  // Taken from the whole source, not from the last word: 480000 samples give 30 seconds, even if
  // the end is silent.
  out.duration = static_cast<double>(audio.size()) / kSampleRate;
  out.language = language;
  return out;
}

}  // namespace voruduv_studio::worker::transcriber
