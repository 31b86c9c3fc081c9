#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/diarizer.h"
#include "worker/transcriber.h"

namespace voruduv_studio::testing {

// A recogniser that hands back a scripted output or error and remembers what it was given.
// With `block_until_stop` it runs until the caller asks it to stop, as a stuck recognition would.
class FakeTranscriber : public worker::transcriber::Transcriber {
 public:
  Result<worker::transcriber::TranscribeOutput> recognise(
      const whisper_engine::SampleSource& audio, const std::optional<std::string>& language,
      std::stop_token stop, const worker::transcriber::Progress&) override {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      sample_count_ = static_cast<std::size_t>(audio.size());
      language_ = language;
    }
    if (block_until_stop) {
      while (!stop.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
      return fail(ErrorKind::kUnavailable, "recognition stopped");
    }
    std::lock_guard lock(mutex_);
    if (!failures_.empty()) {
      Error next = failures_.front();
      failures_.erase(failures_.begin());
      return std::unexpected(std::move(next));
    }
    return output;
  }

  // The next calls fail with these errors, in order, before the output is given again.
  void fail_next(Error error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(error));
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t sample_count() const {
    std::lock_guard lock(mutex_);
    return sample_count_;
  }
  std::optional<std::string> language() const {
    std::lock_guard lock(mutex_);
    return language_;
  }

  worker::transcriber::TranscribeOutput output;
  bool block_until_stop = false;
  std::atomic<bool> stopped = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Error> failures_;
  int calls_ = 0;
  std::size_t sample_count_ = 0;
  std::optional<std::string> language_;
};

// A diarizer that returns fixed spans and counts the samples it was given.
class FakeDiarizer : public worker::diarizer::Diarizer {
 public:
  Result<std::vector<worker::diarizer::SpeakerSegment>> diarize(
      std::span<const float> samples) override {
    sample_count = samples.size();
    return spans;
  }
  std::vector<worker::diarizer::SpeakerSegment> spans;
  std::atomic<std::size_t> sample_count = 0;
};

}  // namespace voruduv_studio::testing
