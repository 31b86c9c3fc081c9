#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// The rate and form the studio transcribes: 16-bit mono PCM at 16 kHz, 32 000 bytes a second,
// so four hours fit in well under the upload limit.
inline constexpr uint32_t kSpeechRate = 16000;

// The 44-byte header of a 16-bit mono PCM WAV at `sample_rate` holding `data_bytes`.
std::string pcm16_header(uint32_t sample_rate, uint32_t data_bytes);

// Writes `source` (a float WAV written by the shell, any rate and channel count) to `target` as
// 16-bit mono PCM at kSpeechRate: channels averaged, resampled, clipped to full scale. Reads and
// writes in blocks, so memory stays small whatever the length. `target` is created 0600.
voruduv_studio::Status convert_to_speech_wav(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

}  // namespace voruduv_shell::desktop_capture
