#pragma once

#include <filesystem>
#include <vector>

#include "utils/error.h"
#include "worker/resample.h"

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
// Audio longer than kMaxAudioSeconds is refused as soon as decoding passes the bound, with the
// permanent failure "audio longer than the safety bound of {seconds} seconds": a bound against a
// small file that unpacks into days of audio, far above any real recording.
inline constexpr int kMaxAudioSeconds = 24 * 3600;

// Hands the decoded 16 kHz samples to `sink` in pieces as decoding goes, so the whole recording
// is never held; a sink failure ends decoding with it.
Status decode_stream(const std::filesystem::path& path, const SampleSink& sink,
                     int max_seconds = kMaxAudioSeconds);

// The whole recording in memory, for short clips.
Result<std::vector<float>> decode_to_16khz_mono(const std::filesystem::path& path);

}  // namespace voruduv_studio::worker::audio
