#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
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
// callers run it on a blocking thread. Failures: "opening audio {name}", "probing audio format of
// {name}", "no default audio track in container", "instantiating audio decoder", "reading audio
// packet", "decoding audio packet", "decoded zero audio samples from {name}", and the
// resampler's; {name} is the file's name alone, so that a message shown to the owner names no
// server path. Each wraps its cause, such as the decoder's own reason.
// Audio longer than kMaxAudioSeconds is refused with the permanent failure "audio longer than
// the safety bound of {seconds} seconds": at once when the container states its length, else as
// soon as decoding passes the bound. A bound against a small file that unpacks into days of
// audio, far above any real recording.
inline constexpr int kMaxAudioSeconds = 24 * 3600;

struct DecodeOptions {
  int max_seconds = kMaxAudioSeconds;
  // A stop request ends decoding between packets with "decoding stopped".
  std::stop_token stop;
  // Hears the length the container states, before any packet is decoded; its failure ends
  // decoding with it. Not called when the container states none (a bitrate guess is none).
  std::function<Status(double seconds)> on_stated_length;
};

// Hands the decoded 16 kHz samples to `sink` in pieces as decoding goes, so the whole recording
// is never held; a sink failure ends decoding with it.
Status decode_stream(const std::filesystem::path& path, const SampleSink& sink,
                     const DecodeOptions& options = {});

// The length in seconds that the file's container states, or nothing when it states none or
// cannot be read.
std::optional<double> stated_seconds(const std::filesystem::path& path);

// The whole recording in memory, for short clips.
Result<std::vector<float>> decode_to_16khz_mono(const std::filesystem::path& path);

}  // namespace voruduv_studio::worker::audio
