#include "worker/whisper_transcriber.h"

#include <string_view>

#include "utils/files.h"
#include "whisper_engine/state.h"
#include "whisper_engine/transcribe.h"

namespace voruduv_studio::worker::transcriber {

namespace {

constexpr double kSampleRate = 16000.0;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The path for messages, with bytes that are not UTF-8 shown as U+FFFD.
std::string display(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 1;
    while (len <= 4 && i + len <= bytes.size() && !utils::files::is_valid_utf8(std::string_view(bytes).substr(i, len))) ++len;
    if (len <= 4 && i + len <= bytes.size()) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

Error engine_error(const whisper_engine::Error& error, std::string phrase) {
  return Error(ErrorKind::kInternal, error.message()).context(std::move(phrase));
}

bool is_special(std::string_view text) { return text.starts_with("[_") || text.starts_with("<|"); }

}  // namespace

Result<std::shared_ptr<WhisperTranscriber>> WhisperTranscriber::load(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!utils::files::is_valid_utf8(bytes)) {
    return fail(ErrorKind::kInvalid, "model path is not valid UTF-8: " + display(bytes));
  }
  auto context = whisper_engine::Context::load_file(path);
  if (!context) return std::unexpected(engine_error(context.error(), "loading ggml model " + bytes));
  return std::shared_ptr<WhisperTranscriber>(new WhisperTranscriber(std::move(*context)));
}

Result<TranscribeOutput> WhisperTranscriber::transcribe(std::span<const float> samples,
                                                        const std::optional<std::string>& language) {
  whisper_engine::FullParams params = whisper_engine::FullParams::defaults(whisper_engine::Strategy::kBeamSearch);
  params.beam_size = 5;
  params.patience = -1.0f;
  params.token_timestamps = true;
  if (language && !language->empty()) params.language = *language;

  std::lock_guard lock(mutex_);
  auto state = whisper_engine::State::create(context_, params.n_threads);
  if (!state) return std::unexpected(engine_error(state.error(), "creating whisper state"));
  auto result = whisper_engine::transcribe(*state, params, samples);
  if (!result) return std::unexpected(engine_error(result.error(), "running whisper inference"));

  TranscribeOutput out;
  const whisper_engine::Vocabulary& vocab = context_.vocabulary();
  std::vector<std::string_view> texts;
  for (const whisper_engine::Segment& segment : result->segments) {
    if (!utils::files::is_valid_utf8(segment.text)) {
      return std::unexpected(
          Error(ErrorKind::kInternal, "segment text is not valid UTF-8").context("reading segment text"));
    }
    texts.push_back(trim(segment.text));
    std::optional<double> start;
    double end = 0.0;
    for (const whisper_engine::TokenData& token : segment.tokens) {
      const std::string text = vocab.text(token.id);
      if (!utils::files::is_valid_utf8(text) || is_special(text)) continue;
      const double t0 = static_cast<double>(token.t0) / 100.0;
      const double t1 = static_cast<double>(token.t1) / 100.0;
      out.words.push_back(utils::json::Json{{"word", text},
                                            {"start", t0},
                                            {"end", t1},
                                            {"probability", static_cast<double>(token.p)}});
      if (!start) start = t0;
      end = t1;
    }
    if (segment.tokens.empty()) continue;
    // A segment of special tokens only keeps the segment's own times.
    if (!start) {
      start = static_cast<double>(segment.t0) / 100.0;
      end = static_cast<double>(segment.t1) / 100.0;
    }
    out.segments.push_back({std::string(trim(segment.text)), *start, end});
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  out.text = std::string(trim(joined));
  out.duration = static_cast<double>(samples.size()) / kSampleRate;
  out.language = language;
  return out;
}

}  // namespace voruduv_studio::worker::transcriber
