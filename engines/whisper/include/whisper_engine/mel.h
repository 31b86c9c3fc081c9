#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "whisper_engine/context.h"
#include "whisper_engine/error.h"

namespace whisper_engine {

// The samples of one second; the engine takes 16 kHz mono float samples.
inline constexpr int kSampleRate = 16000;
// Frames of one 30 s window (10 ms hop).
inline constexpr int kWindowFrames = 3000;

// 16 kHz mono samples read by position, so that a recording of any length need not be held in
// memory. Reads may come from any thread the caller runs the engine on, one at a time.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual int64_t size() const = 0;
  // Fills `out` with the samples from `offset` on; offset + out.size() never exceeds size().
  virtual Status read(int64_t offset, std::span<float> out) const = 0;
};

// A source over samples held in memory.
class SpanSource final : public SampleSource {
 public:
  explicit SpanSource(std::span<const float> samples) : samples_(samples) {}
  int64_t size() const override { return static_cast<int64_t>(samples_.size()); }
  Status read(int64_t offset, std::span<float> out) const override;

 private:
  std::span<const float> samples_;
};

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
