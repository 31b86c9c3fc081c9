#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "whisper_engine/context.h"

namespace whisper_engine {

// The samples of one second; the engine takes 16 kHz mono float samples.
inline constexpr int kSampleRate = 16000;
// Frames of one 30 s window (10 ms hop).
inline constexpr int kWindowFrames = 3000;

// A log-mel spectrogram, band-major: value (band j, frame i) at data[j * n_len + i].
struct Mel {
  int32_t n_mel = 0;
  int32_t n_len = 0;      // frames, 30 s of padding included
  int32_t n_len_org = 0;  // frames of real content
  std::vector<float> data;
};

// The normalised log-mel spectrogram of the samples (25 ms Hann windows every 10 ms, 30 s of
// zeros appended), computed on up to `threads` threads; the result does not depend on the count.
Mel compute_mel(std::span<const float> samples, const MelFilters& filters, int threads);

}  // namespace whisper_engine
