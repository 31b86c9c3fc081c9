#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// What a converted copy is: mono Ogg/Opus at 16 kHz, 32 kbit/s, 4 000 bytes a second, so a
// recording of the studio's 24-hour bound (about 346 MB) still fits the upload limit.
inline constexpr uint32_t kSpeechRate = 16000;
inline constexpr int64_t kOpusBitRate = 32000;
inline constexpr const char* kConvertedType = "audio/ogg";
inline constexpr const char* kConvertedExtension = ".ogg";

// Writes `source` (a float WAV written by the shell, any rate and channel count) to `target` as
// Ogg/Opus: channels averaged, resampled to kSpeechRate, clipped to full scale. Reads in blocks,
// so memory stays small whatever the length. `target` is created 0600 and is whole only when
// this returns success.
voruduv_studio::Status convert_for_upload(const std::filesystem::path& source,
                                          const std::filesystem::path& target);

}  // namespace voruduv_shell::desktop_capture
