#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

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

// Implementations are shared between threads and must be safe to call from any of them.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // Recognises 16 kHz mono samples. `language` is a whisper language code; absent means English.
  // A stop request ends the recognition early with an error, so that a caller that gave up
  // waiting does not leave it running.
  virtual Result<TranscribeOutput> transcribe(std::span<const float> samples,
                                              const std::optional<std::string>& language,
                                              std::stop_token stop) = 0;
};

}  // namespace voruduv_studio::worker::transcriber
