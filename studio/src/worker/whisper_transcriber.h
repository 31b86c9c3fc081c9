#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "utils/error.h"
#include "whisper_engine/context.h"
#include "worker/transcriber.h"

namespace voruduv_studio::worker::transcriber {

// The speech engine behind the Transcriber interface: one loaded model, used by one call at a
// time (calls wait on the mutex); each call works in its own engine state.
class WhisperTranscriber final : public Transcriber {
 public:
  // Fails with "model path is not valid UTF-8: …" before touching the file, or with
  // "loading ggml model …" around the engine's error.
  static Result<std::shared_ptr<WhisperTranscriber>> load(const std::filesystem::path& path);

  Result<TranscribeOutput> recognise(const whisper_engine::SampleSource& audio,
                                     const std::optional<std::string>& language, std::stop_token stop,
                                     const Progress& progress) override;

 private:
  explicit WhisperTranscriber(whisper_engine::Context context) : context_(std::move(context)) {}

  std::mutex mutex_;
  whisper_engine::Context context_;  // guarded by mutex_
};

}  // namespace voruduv_studio::worker::transcriber
