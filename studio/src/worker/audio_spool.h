#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "utils/error.h"
#include "utils/files.h"
#include "whisper_engine/mel.h"

namespace voruduv_studio::worker::audio {

// Samples held in memory before the spool moves them to a file: ten minutes.
inline constexpr std::size_t kSpoolMemorySamples = 10 * 60 * 16000;
// Names of spool files in the data root's tmp/; the start-up sweep removes any a crash left.
inline constexpr const char* kSpoolPrefix = "audio-";

// A decoded recording waiting for recognition to reach it: in memory while it is short, in a file
// under `tmp_dir` once it passes `memory_samples`. The file is unlinked as soon as it is made, so
// it goes with its descriptor even when the process does not end cleanly. Reads are positional
// and safe from one thread at a time.
class SpooledAudio final : public whisper_engine::SampleSource {
 public:
  // Decodes `audio` (decode_stream) into a spool; failures are decoding's, or "spooling decoded
  // audio" around a file failure.
  static Result<SpooledAudio> decode(const std::filesystem::path& audio,
                                     const std::filesystem::path& tmp_dir,
                                     std::size_t memory_samples = kSpoolMemorySamples);

  int64_t size() const override { return count_; }
  whisper_engine::Status read(int64_t offset, std::span<float> out) const override;

  double seconds() const { return static_cast<double>(count_) / 16000.0; }
  bool spilled() const { return file_.valid(); }

 private:
  SpooledAudio() = default;
  Status append(std::span<const float> samples);
  Status spill();

  std::filesystem::path tmp_dir_;
  std::size_t memory_samples_ = 0;
  std::vector<float> memory_;  // every sample while not spilled; then the unwritten tail
  utils::files::UniqueFd file_;
  int64_t count_ = 0;
};

}  // namespace voruduv_studio::worker::audio
