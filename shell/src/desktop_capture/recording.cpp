/*
 * Captures the default input into a mono WAV file and carries the handshake between the recording
 * thread and whoever started it. record_thread opens the device, then the file, then the stream;
 * from there the stream's callback writes samples while the thread itself sleeps in wait_stop.
 * RecordingSignals carries readiness one way and the stop request the other, under one mutex and
 * one condition variable. The writer sits in a SharedWriter until the thread takes it out to
 * finalise it, which has to happen after the stream is gone.
 */
#include "desktop_capture/recording.h"

#include <spdlog/spdlog.h>

#include "desktop_capture/wav_writer.h"
#include "utils/log.h"

namespace voruduv_shell::desktop_capture {

using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

// The first report wins and later ones are dropped. An empty `error` still fills the outer
// optional, which is how wait_ready tells "capture runs" from "no report came".
void RecordingSignals::report(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    ready_ = std::move(error);
  }
  changed_.notify_all();
}

// Does not touch ready_, so a report made earlier still reaches a waiter that arrives after the
// close.
void RecordingSignals::close_ready() {
  {
    std::lock_guard lock(mutex_);
    ready_closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::optional<std::string>> RecordingSignals::wait_ready() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_.has_value() || ready_closed_; });
  return ready_;
}

// The flag stays set, so a stop that comes before the thread reaches wait_stop is not lost: the
// wait then returns at once.
void RecordingSignals::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void RecordingSignals::wait_stop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stop_; });
}

void RecordingSignals::set_device_name(std::string name) {
  std::lock_guard lock(mutex_);
  device_name_ = std::move(name);
}

std::string RecordingSignals::device_name() {
  std::lock_guard lock(mutex_);
  return device_name_;
}

namespace {

// The writer shared by the data callback and the recording thread, which takes it out to
// finalise it; from then on the callback finds nothing to write into.
struct SharedWriter {
  std::mutex mutex;
  std::condition_variable first_buffer;
  // Guarded by mutex.
  std::optional<WavWriter> writer;
  // Set at the first refused sample, since a failing writer would otherwise log once per frame
  // from the audio callback.
  bool warned = false;
  bool got_data = false;
  uint64_t zero_frames = 0;  // exact zeros in a row
};

// Gives the same message to both sides: the waiter in wait_ready through the report, and the
// caller of record_thread through the returned error.
std::unexpected<voruduv_studio::Error> failed(RecordingSignals& signals, std::string message) {
  signals.report(message);
  return voruduv_studio::fail(ErrorKind::kUnavailable, std::move(message));
}

}  // namespace

voruduv_studio::Result<RecordedAudio> record_thread(const std::filesystem::path& wav_path, AudioInput& input,
                     RecordingSignals& signals, std::shared_ptr<LevelCell> level) {
  if (!input.has_default_device()) return failed(signals, "no default input device");
  // Stored before readiness is reported, so whoever wakes from wait_ready after a successful start
  // can already read the name.
  signals.set_device_name(input.device_name());
  auto config = input.default_config();
  if (!config) return failed(signals, "default input config: " + config.error().message());
  if (config->channels == 0) return failed(signals, "default input config: no channels");
  // One channel whatever the device has, because the callback averages each frame into a single
  // sample.
  auto created = WavWriter::create(wav_path, 1, config->sample_rate);
  if (!created) return failed(signals, "create WAV: " + created.error().message());

  auto shared = std::make_shared<SharedWriter>();
  shared->writer.emplace(std::move(*created));
  if (config->format != SampleFormat::kF32 && config->format != SampleFormat::kI16 &&
      config->format != SampleFormat::kU16) {
    return failed(signals, std::string("unsupported sample format ") + format_name(config->format));
  }

  const size_t channels = config->channels;
  // At 48000 Hz this is 3.0 * 48000 = 144000 frames.
  const uint64_t silence_frames = static_cast<uint64_t>(kSilenceWarningSeconds * config->sample_rate);
  level->set_silent(false);
  // Captures `shared` and `level` by value, so the callback's copies keep both alive for as long
  // as the stream holds it.
  auto on_data = [shared, level, channels, silence_frames](const Samples& samples) {
    bool first = false;
    bool silent = false;
    {
      std::lock_guard lock(shared->mutex);
      first = !shared->got_data;
      shared->got_data = true;
      if (shared->writer) {
        std::visit(
            [&](auto span) {
              // Steps over whole frames; with two channels a span of 5 samples yields two frames
              // and the odd sample is left out.
              for (size_t frame = 0; frame + channels <= span.size(); frame += channels) {
                float sum = 0;
                bool zero = true;
                for (size_t c = 0; c < channels; ++c) {
                  const float value = to_float(span[frame + c]);
                  sum += value;
                  // Tested per channel rather than on the sum: 0.5 and -0.5 average to zero but
                  // are sound.
                  zero = zero && value == 0.0f;
                }
                shared->zero_frames = zero ? shared->zero_frames + 1 : 0;
                auto written = shared->writer->write_sample(sum / static_cast<float>(channels));
                if (!written && !shared->warned) {
                  // Once per recording: the rest of the skipped samples say the same.
                  shared->warned = true;
                  spdlog::warn("skipping samples the WAV writer refused {}",
                               kv("error", written.error().message()));
                }
              }
            },
            samples);
      }
      silent = shared->zero_frames >= silence_frames;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    if (first) shared->first_buffer.notify_all();
    level->store(level_of(samples));
    level->set_silent(silent);
  };
  auto on_error = [](const std::string& error) {
    spdlog::warn("audio input: input stream error {}", kv("error", error));
  };
  auto stream = input.build_stream(*config, on_data, on_error);
  if (!stream) return failed(signals, "build input stream: " + stream.error().message());
  if (auto playing = (*stream)->play(); !playing) {
    auto message = "stream play: " + playing.error().message();
    // Releases the input before the failure is reported, so a new start made on that report does
    // not meet this stream still open.
    stream->reset();
    return failed(signals, message);
  }
  {
    // A source with a long latency delivers its first buffer late; the owner is told to speak
    // only once the samples flow.
    std::unique_lock lock(shared->mutex);
    // The result is ignored on purpose: after the time-out the recording counts as running even
    // though no buffer has come.
    shared->first_buffer.wait_for(lock, kFirstBufferWait, [&] { return shared->got_data; });
  }
  signals.report(std::nullopt);
  signals.wait_stop();
  // Destroying the stream may still deliver captured buffers to the callback, as the PortAudio
  // stream does by stopping before it closes. So this comes before the writer is taken out, and
  // without holding shared->mutex, which the callback needs.
  stream->reset();
  level->set_silent(false);

  std::optional<WavWriter> writer;
  {
    std::lock_guard lock(shared->mutex);
    writer.swap(shared->writer);
  }
  RecordedAudio recorded{config->sample_rate, 0};
  if (writer) {
    // Each frame is one 4-byte float: 192000 data bytes are 48000 frames, one second at 48 kHz.
    recorded.frames = writer->data_bytes() / 4;
    if (auto finished = writer->finalize(); !finished) {
      return wrap(std::move(finished), "finalizing WAV writer");
    }
  }
  return recorded;
}

}  // namespace voruduv_shell::desktop_capture
