/*
 * Judges and serialises a finished recognition without touching files or shared state. The text is
 * tested for silence and noise patterns, while the speech bounds and the timed-words JSON both
 * come from the word list. Clamping edits that list in place, so it has to run before the other
 * two for its limits to show in their results.
 */
#include "worker/transcript.h"

#include <algorithm>
#include <cmath>

#include "utils/text.h"

namespace voruduv_studio::worker::transcribe {
namespace {

// Subtitle credits that whisper models reproduce from their training data.
constexpr std::string_view kAgencyHost = "www.fema.gov";
constexpr std::string_view kAgencyDomain = "fema.gov";

bool only_space(std::string_view text) {
  return utils::text::trim(text).empty();
}

// Removes the listed phrases and accepts only white space as the remainder: "Thank you. Thank
// you." passes, "Thank you for coming." does not. The second test keeps dots alone from counting
// as thanks.
bool thanks_only(std::string_view s) {
  std::string rest(s);
  for (std::string_view phrase : {"Thank you.", "Thank You.", "thank you.", "..."}) {
    rest = utils::text::replace_all(rest, phrase, "");
  }
  return only_space(rest) && utils::text::ascii_lower(s).find("thank you") != std::string::npos;
}

// An asterisk opens a stretch and the next one closes it; an unclosed stretch runs to the end.
bool starred_only(std::string_view s) {
  if (s.find('*') == std::string_view::npos) return false;
  std::string outside;
  bool inside = false;
  for (char c : s) {
    if (c == '*') {
      inside = !inside;
    } else if (!inside) {
      outside += c;
    }
  }
  // "*music* *applause*" leaves one space outside and passes; "*sigh* okay" leaves " okay" and
  // fails.
  return only_space(outside);
}

// Gives nothing for NaN, infinity or a value too large for the integer; 1.2345 seconds gives 1234.
std::optional<std::int64_t> to_millis(double seconds) {
  const double ms = seconds * 1000.0;
  // The cast truncates toward zero; outside this range it would be undefined.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<std::string_view> whisper_signature(std::string_view text) {
  const std::string_view s = utils::text::trim(text);
  if (s.empty()) return std::nullopt;
  const std::string low = utils::text::ascii_lower(s);
  const bool signature = low == "you" || low == "you\nyou" ||
                         s.find_first_not_of(". \n") == std::string_view::npos || thanks_only(s) ||
                         starred_only(s) || s.find(kAgencyHost) != std::string_view::npos ||
                         s.find(kAgencyDomain) != std::string_view::npos;
  if (signature) return kWhisperSignature;
  return std::nullopt;
}

store::entries::Transcript judge(const transcriber::TranscribeOutput& output) {
  store::entries::Transcript verdict;
  if (output.words.empty()) {
    verdict.junk_candidate = true;
    return verdict;
  }
  if (auto reason = whisper_signature(output.text)) {
    verdict.junk_candidate = true;
    verdict.junk_reason = std::string(*reason);
  }
  // The early return above guarantees a first and a last word. Junk with a reason gets its bounds
  // too.
  verdict.speech_start_ms = to_millis(output.words.front().start);
  verdict.speech_end_ms = to_millis(output.words.back().end);
  return verdict;
}

std::string timestamps_json(const transcriber::TranscribeOutput& output) {
  using utils::json::Json;
  Json words = Json::array();
  for (const auto& word : output.words)
    words.push_back(transcriber::to_json(word));
  Json out = Json::object();
  out["words"] = std::move(words);
  out["language"] = output.language ? Json(*output.language) : Json(nullptr);
  out["duration"] = output.duration ? Json(*output.duration) : Json(nullptr);
  return utils::json::dump(out);
}

void clamp_to_length(transcriber::TranscribeOutput& output, double seconds) {
  // std::clamp needs a low bound no higher than the high one, so a negative length counts as zero.
  // With 12.0 seconds, a word ending at 12.4 ends at 12.0.
  const double end = std::max(seconds, 0.0);
  auto clamp = [end](double& at) { at = std::clamp(at, 0.0, end); };
  for (auto& word : output.words) {
    clamp(word.start);
    clamp(word.end);
  }
}

}  // namespace voruduv_studio::worker::transcribe
