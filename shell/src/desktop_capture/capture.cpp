/*
 * Turns presses into recordings and finished recordings into queued uploads. toggle() stops the
 * held recording or starts one; start() waits until the recorder thread reports ready, and stop()
 * joins it, discards a recording that is too short and gives the rest to the delivery with a
 * sidecar. The caller's capture lock covers recording and saving, while start_mutex_ covers just
 * the start in progress, so a press can be taken while start() blocks. drain_recovery() queues
 * what an earlier run left on disk.
 */
#include "desktop_capture/capture.h"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include "desktop_capture/wav_writer.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace voruduv_shell::desktop_capture {

namespace fs = std::filesystem;
namespace json = voruduv_studio::utils::json;
using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

namespace {

// Time 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a local struct, so threads do not share a
// buffer.
std::string utc_seconds(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Where converted copies live while they are sent.
fs::path upload_dir(const fs::path& data_root) { return data_root / "staging" / "desktop-upload"; }

}  // namespace

std::string toggle_result_json(const ToggleResult& result) {
  json::Json out = json::Json::object();
  switch (result.kind) {
    case ToggleResult::Kind::kStartedRecording:
      out["state"] = "recording";
      break;
    case ToggleResult::Kind::kStoppedAndSubmitted:
      out["state"] = "submitted";
      out["entry_id"] = result.entry_id;
      break;
    case ToggleResult::Kind::kTooShort:
      out["state"] = "too_short";
      break;
    case ToggleResult::Kind::kStopPressed:
      out["state"] = "stopping";
      break;
  }
  return json::dump(out);
}

std::string toggle_result_debug(const ToggleResult& result) {
  switch (result.kind) {
    case ToggleResult::Kind::kStartedRecording:
      return "StartedRecording";
    case ToggleResult::Kind::kStoppedAndSubmitted:
      return "StoppedAndSubmitted(\"" + result.entry_id + "\")";
    case ToggleResult::Kind::kTooShort:
      return "TooShort";
    case ToggleResult::Kind::kStopPressed:
      return "StopPressed";
  }
  return "";
}

namespace {

// start() puts this context on an input failure and failure_words() compares against it, so both
// must use the same text.
constexpr const char* kStartFailed = "could not start audio capture";

}  // namespace

std::string failure_words(const Error& error) {
  // The recorder's own file is a disk matter; every other start failure is the input's.
  if (error.outermost() == kStartFailed && !error.root().starts_with("create WAV")) {
    return "No sound input was found. Check that a microphone is plugged in and switched on, and "
           "that the sound server (PulseAudio or PipeWire) is running.";
  }
  return error.message();
}

std::string silence_text(const std::string& source) {
  return "No sound comes from " + source + ". Check that it is not muted and that it is the "
         "microphone you speak into.";
}

// The delivery is built from the members because the parameters have been moved from by then.
// Those members must therefore be declared before delivery_.
DesktopCapture::DesktopCapture(std::string device_id, fs::path data_root, uint16_t studio_port,
                               std::string upload_token, CaptureDeps deps)
    : device_id_(std::move(device_id)),
      data_root_(std::move(data_root)),
      studio_port_(studio_port),
      upload_token_(std::move(upload_token)),
      deps_(std::move(deps)),
      delivery_(std::make_unique<Delivery>(studio_port_, upload_token_, upload_dir(data_root_),
                                           deps_.submit, deps_.convert)) {}

DesktopCapture::~DesktopCapture() {
  // Only tests destroy a recorder; the process ends by _exit otherwise.
  if (recording_) {
    // The stop signal must precede the join, or the join would wait for a recorder that nobody
    // ended. Destroying a thread that is still joinable would terminate the process.
    recording_->signals->stop();
    if (recording_->thread.joinable()) recording_->thread.join();
  }
}

fs::path DesktopCapture::recovery_dir() const { return data_root_ / "staging" / "desktop-recovery"; }

// True for the last stopped memo while its first delivery attempt is pending, and for no longer
// than kSavingLimit. A slow upload thus blocks new recordings for a limited time and then goes on
// in the background.
bool DesktopCapture::saving() const {
  return !saving_uuid_.empty() && deps_.clock() < saving_until_ &&
         delivery_->first_attempt_pending(saving_uuid_);
}

CaptureStatus DesktopCapture::status() const {
  CaptureStatus status;
  status.recording = recording();
  status.saving = saving();
  status.undelivered = delivery_->undelivered();
  {
    std::lock_guard lock(start_mutex_);
    status.starting = starting_;
    status.stopping = starting_ && stop_pressed_.has_value();
  }
  status.refused = delivery_->refused();
  if (status.refused > 0) status.refusal = delivery_->last_refusal();
  return status;
}

bool DesktopCapture::starting() const {
  std::lock_guard lock(start_mutex_);
  return starting_;
}

// Takes a press during a start without the capture lock, which the starting thread holds. `taken`
// runs under start_mutex_, so the start cannot end before it returns; it must not call status() or
// starting(), which lock the same mutex.
bool DesktopCapture::stop_if_starting(const std::function<void(const CaptureStatus&)>& taken) {
  std::lock_guard lock(start_mutex_);
  if (!starting_) return false;
  // The first press counts: stop() cuts the audio at this moment, and a second press must not move
  // it.
  if (!stop_pressed_) stop_pressed_ = deps_.clock();
  if (taken) {
    // While a start runs nothing records or saves; the rest is safe without the capture lock.
    CaptureStatus status;
    status.starting = true;
    status.stopping = true;
    status.undelivered = delivery_->undelivered();
    status.refused = delivery_->refused();
    if (status.refused > 0) status.refusal = delivery_->last_refusal();
    taken(status);
  }
  return true;
}

Result<ToggleResult> DesktopCapture::toggle(bool from_button) {
  std::optional<Recording> taken;
  // Empties recording_ before the stop, so even a stop that fails leaves the recorder idle and the
  // next press can start again.
  taken.swap(recording_);
  if (taken) return stop(std::move(*taken));
  if (saving()) {
    return voruduv_studio::fail(ErrorKind::kConflict,
                                "still saving the last memo; press again to record a new one");
  }
  return start(from_button);
}

Result<ToggleResult> DesktopCapture::start(bool from_button) {
  // This id names the WAV, travels with the upload and is returned as the entry id;
  // drain_recovery() also relies on the file name being a UUID.
  const std::string client_uuid = voruduv_studio::utils::new_uuid_v4();
  const fs::path dir = recovery_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(Error(ErrorKind::kIo, ec.message()).context("creating capture dir " + dir.string()));
  }
  Recording recording;
  recording.wav_path = dir / (client_uuid + ".wav");
  recording.client_uuid = client_uuid;
  recording.started_at = utc_seconds(std::time(nullptr));
  recording.from_button = from_button;
  recording.signals = std::make_shared<RecordingSignals>();
  // Shared with the thread, which fills it before it ends; it is read after the join, so it needs
  // no lock.
  recording.outcome = std::make_shared<std::optional<Result<RecordedAudio>>>();
  level_->store(0.0f);
  {
    std::lock_guard lock(start_mutex_);
    // Set before the thread exists, so a press is accepted from here on. Clearing the stored press
    // keeps an older one from ending this recording.
    starting_ = true;
    stop_pressed_.reset();
  }
  // Whatever way the start ends, it is no longer under way; a stop pressed during it is taken.
  auto end_start = [this] {
    std::lock_guard lock(start_mutex_);
    starting_ = false;
    return std::exchange(stop_pressed_, std::nullopt);
  };
  try {
    // The thread gets its own copies and no pointer to this object.
    recording.thread = std::thread(
        [wav = recording.wav_path, input = deps_.input, signals = recording.signals,
         outcome = recording.outcome, level = level_] {
          pthread_setname_np(pthread_self(), "desktop-capture");
          try {
            *outcome = record_thread(wav, *input, *signals, level);
          } catch (...) {
            // Left without an outcome: the stop reports the thread as panicked.
          }
          // Releases wait_ready() when the thread ends without having reported, which would
          // otherwise leave start() waiting.
          signals->close_ready();
        });
  } catch (const std::system_error& error) {
    end_start();
    return std::unexpected(Error(ErrorKind::kInternal, error.what()).context("spawning capture thread"));
  }
  auto report = recording.signals->wait_ready();
  // Comes before the report is examined, so each return below leaves with the start marked as
  // over.
  const auto pressed = end_start();
  if (!report) {
    recording.thread.join();
    return voruduv_studio::fail(ErrorKind::kUnavailable,
                                "capture thread exited before reporting readiness");
  }
  // No report at all was handled above. A report with a text is the input's failure, and an empty
  // one means the recording runs.
  if (*report) {
    recording.thread.join();
    // The recorder may have created the file before it failed, and a later drain would take it for
    // an unsent recording.
    remove_quietly(recording.wav_path);
    return std::unexpected(Error(ErrorKind::kUnavailable, **report).context(kStartFailed));
  }
  input_name_ = recording.signals->device_name();
  // Pressed during the start: the recording is stopped at once and is not stored in recording_.
  // The caller gets the result of the stop, submitted or too short.
  if (pressed) return stop(std::move(recording), pressed);
  recording_ = std::move(recording);
  return ToggleResult{ToggleResult::Kind::kStartedRecording, {}};
}

