#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// The sample formats an audio input may offer; only kF32, kI16 and kU16 are recorded.
enum class SampleFormat { kI8, kI16, kI24, kI32, kI64, kU8, kU16, kU24, kU32, kU64, kF32, kF64 };

// "I16", "F32", … as the error texts name them.
const char* format_name(SampleFormat format);

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
};

// One captured buffer, interleaved by channel, in the device's own sample type.
using Samples = std::variant<std::span<const float>, std::span<const int16_t>,
                             std::span<const uint16_t>>;
using DataCallback = std::function<void(const Samples&)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops capture and releases the device; no callback runs
// after the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual voruduv_studio::Status play() = 0;
};

// The system's default audio input. Calls come from one recording thread at a time; the
// callbacks run on the input's own thread.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual bool has_default_device() = 0;
  virtual voruduv_studio::Result<InputConfig> default_config() = 0;
  // The default device's name as the owner knows it; after has_default_device.
  virtual std::string device_name() { return "the default microphone"; }
  virtual voruduv_studio::Result<std::unique_ptr<InputStream>> build_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

// The PortAudio back end, initialised on first use.
std::shared_ptr<AudioInput> portaudio_input();

}  // namespace voruduv_shell::desktop_capture
