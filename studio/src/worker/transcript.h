#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/entries/state.h"
#include "worker/transcriber.h"

// What the transcription stage makes of a recogniser's output: the junk verdict, the speech
// boundaries and the timed-words file. Pure functions.
namespace voruduv_studio::worker::transcribe {

inline constexpr std::string_view kWhisperSignature = "whisper_signature";

// "whisper_signature" when the text is one of the things whisper models produce from silence or
// noise (a lone "you", bare full stops, thanks, a bracketed *sound*, a subtitle credit's web
// address), else nothing. An empty text gives nothing.
std::optional<std::string_view> whisper_signature(std::string_view text);

// The T1 tier state of a transcript: junk without a reason when there are no words, else as
// whisper_signature says; speech starts at the first word and ends with the last, in milliseconds
// truncated toward zero.
store::entries::Transcript judge(const transcriber::TranscribeOutput& output);

// Brings every word inside [0, seconds]: a recogniser's timings can run past the end of the
// audio it heard.
void clamp_to_length(transcriber::TranscribeOutput& output, double seconds);

// "t1.timestamps.json": {"words": [...], "language": text or null, "duration": number or null}.
std::string timestamps_json(const transcriber::TranscribeOutput& output);

}  // namespace voruduv_studio::worker::transcribe