Result<ToggleResult> DesktopCapture::stop(Recording recording,
                                          std::optional<std::chrono::steady_clock::time_point> ended_at) {
  recording.signals->stop();
  level_->store(0.0f);
  // Samples may have been written up to about this moment; the time since ended_at is what was
  // recorded after the press.
  const auto signalled = deps_.clock();
  recording.thread.join();
  // The WAV is left without a sidecar here and on the failure below, so a later drain can adopt
  // it.
  if (!recording.outcome->has_value()) {
    return voruduv_studio::fail(ErrorKind::kInternal, "capture thread panicked");
  }
  auto& finished = **recording.outcome;
  if (!finished) return wrap(std::move(finished.error()), "finalizing WAV");
  // The samples written, not the time the recorder ran: a slow source starts late.
  double duration = finished->seconds();
  // Cuts what was recorded after the press. With 96000 frames at 48000 Hz and a press 0.5 s before
  // the signal, 24000 frames go and the duration falls from 2.0 to 1.5 s. The min keeps the cut
  // within the recording.
  if (ended_at && *ended_at < signalled && finished->sample_rate > 0) {
    const double late = std::chrono::duration<double>(signalled - *ended_at).count();
    const uint64_t cut = std::min<uint64_t>(finished->frames, static_cast<uint64_t>(late * finished->sample_rate));
    if (cut > 0) {
      duration = double(finished->frames - cut) / finished->sample_rate;
      // A recording that is now too short is deleted below, so its file is not trimmed.
      if (duration >= kMinDurationSeconds) {
        std::error_code ec;
        // A frame takes 4 bytes, so the 72000 frames left in the example make 288000 bytes after
        // the header. The header still gives the old length, hence the repair.
        fs::resize_file(recording.wav_path, kWavHeaderBytes + (finished->frames - cut) * 4, ec);
        if (!ec) (void)repair_wav_sizes(recording.wav_path);
      }
    }
  }
  // Returns before the saving fields are set, so the next press can record at once.
  if (duration < kMinDurationSeconds) {
    remove_quietly(recording.wav_path);
    return ToggleResult{ToggleResult::Kind::kTooShort, {}};
  }
  UploadMeta meta{device_id_, recording.client_uuid, recording.started_at, duration,
                  recording.from_button ? "desktop_button" : "desktop_hotkey"};
  saving_uuid_ = recording.client_uuid;
  saving_until_ = deps_.clock() + kSavingLimit;
  queue_delivery(recording.wav_path, meta);
  return ToggleResult{ToggleResult::Kind::kStoppedAndSubmitted, recording.client_uuid};
}

