#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"
#include "whisper_engine/mel.h"

// The speech-recognition back end as the transcription stage and the speech probe see it.
namespace voruduv_studio::worker::transcriber {

// One recognised token that is not a special token, with its times in seconds.
struct Word {
  std::string word;  // exactly as the recogniser gives it, leading space included
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
};

// {"word", "start", "end", "probability"}, in that order.
utils::json::Json to_json(const Word& word);

struct TranscriptSegment {
  std::string text;  // trimmed
  double start = 0.0;
  double end = 0.0;
};

struct TranscribeOutput {
  std::optional<double> duration;  // seconds of audio
  std::string text;                // the segments' texts, trimmed and joined with one space
  std::vector<TranscriptSegment> segments;
  std::vector<Word> words;
  std::optional<std::string> language;  // the language asked for, not a detected one
};

// How far recognition has come and the length of the audio, both in seconds.
using Progress = std::function<void(double done, double total)>;

// Implementations are shared between threads and must be safe to call from any of them.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // Recognises 16 kHz mono samples read from `audio` as recognition reaches them. `language` is a
  // whisper language code; absent means English. A stop request ends the recognition early with
  // an error, so that a caller that gave up waiting does not leave it running. `progress`, when
  // set, hears of each stretch of audio done.
  virtual Result<TranscribeOutput> recognise(const whisper_engine::SampleSource& audio,
                                             const std::optional<std::string>& language,
                                             std::stop_token stop, const Progress& progress) = 0;

  // Samples already in memory.
  Result<TranscribeOutput> transcribe(std::span<const float> samples,
                                      const std::optional<std::string>& language,
                                      std::stop_token stop) {
    return recognise(whisper_engine::SpanSource(samples), language, stop, {});
  }
};

}  // namespace voruduv_studio::worker::transcriber
