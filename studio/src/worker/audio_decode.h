#pragma once

#include <filesystem>
#include <vector>

#include "utils/error.h"

namespace voruduv_studio::worker::audio {

// Decodes the default audio track of a file and gives it as 16 kHz mono 32-bit floats: channels
// are averaged, and any other rate goes through `resample`. Containers: WAV, AIFF, MP4/M4A, Ogg,
// Matroska/WebM, CAF, ADTS AAC, FLAC and MPEG audio. The file is read through its own descriptor
// only: nothing it names (playlists, external references) is ever opened.
//
// Holds no state; safe on several threads at once. Blocks on reads and burns processor time, so
// callers run it on a blocking thread. Failures: "opening audio {path}", "probing audio format of
// {path}", "no default audio track in container", "instantiating audio decoder", "reading audio
// packet", "decoding audio packet", "decoded zero audio samples from {path}", and the resampler's.
// Audio longer than kMaxAudioSeconds is refused ("audio longer than the limit of 3600 seconds")
// as soon as decoding passes the limit, which bounds the memory one transcription takes.
inline constexpr int kMaxAudioSeconds = 3600;
Result<std::vector<float>> decode_to_16khz_mono(const std::filesystem::path& path);

}  // namespace voruduv_studio::worker::audio