// The sidecar comes first, so a memo the process could not deliver before it ended is found by
// the next launch's drain.
void DesktopCapture::queue_delivery(const fs::path& wav_path, const UploadMeta& meta) {
  write_recovery_sidecar(wav_path, meta);
  delivery_->add(wav_path, meta);
}

void DesktopCapture::drain_recovery() {
  const fs::path dir = recovery_dir();
  std::error_code ec;
  // Copies a previous run converted are kept for their recordings; the rest goes.
  delivery_->prune_copies(dir);
  fs::directory_iterator listing(dir, ec);
  if (ec) return;
  // The names are collected first because both passes below add or remove files in this folder.
  std::vector<fs::path> sidecars;
  std::vector<fs::path> wavs;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() == ".json") sidecars.push_back(path);
    else if (path.extension() == ".wav") wavs.push_back(path);
  }

  for (const fs::path& path : sidecars) {
    auto text = voruduv_studio::utils::files::read_file(path);
    Result<UploadMeta> meta = text ? decode_sidecar(*text)
                                   : wrap(std::move(text), "reading recovery sidecar");
    // A failed read already has its context, so this one is for a sidecar that was read but not
    // understood.
    if (text && !meta) meta = wrap(std::move(meta), "parsing recovery sidecar");
    if (!meta) {
      spdlog::warn("could not read recovery sidecar {} {}", kv("error", meta.error().message()),
                   kv("path", path.string()));
      // The sidecar stays on disk, and the second pass skips its WAV because of it, so neither
      // file is lost.
      continue;
    }
    std::string name = path.filename().string();
    if (!voruduv_studio::utils::files::is_valid_utf8(name)) name.clear();
    // The suffix ".recover.json" has 13 characters: "abc.recover.json" becomes "abc", and its
    // recording is "abc.wav".
    if (name.size() >= 13 && name.ends_with(".recover.json")) name.resize(name.size() - 13);
    const fs::path wav = path.parent_path() / (name + ".wav");
    std::error_code missing;
    // Without its recording a sidecar has nothing to deliver.
    if (!fs::exists(fs::status(wav, missing)) || missing) {
      remove_quietly(path);
      continue;
    }
    spdlog::info("recovered desktop entry queued {}", kv("client_uuid", meta->client_uuid));
    delivery_->add(wav, *meta);
  }

  for (const fs::path& wav : wavs) {
    // The running recording has no sidecar yet and would look like an orphan; repairing or sending
    // it now would disturb the recorder. Files the delivery holds, and names that start() would
    // not give, are passed over too.
    if (recording_ && recording_->wav_path == wav) continue;
    if (delivery_->holds(wav)) continue;
    if (!voruduv_studio::utils::Uuid::parse(wav.stem().string())) continue;
    std::error_code exists;
    // A WAV listed above may have been delivered with its sidecar meanwhile.
    if (!fs::exists(wav, exists) || fs::exists(sidecar_path(wav), exists)) continue;
    adopt_orphan(wav);
  }
}

