/*
 * Joins recognised speech with speaker spans into labelled paragraphs, and turns the spans into
 * JSON.
 */
#include "worker/diarizer.h"

#include <string_view>

#include "utils/text.h"

namespace voruduv_studio::worker::diarizer {
namespace {

// Spans are half-open: with spans 0-2 and 2-4, a midpoint of 2.0 belongs to the second. Where
// spans overlap, the earlier in the list wins. The view may point into the spans, so they must
// outlive it.
std::string_view label_at(double midpoint, std::span<const SpeakerSegment> spans) {
  for (const SpeakerSegment& span : spans) {
    if (span.start <= midpoint && span.end > midpoint) return span.speaker;
  }
  return "SPEAKER_00";
}

}  // namespace

std::string label_transcript(std::span<const transcriber::TranscriptSegment> segments,
                             std::span<const SpeakerSegment> spans) {
  std::string out;
  if (segments.empty() || spans.empty()) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) out += ' ';
      out += segments[i].text;
    }
    return out;
  }
  std::string_view current;
  std::string run;
  const auto close_run = [&] {
    if (!out.empty()) out += "\n\n";
    out += "[" + std::string(current) + "]: " + std::string(utils::text::trim(run));
  };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view label = label_at((segments[i].start + segments[i].end) / 2.0, spans);
    // The index test stops a paragraph from being closed before the first segment has set a label.
    if (i > 0 && label != current) {
      close_run();
      run.clear();
    }
    if (!run.empty()) run += ' ';
    run += segments[i].text;
    current = label;
  }
  // No label change follows the last run, so it is closed here.
  close_run();
  return out;
}

utils::json::Json to_json(std::span<const SpeakerSegment> spans) {
  utils::json::Json out = utils::json::Json::array();
  for (const SpeakerSegment& span : spans) {
    utils::json::Json item = utils::json::Json::object();
    item["speaker"] = span.speaker;
    item["start"] = span.start;
    item["end"] = span.end;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace voruduv_studio::worker::diarizer
