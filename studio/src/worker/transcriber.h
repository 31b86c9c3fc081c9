#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

namespace voruduv_studio::worker::transcriber {

struct TranscriptSegment {
  std::string text;  // trimmed
  double start = 0.0;  // seconds
  double end = 0.0;
};

struct TranscribeOutput {
  std::optional<double> duration;  // seconds of audio
  std::string text;                // the trimmed segment texts joined by one space
  std::vector<TranscriptSegment> segments;
  // One {"word", "start", "end", "probability"} object per token that is not a special token.
  std::vector<utils::json::Json> words;
  std::optional<std::string> language;  // the language asked for
};

// Speech recognition over 16 kHz mono float samples. Implementations are shared by reference
// count and must be safe to call from any thread; calls block for the whole recognition.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // `language` is a language code such as "en"; absent or empty leaves the back end's default.
  virtual Result<TranscribeOutput> transcribe(std::span<const float> samples,
                                              const std::optional<std::string>& language) = 0;
};

}  // namespace voruduv_studio::worker::transcriber
