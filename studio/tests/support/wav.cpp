/*
 * Builds WAVE files as bytes in a string and writes them out, throwing when the stream reports a
 * failure. Both writers lay down a 44-byte header through put; write_wav follows it with the
 * encoded samples, while write_sparse_wav only extends the file to the stated length.
 */
#include "support/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace voruduv_studio::testing {
namespace {

// Appends the low `bytes` bytes, lowest first, whatever the host's byte order: 0x1234 in 2 bytes
// becomes 0x34, 0x12.
void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const float> interleaved, WavSamples encoding) {
  const std::uint16_t bytes = encoding == WavSamples::kPcm16 ? 2 : 4;
  std::string data;
  for (float s : interleaved) {
    if (encoding == WavSamples::kPcm16) {
      // Clamping keeps the result within 16 bits: 2.0 gives 32767, and -1.0 gives -32767, stored
      // as 0x8001.
      const long v = std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
      put(data, static_cast<std::uint32_t>(v) & 0xffff, 2);
    } else {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &s, 4);
      put(data, bits, 4);
    }
  }
  std::string out = "RIFF";
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8 of
  // the data chunk's head, then the samples.
  put(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, encoding == WavSamples::kPcm16 ? 1 : 3, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * channels * bytes, 4);
  put(out, channels * bytes, 2);
  put(out, bytes * 8, 2);
  out += "data";
  put(out, static_cast<std::uint32_t>(data.size()), 4);
  out += data;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("writing " + path.string());
}

void write_sparse_wav(const std::filesystem::path& path, std::uint32_t rate,
                      std::uint32_t seconds) {
  const std::uint64_t data = std::uint64_t{rate} * seconds;
  // The header's sizes are 32-bit: at a rate of 48000, 89478 seconds still fit and 89479 do not.
  if (data + 36 > 0xffffffffu) throw std::runtime_error("too long for a WAVE header");
  std::string out = "RIFF";
  put(out, static_cast<std::uint32_t>(36 + data), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate, 4);
  put(out, 1, 2);
  put(out, 8, 2);
  out += "data";
  put(out, static_cast<std::uint32_t>(data), 4);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file) throw std::runtime_error("writing " + path.string());
  }
  // The block above has closed the stream, so the buffered header is in the file before it is
  // extended.
  std::filesystem::resize_file(path, out.size() + data);
}

}  // namespace voruduv_studio::testing
