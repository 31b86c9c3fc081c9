#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/audio_input.h"

namespace voruduv_shell::testing {

// An audio input for tests: a device with a chosen configuration whose stream delivers one
// fixed buffer every few milliseconds from its own thread, or a chosen failure at any step.
struct FakeInputSetup {
  bool has_device = true;
  desktop_capture::InputConfig config{16000, 1, desktop_capture::SampleFormat::kF32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::vector<float> f32 = std::vector<float>(160, 0.25f);
  std::vector<int16_t> i16 = std::vector<int16_t>(160, 8192);
  std::vector<uint16_t> u16 = std::vector<uint16_t>(160, 40960);
  std::chrono::milliseconds period{10};
  // How long play() takes, as a sound server that is slow to open the input.
  std::chrono::milliseconds play_delay{0};
  // Buffers each stream delivers before it falls silent; none for no end.
  std::optional<int> buffer_limit;
};

class FakeAudioInput : public desktop_capture::AudioInput {
 public:
  explicit FakeAudioInput(FakeInputSetup setup) : setup_(std::move(setup)) {}

  bool has_default_device() override { return has_device_.load(); }
  // A device plugged in or pulled out.
  void set_has_device(bool present) { has_device_.store(present); }
  voruduv_studio::Result<desktop_capture::InputConfig> default_config() override;
  voruduv_studio::Result<std::unique_ptr<desktop_capture::InputStream>> build_stream(
      const desktop_capture::InputConfig& config, desktop_capture::DataCallback on_data,
      desktop_capture::ErrorCallback on_error) override;

  // A source that gives exact zeros from now on, or its sound again.
  void set_silent(bool silent) { silent_.store(silent); }
  // Buffers delivered so far, over every stream.
  int buffers() const { return buffers_.load(); }

 private:
  FakeInputSetup setup_;
  std::atomic<bool> has_device_{setup_.has_device};
  std::atomic<int> buffers_{0};
  std::atomic<bool> silent_{false};
};

}  // namespace voruduv_shell::testing
