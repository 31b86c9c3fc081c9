#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_capture/audio_input.h"
#include "desktop_capture/level_meter.h"
#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// The two signals between a starting or stopping toggle and its recording thread. Safe from any
// thread.
class RecordingSignals {
 public:
  // The recording thread's one report: none for "capture runs", else why it does not.
  void report(std::optional<std::string> error);
  // Called when the thread ends; a wait that got no report then sees none.
  void close_ready();
  // The report, or nothing when the thread ended without one.
  std::optional<std::optional<std::string>> wait_ready();

  void stop();
  void wait_stop();

  // The input's name, told by the recording thread once it found the device.
  void set_device_name(std::string name);
  std::string device_name();

 private:
  std::string device_name_;  // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::optional<std::optional<std::string>> ready_;
  bool ready_closed_ = false;
  bool stop_ = false;
};

// What a finished recording holds: its frames as written, not the time it ran.
struct RecordedAudio {
  uint32_t sample_rate = 0;
  uint64_t frames = 0;
  double seconds() const { return sample_rate == 0 ? 0.0 : double(frames) / sample_rate; }
};

// How long the start waits for the input's first buffer before it says "recording" anyway.
inline constexpr std::chrono::milliseconds kFirstBufferWait{2000};

// The body of the "desktop-capture" thread: opens the default input in its default
// configuration, writes every frame as one 32-bit float (the channels averaged) to `wav_path`,
// keeps `level` current (and marks it silent after kSilenceWarningSeconds of exact zeros), reports readiness once the stream runs and its first buffer came (or
// kFirstBufferWait passed), and on the stop signal releases the input and finalises the file.
voruduv_studio::Result<RecordedAudio> record_thread(const std::filesystem::path& wav_path, AudioInput& input,
                                     RecordingSignals& signals, std::shared_ptr<LevelCell> level);

}  // namespace voruduv_shell::desktop_capture