// A WAV without a sidecar is what a process that ended mid-recording leaves (a crash, a power
// cut): its samples are on disk, so it is repaired and delivered rather than left for ever.
void DesktopCapture::adopt_orphan(const fs::path& wav) {
  // The file time is read before the repair writes to the file and moves it to now.
  struct stat st {};
  if (::stat(wav.c_str(), &st) != 0) return;
  auto info = repair_wav_sizes(wav);
  if (!info) {
    spdlog::warn("could not adopt unsent recording {} {}", kv("error", info.error().message()),
                 kv("path", wav.string()));
    return;
  }
  // Bytes divided by 4 per sample, by channels and by rate: 384000 bytes of mono at 48000 Hz are 2
  // seconds.
  const double duration = static_cast<double>(info->data_bytes) /
                          (4.0 * info->channels) / static_cast<double>(info->sample_rate);
  if (duration < kMinDurationSeconds) {
    remove_quietly(wav);
    return;
  }
  // The last write marks about the end of the recording, so taking off the length gives its start:
  // 12:01:30 less 90.7 s, cut to 90, is 12:00:00.
  const std::time_t started = st.st_mtime - static_cast<std::time_t>(duration);
  UploadMeta meta{device_id_, wav.stem().string(), utc_seconds(started), duration,
                  default_surface()};
  spdlog::info("recovered desktop entry queued {}", kv("client_uuid", meta.client_uuid));
  // Writes a sidecar as well, so if this run ends before delivery the next drain finds the same
  // values in its first pass.
  queue_delivery(wav, meta);
}

}  // namespace voruduv_shell::desktop_capture
