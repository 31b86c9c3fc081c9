#include <portaudio.h>

#include <algorithm>
#include <mutex>

#include "desktop_capture/audio_input.h"
#include "desktop_capture/sound_source.h"

namespace voruduv_shell::desktop_capture {

using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;

const char* format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8: return "I8";
    case SampleFormat::kI16: return "I16";
    case SampleFormat::kI24: return "I24";
    case SampleFormat::kI32: return "I32";
    case SampleFormat::kI64: return "I64";
    case SampleFormat::kU8: return "U8";
    case SampleFormat::kU16: return "U16";
    case SampleFormat::kU24: return "U24";
    case SampleFormat::kU32: return "U32";
    case SampleFormat::kU64: return "U64";
    case SampleFormat::kF32: return "F32";
    case SampleFormat::kF64: return "F64";
  }
  return "unknown";
}

namespace {

class PortAudioStream : public InputStream {
 public:
  PortAudioStream(DataCallback on_data, uint16_t channels)
      : on_data_(std::move(on_data)), channels_(channels) {}
  ~PortAudioStream() override {
    if (stream_ != nullptr) {
      // Stop (not abort) so the buffers already captured still reach the callback.
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  Status open(PaDeviceIndex device, const InputConfig& config) {
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = config.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaError error = Pa_OpenStream(&stream_, &input, nullptr, config.sample_rate,
                                  paFramesPerBufferUnspecified, paNoFlag, &PortAudioStream::callback, this);
    if (error != paNoError) {
      stream_ = nullptr;
      return voruduv_studio::fail(ErrorKind::kUnavailable, Pa_GetErrorText(error));
    }
    return {};
  }

  Status play() override {
    if (PaError error = Pa_StartStream(stream_); error != paNoError) {
      return voruduv_studio::fail(ErrorKind::kUnavailable, Pa_GetErrorText(error));
    }
    return {};
  }

 private:
  static int callback(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    auto* stream = static_cast<PortAudioStream*>(self);
    const size_t count = input == nullptr ? 0 : frames * stream->channels_;
    stream->on_data_(std::span<const float>(static_cast<const float*>(input), count));
    return paContinue;
  }

  DataCallback on_data_;
  const uint16_t channels_;
  PaStream* stream_ = nullptr;
};

class PortAudioInput : public AudioInput {
 public:
  // The library lists devices once, when it is initialised: without an input it is re-opened,
  // so a microphone plugged in or a sound server started since then is found.
  bool has_default_device() override {
    std::lock_guard lock(mutex_);
    if (!initialised_) initialised_ = Pa_Initialize() == paNoError;
    if (initialised_ && Pa_GetDefaultInputDevice() != paNoDevice) return true;
    if (initialised_) Pa_Terminate();
    initialised_ = Pa_Initialize() == paNoError;
    return initialised_ && Pa_GetDefaultInputDevice() != paNoDevice;
  }

  Result<InputConfig> default_config() override {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr || info->maxInputChannels < 1) {
      return voruduv_studio::fail(ErrorKind::kUnavailable, "the device has no input channels");
    }
    InputConfig config;
    config.sample_rate = static_cast<uint32_t>(info->defaultSampleRate);
    config.channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
    // PortAudio converts whatever the device delivers into the format we ask for.
    config.format = SampleFormat::kF32;
    return config;
  }

  // On a sound-server desktop the library's device is only "default" or "pulse": the server's
  // own name for the source it records from is the one the owner knows.
  std::string device_name() override {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    const std::string name = info != nullptr && info->name != nullptr ? info->name : "";
    if (!name.empty() && name != "default" && name != "sysdefault" && name != "pulse" && name != "pipewire") {
      return name;
    }
    return default_source_description().value_or("the default microphone");
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                    ErrorCallback) override {
    auto stream = std::make_unique<PortAudioStream>(std::move(on_data), config.channels);
    if (auto opened = stream->open(Pa_GetDefaultInputDevice(), config); !opened) {
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // No stream is open while has_default_device runs: streams live inside one recording.
  std::mutex mutex_;
  bool initialised_ = false;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() { return std::make_shared<PortAudioInput>(); }

}  // namespace voruduv_shell::desktop_capture
