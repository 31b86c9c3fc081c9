/*
 * Plays the part of a sound device without hardware. build_stream hands out a stream whose play()
 * starts a thread that pushes one fixed buffer through the data callback per period and raises a
 * counter held by the FakeAudioInput. The stream borrows the setup, the counter and the silence
 * flag by reference, so the input must outlive its streams. A set error field makes its step fail
 * instead.
 */
#include "fakes/fake_audio_input.h"

namespace voruduv_shell::testing {

using namespace desktop_capture;
using voruduv_studio::ErrorKind;

namespace {

class FakeStream : public InputStream {
 public:
  FakeStream(const FakeInputSetup& setup, DataCallback on_data, std::atomic<int>& buffers,
             const std::atomic<bool>& silent)
      : setup_(setup), on_data_(std::move(on_data)), buffers_(buffers), silent_(silent) {}
  // Assigning an empty jthread asks the old thread to stop and joins it, so no callback runs once
  // the stream is gone.
  ~FakeStream() override { thread_ = {}; }

  voruduv_studio::Status play() override {
    if (setup_.play_error) return voruduv_studio::fail(ErrorKind::kUnavailable, *setup_.play_error);
    std::this_thread::sleep_for(setup_.play_delay);
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int sent = 0; !stop.stop_requested(); ++sent) {
        // Past the limit the thread idles until it is stopped: the stream stays open but delivers
        // nothing more.
        if (setup_.buffer_limit && sent >= *setup_.buffer_limit) {
          std::this_thread::sleep_for(setup_.period);
          continue;
        }
        if (silent_.load()) {
          const std::vector<float> zeros(setup_.f32.size(), 0.0f);
          on_data_(std::span<const float>(zeros));
          ++buffers_;
          std::this_thread::sleep_for(setup_.period);
          continue;
        }
        switch (setup_.config.format) {
          case SampleFormat::kI16: on_data_(std::span<const int16_t>(setup_.i16)); break;
          case SampleFormat::kU16: on_data_(std::span<const uint16_t>(setup_.u16)); break;
          default: on_data_(std::span<const float>(setup_.f32)); break;
        }
        // Raised after the callback returns, so a count of 3 means three buffers were handed over
        // in full.
        ++buffers_;
        std::this_thread::sleep_for(setup_.period);
      }
    });
    return {};
  }

 private:
  const FakeInputSetup& setup_;
  DataCallback on_data_;
  std::atomic<int>& buffers_;
  const std::atomic<bool>& silent_;
  std::jthread thread_;
};

}  // namespace

voruduv_studio::Result<InputConfig> FakeAudioInput::default_config() {
  if (setup_.config_error) return voruduv_studio::fail(ErrorKind::kUnavailable, *setup_.config_error);
  return setup_.config;
}

voruduv_studio::Result<std::unique_ptr<InputStream>> FakeAudioInput::build_stream(
    const InputConfig&, DataCallback on_data, ErrorCallback) {
  if (setup_.build_error) return voruduv_studio::fail(ErrorKind::kUnavailable, *setup_.build_error);
  return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(setup_, std::move(on_data), buffers_, silent_));
}

}  // namespace voruduv_shell::testing
