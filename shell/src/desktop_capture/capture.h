#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop_capture/audio_input.h"
#include "desktop_capture/delivery.h"
#include "desktop_capture/level_meter.h"
#include "desktop_capture/recording.h"
#include "desktop_capture/upload.h"
#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// What a successful toggle did.
struct ToggleResult {
  // kStopPressed: the press came while a start was still opening the input; that start ends the
  // recording at the moment of the press and reports the verdict.
  enum class Kind { kStartedRecording, kStoppedAndSubmitted, kTooShort, kStopPressed };
  Kind kind = Kind::kStartedRecording;
  std::string entry_id;  // the client uuid, for kStoppedAndSubmitted

  bool recording() const { return kind == Kind::kStartedRecording; }
};

// {"state":"recording"}, {"state":"submitted","entry_id":E} or {"state":"too_short"}.
std::string toggle_result_json(const ToggleResult& result);
// StartedRecording, StoppedAndSubmitted("E") or TooShort, for logs.
std::string toggle_result_debug(const ToggleResult& result);

// What the owner is told about a toggle that failed: a start that found no working input says
// so and what to check (the detail is for the log), anything else its error chain.
std::string failure_words(const voruduv_studio::Error& error);
// What the owner is told while `source` gives no sound at all.
std::string silence_text(const std::string& source);

// Recordings shorter than this are deleted instead of uploaded.
inline constexpr double kMinDurationSeconds = 0.5;

// After a stop, presses are refused while the memo's first delivery attempt runs, for at most
// this long: a press meant as a second "stop" must not start a recording nobody wanted.
inline constexpr std::chrono::milliseconds kSavingLimit{3000};

// What the owner is shown about the recorder.
struct CaptureStatus {
  bool recording = false;
  bool saving = false;
  size_t undelivered = 0;
  bool starting = false;   // a start is opening the input
  bool stopping = false;   // and a stop was pressed during it
  size_t refused = 0;      // memos the studio refused for good in this run
  std::string refusal;     // the last refusal, when there is one
};

// What the recorder needs from outside, replaceable in tests.
struct CaptureDeps {
  std::shared_ptr<AudioInput> input;
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  SubmitOptions submit;
  Delivery::Converter convert = convert_for_upload;
};

// The desktop recorder, one per process. Not thread-safe by itself: every caller holds the
// lock of the CaptureCell it lives in for the whole of a toggle or a drain, uploads included.
class DesktopCapture {
 public:
  DesktopCapture(std::string device_id, std::filesystem::path data_root, uint16_t studio_port,
                 std::string upload_token, CaptureDeps deps);
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;
  ~DesktopCapture();

  // Starts a recording when idle, else stops the running one, writes its sidecar and hands it to
  // the background delivery; returns without waiting for the studio. `from_button` marks who
  // started it. The state is idle again after every failure. Refused while saving.
  voruduv_studio::Result<ToggleResult> toggle(bool from_button);

  // Queues for delivery every recording the recovery folder holds: those with a sidecar, and
  // WAVs left without one by an ended process (not the one being recorded now). Failures are
  // logged.
  void drain_recovery();

  bool recording() const { return recording_.has_value(); }
  // The running recording's client uuid, or empty.
  std::string recording_uuid() const { return recording_ ? recording_->client_uuid : std::string(); }
  // Whether a start is opening the input. Safe without the lock.
  bool starting() const;
  // Without the lock: when a start is under way, takes the press as its stop (the start then
  // ends the recording at this moment) and returns true; else false and the caller toggles.
  // `taken` is told the status then, before the start can end and report its own.
  bool stop_if_starting(const std::function<void(const CaptureStatus&)>& taken = {});
  bool saving() const;
  CaptureStatus status() const;
  // Told whenever a delivery attempt ends or a memo is queued; on any thread, without the lock.
  void set_delivery_listener(Delivery::Listener listener) { delivery_->set_listener(std::move(listener)); }
  Delivery& delivery() { return *delivery_; }
  std::shared_ptr<LevelCell> level() const { return level_; }
  // The input the running (or last) recording came from.
  const std::string& input_name() const { return input_name_; }
  std::filesystem::path recovery_dir() const;

 private:
  struct Recording {
    std::shared_ptr<RecordingSignals> signals;
    std::thread thread;
    std::shared_ptr<std::optional<voruduv_studio::Result<RecordedAudio>>> outcome;  // set when the thread ends
    std::filesystem::path wav_path;
    std::string client_uuid;
    std::string started_at;
    bool from_button = false;
  };

  voruduv_studio::Result<ToggleResult> start(bool from_button);
  // `ended_at`: the moment a stop was pressed, when that was before now; the samples after it
  // are cut off.
  voruduv_studio::Result<ToggleResult> stop(Recording recording,
                                            std::optional<std::chrono::steady_clock::time_point> ended_at = {});
  void queue_delivery(const std::filesystem::path& wav_path, const UploadMeta& meta);
  void adopt_orphan(const std::filesystem::path& wav_path);

  const std::string device_id_;
  const std::filesystem::path data_root_;
  const uint16_t studio_port_;
  const std::string upload_token_;
  const CaptureDeps deps_;
  const std::shared_ptr<LevelCell> level_ = std::make_shared<LevelCell>();
  std::optional<Recording> recording_;
  std::string input_name_;
  // A start under way and a stop pressed during it; taken by callers without the capture lock.
  mutable std::mutex start_mutex_;
  bool starting_ = false;                                          // guarded by start_mutex_
  std::optional<std::chrono::steady_clock::time_point> stop_pressed_;  // guarded by start_mutex_
  // The memo stopped last, and until when its saving may refuse presses.
  std::string saving_uuid_;
  std::chrono::steady_clock::time_point saving_until_;
  // Declared last: its thread stops first.
  std::unique_ptr<Delivery> delivery_;
};

// The one DesktopCapture and the lock every user holds around it.
struct CaptureCell {
  std::mutex mutex;
  DesktopCapture capture;

  template <typename... Args>
  explicit CaptureCell(Args&&... args) : capture(std::forward<Args>(args)...) {}
};

}  // namespace voruduv_shell::desktop_capture
