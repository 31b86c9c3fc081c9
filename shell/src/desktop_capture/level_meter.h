#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>

#include "desktop_capture/audio_input.h"

namespace voruduv_shell::desktop_capture {

// The live capture level: the bits of a float in 0..1, stored and loaded without ordering; and
// whether the running recording has had nothing but digital silence for kSilenceWarning.
class LevelCell {
 public:
  void store(float level) { bits_.store(std::bit_cast<uint32_t>(level), std::memory_order_relaxed); }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void set_silent(bool silent) { silent_.store(silent, std::memory_order_relaxed); }
  bool silent() const { return silent_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bits_{0};
  std::atomic<bool> silent_{false};
};

// Exact zeros for this long mean a source that gives no sound at all (a muted or dead input, a
// monitor of nothing), not a quiet room, whose noise is never exactly zero.
inline constexpr double kSilenceWarningSeconds = 3.0;

// The device sample as the float that is written and measured.
inline float to_float(float sample) { return sample; }
inline float to_float(int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }
inline float to_float(uint16_t sample) {
  return static_cast<float>(static_cast<int32_t>(sample) - 32768) * (1.0f / 32768.0f);
}

// A buffer's RMS over all channels, mapped linearly in decibels from -60 dBFS (0) to 0 dBFS
// (1). An empty buffer, silence and a buffer holding NaN give 0.
float level_of(const Samples& samples);

}  // namespace voruduv_shell::desktop_capture
