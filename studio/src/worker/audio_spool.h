#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <stop_token>
#include <vector>

#include "utils/error.h"
#include "utils/files.h"
#include "whisper_engine/mel.h"

namespace voruduv_studio::worker::audio {

// Samples held in memory before the spool moves them to a file: ten minutes.
inline constexpr std::size_t kSpoolMemorySamples = 10 * 60 * 16000;
// The outermost phrase of every spool file failure, a full disk among them.
inline constexpr std::string_view kSpoolingFailed = "spooling decoded audio";
// Names of spool files in the data root's tmp/; the start-up sweep removes any a crash left.
inline constexpr const char* kSpoolPrefix = "audio-";

// A decoded recording waiting for recognition to reach it: in memory while it is short, in a file
// under `tmp_dir` once it passes `memory_samples`. The file is unlinked as soon as it is made, so
// it goes with its descriptor even when the process does not end cleanly. Reads are positional
// and safe from one thread at a time.
class SpooledAudio final : public whisper_engine::SampleSource {
 public:
  // Decodes `audio` (decode_stream) into a spool; failures are decoding's, or "spooling decoded
  // audio" around a file failure. Where the container states its length, a spool that would not
  // fit in what `tmp_dir` has free fails so before anything is written.
  static Result<SpooledAudio> decode(const std::filesystem::path& audio,
                                     const std::filesystem::path& tmp_dir,
                                     std::size_t memory_samples = kSpoolMemorySamples,
                                     std::stop_token stop = {});

  // Bytes of spool file that `seconds` of audio need beyond what stays in memory.
  static std::uint64_t file_bytes_for(double seconds, std::size_t memory_samples = kSpoolMemorySamples);
  // Whether `tmp_dir` (or, while it does not exist, the nearest directory above it) has room for
  // the spool of `audio`: of the length its container states, else of `told_seconds` (what the
  // sender said). No length at all, or no figure for the free space, counts as room.
  static bool room_for(const std::filesystem::path& audio, const std::filesystem::path& tmp_dir,
                       std::optional<double> told_seconds = std::nullopt);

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
