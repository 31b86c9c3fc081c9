#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"
#include "worker/transcriber.h"

// What the transcription stage makes of a recogniser's output: the junk verdict, the speech
// boundaries, the T1 tier state and the timed-words file. Pure functions.
namespace voruduv_studio::worker::transcribe {

inline constexpr std::string_view kWhisperSignature = "whisper_signature";

// "whisper_signature" when the text is one of the things whisper models produce from silence or
// noise (a lone "you", bare full stops, thanks, a bracketed *sound*, a subtitle credit's web
// address), else nothing. An empty text gives nothing.
std::optional<std::string_view> whisper_signature(std::string_view text);

struct T1Verdict {
  bool junk_candidate = false;
  std::optional<std::string> junk_reason;
  std::optional<std::int64_t> speech_start_ms;
  std::optional<std::int64_t> speech_end_ms;
};

// Junk without a reason when there are no words, else as whisper_signature says; speech starts at
// the first word and ends with the last, in milliseconds truncated toward zero.
T1Verdict judge(const transcriber::TranscribeOutput& output);

// The "t1_transcript" member of the tier state: present, path, junk_candidate, junk_reason,
// speech_start_ms, speech_end_ms.
utils::json::Json t1_member(const T1Verdict& verdict);

// "t1.timestamps.json": {"words": [...], "language": text or null, "duration": number or null}.
std::string timestamps_json(const transcriber::TranscribeOutput& output);

}  // namespace voruduv_studio::worker::transcribe
