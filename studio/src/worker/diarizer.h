#pragma once

#include <span>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"
#include "worker/transcriber.h"

// Speaker diarization: who spoke when. The transcription stage has a slot for a diarizer that
// runs beside recognition on the same samples; no implementation ships, so the slot stays empty.
namespace voruduv_studio::worker::diarizer {

struct SpeakerSegment {
  std::string speaker;
  double start = 0.0;  // seconds
  double end = 0.0;
};

class Diarizer {
 public:
  virtual ~Diarizer() = default;
  // Called on its own thread with 16 kHz mono samples; must end.
  virtual Result<std::vector<SpeakerSegment>> diarize(std::span<const float> samples) = 0;
};

// The transcript with speaker paragraphs: each segment takes the label of the first span that
// holds its midpoint ("SPEAKER_00" when none does), consecutive segments of one label become one
// "[label]: text" paragraph, and paragraphs are separated by an empty line. With no segments or
// no spans, the segments' texts joined with one space.
std::string label_transcript(std::span<const transcriber::TranscriptSegment> segments,
                             std::span<const SpeakerSegment> spans);

// [{"speaker", "start", "end"}, ...]
utils::json::Json to_json(std::span<const SpeakerSegment> spans);

}  // namespace voruduv_studio::worker::diarizer
