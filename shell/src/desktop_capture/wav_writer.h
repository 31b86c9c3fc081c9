#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>

#include "utils/error.h"
#include "utils/files.h"

namespace voruduv_shell::desktop_capture {

// Bytes before the first sample: RIFF, the 40-byte extensible format chunk and the data header.
inline constexpr size_t kWavHeaderBytes = 68;

// The 68-byte header of a 32-bit float WAV; without a data size (still recording) both size
// fields are 0, and past the 4 GiB they hold both are 0xFFFFFFFF.
std::string wav_header(uint16_t channels, uint32_t sample_rate, std::optional<uint64_t> data);

// Writes a 32-bit IEEE-float WAV file with the extensible header. The size fields stay 0 until
// `finalize`, which writes them and fsyncs, so an interrupted recording still has every sample
// written before it and a header that tells it was not finished. Move-only.
class WavWriter {
 public:
  // Creates or truncates the file and writes the header.
  static voruduv_studio::Result<WavWriter> create(const std::filesystem::path& path,
                                                  uint16_t channels, uint32_t sample_rate);

  // Appends one sample. A recording may pass the 4 GiB the size fields hold: the file's length
  // tells the rest.
  voruduv_studio::Status write_sample(float sample);
  // Flushes, writes both sizes and fsyncs. The writer is finished afterwards.
  voruduv_studio::Status finalize();

  uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(voruduv_studio::utils::files::UniqueFd fd, uint16_t channels, uint32_t rate)
      : fd_(std::move(fd)), channels_(channels), sample_rate_(rate) {}
  voruduv_studio::Status flush();

  voruduv_studio::utils::files::UniqueFd fd_;
  uint16_t channels_;
  uint32_t sample_rate_;
  uint64_t data_bytes_ = 0;
  std::string buffer_;
};

// What a WAV file written by WavWriter says about itself, read back for recovery.
struct WavInfo {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint64_t data_bytes = 0;  // whole frames actually present in the file
};

// What the header of one of our WAV files says, with the whole frames the file's length holds.
voruduv_studio::Result<WavInfo> read_wav_info(int fd);

// Reads the header of one of our WAV files and, from the file's length, rewrites both size
// fields to the whole frames the file holds (an unfinished recording has zeros there).
voruduv_studio::Result<WavInfo> repair_wav_sizes(const std::filesystem::path& path);

}  // namespace voruduv_shell::desktop_capture
