/*
 * Writes and repairs 32-bit float WAV files whose sizes are known only at the end. Samples gather
 * in a buffer that goes to the file in blocks behind a header with zero sizes; finalizing flushes
 * the rest, then overwrites the header in place with the real sizes and syncs. For a recording
 * that never got that far, the repair path checks the header, counts the whole frames from the
 * file's length, cuts off any partial one and writes the same header that finalizing would have.
 */
#include "wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace voruduv_shell::desktop_capture {

using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;
namespace files = voruduv_studio::utils::files;

namespace {

// The RIFF size field counts everything after itself: 60 header bytes and the samples.
constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 60) / 4 * 4;
// 65536 bytes are 16384 samples for each write to the file.
constexpr size_t kBufferBytes = 64 * 1024;

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
// Lowest byte first, as RIFF wants on any host: 40 becomes 28 00 00 00 in hex.
void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
uint32_t get32(const unsigned char* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Reads errno at the moment of the call, so it has to follow the failing system call directly.
std::unexpected<Error> io_error(std::string phrase) {
  return std::unexpected(Error(ErrorKind::kIo, voruduv_studio::errno_text(errno)).context(std::move(phrase)));
}

// Writes at a fixed offset without moving the file position, and carries on after a short write or
// a signal.
Status pwrite_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("writing header");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

}  // namespace

std::string wav_header(uint16_t channels, uint32_t sample_rate, std::optional<uint64_t> data) {
  static const unsigned char kIeeeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // Past what the fields hold both say "more than this"; readers go by the file's length.
  const bool over = data && *data > kMaxDataBytes;
  // The largest size that still fits is 4294967232, the limit rounded down to a whole sample. With
  // 1000 data bytes the RIFF field holds 1060; with no size both fields stay 0.
  const uint32_t data_bytes = over ? 0xFFFFFFFFu : static_cast<uint32_t>(data.value_or(0));
  const uint32_t riff_bytes = over ? 0xFFFFFFFFu : data ? data_bytes + 60 : 0;
  std::string out;
  out += "RIFF";
  put32(out, riff_bytes);
  out += "WAVEfmt ";
  put32(out, 40);
  put16(out, 0xFFFE);
  put16(out, channels);
  put32(out, sample_rate);
  // Bytes per second: 48000 Hz in stereo gives 48000 * 2 * 4 = 384000.
  put32(out, sample_rate * channels * 4u);
  put16(out, static_cast<uint16_t>(channels * 4));
  put16(out, 32);
  // The bytes left in the format chunk: 2 for the valid bits, 4 for the speaker mask and 16 for
  // the format id. With the 18 before them they make up the 40 announced above.
  put16(out, 22);
  put16(out, 32);
  // One bit per channel, so stereo gives 3. Shifting a 32-bit value by 32 is undefined, hence the
  // separate case.
  put32(out, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
  out.append(reinterpret_cast<const char*>(kIeeeFloat), sizeof kIeeeFloat);
  out += "data";
  put32(out, data_bytes);
  return out;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, uint16_t channels,
                                    uint32_t sample_rate) {
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_error("creating " + path.string());
  if (channels == 0 || sample_rate == 0) {
    return voruduv_studio::fail(ErrorKind::kInvalid, "no channels or no sample rate");
  }
  if (auto written = files::write_all(fd.get(), wav_header(channels, sample_rate, std::nullopt)); !written) {
    return wrap(std::move(written), "writing header");
  }
  WavWriter writer(std::move(fd), channels, sample_rate);
  writer.buffer_.reserve(kBufferBytes);
  return writer;
}

// Samples are stored in the order given, so the caller interleaves the channels. The running count
// includes samples still in the buffer.
Status WavWriter::write_sample(float sample) {
  if (!fd_.valid()) return voruduv_studio::fail(ErrorKind::kInvalid, "writer is finished");
  char bytes[4];
  std::memcpy(bytes, &sample, 4);  // little-endian host
  buffer_.append(bytes, 4);
  data_bytes_ += 4;
  if (buffer_.size() >= kBufferBytes) return flush();
  return {};
}

Status WavWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = files::write_all(fd_.get(), buffer_);
  buffer_.clear();
  if (!written) return wrap(std::move(written), "writing samples");
  return {};
}

Status WavWriter::finalize() {
  if (!fd_.valid()) return voruduv_studio::fail(ErrorKind::kInvalid, "writer is finished");
  // The samples go out before the header, so the sizes never announce data that was not yet
  // written.
  if (auto flushed = flush(); !flushed) return flushed;
  const std::string header = wav_header(channels_, sample_rate_, data_bytes_);
  if (auto sizes = pwrite_all(fd_.get(), header, 0); !sizes) return sizes;
  if (::fsync(fd_.get()) != 0) return io_error("syncing");
  // The descriptor is given up before the close, so the destructor does not close it a second time
  // and later calls find the writer finished.
  if (::close(fd_.release()) != 0) return io_error("closing");
  return {};
}

// Accepts only the exact layout wav_header produces, with "data" at byte 60; a WAV file with other
// chunks in between is refused. The size fields are not consulted.
Result<WavInfo> read_wav_info(int fd) {
  unsigned char header[kWavHeaderBytes];
  const ssize_t got = ::pread(fd, header, sizeof header, 0);
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVEfmt ", 8) != 0 || get32(header + 16) != 40 ||
      header[20] != 0xFE || header[21] != 0xFF || std::memcmp(header + 60, "data", 4) != 0) {
    return voruduv_studio::fail(ErrorKind::kInvalid, "not a float WAV written by the shell");
  }
  WavInfo info;
  info.channels = static_cast<uint16_t>(header[22] | header[23] << 8);
  info.sample_rate = get32(header + 24);
  if (info.channels == 0 || info.sample_rate == 0) {
    return voruduv_studio::fail(ErrorKind::kInvalid, "no channels or no sample rate");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("reading size");
  const uint64_t frame = uint64_t(info.channels) * 4;
  uint64_t data = st.st_size > static_cast<off_t>(kWavHeaderBytes) ? st.st_size - kWavHeaderBytes : 0;
  // Integer division drops a torn frame: a stereo file of 1087 bytes has 1019 after the header,
  // which is 127 frames of 8 bytes, so 1016.
  info.data_bytes = data / frame * frame;
  return info;
}

Result<WavInfo> repair_wav_sizes(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return io_error("opening " + path.string());
  auto info = read_wav_info(fd.get());
  if (!info) return info;
  // The cut comes first, so the sizes written next match the file's real length.
  if (::ftruncate(fd.get(), static_cast<off_t>(kWavHeaderBytes + info->data_bytes)) != 0) {
    return io_error("trimming partial frame");
  }
  const std::string fixed =
      wav_header(info->channels, info->sample_rate, info->data_bytes);
  if (auto sizes = pwrite_all(fd.get(), fixed, 0); !sizes) return std::unexpected(sizes.error());
  if (::fsync(fd.get()) != 0) return io_error("syncing");
  return info;
}

}  // namespace voruduv_shell::desktop_capture
