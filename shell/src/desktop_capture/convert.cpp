#include "desktop_capture/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "desktop_capture/wav_writer.h"
#include "utils/files.h"
#include "worker/resample.h"

namespace voruduv_shell::desktop_capture {

using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
namespace files = voruduv_studio::utils::files;
namespace audio = voruduv_studio::worker::audio;

namespace {

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::unexpected<Error> io_error(std::string phrase) {
  return std::unexpected(Error(ErrorKind::kIo, voruduv_studio::errno_text(errno)).context(std::move(phrase)));
}

// Collects 16-bit samples and writes them in large blocks, up to a fixed count.
class PcmSink {
 public:
  PcmSink(int fd, uint64_t wanted) : fd_(fd), wanted_(wanted) {}
  Status put(std::span<const float> samples) {
    for (float sample : samples) {
      if (written_ >= wanted_) break;
      const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
      const auto value = static_cast<int16_t>(std::lrint(scaled));
      buffer_.push_back(static_cast<char>(value & 0xFF));
      buffer_.push_back(static_cast<char>((value >> 8) & 0xFF));
      ++written_;
    }
    return buffer_.size() >= (1u << 20) ? flush() : Status{};
  }
  Status flush() {
    auto done = files::write_all(fd_, buffer_);
    buffer_.clear();
    if (!done) return wrap(std::move(done), "writing converted samples");
    return {};
  }
  bool full() const { return written_ >= wanted_; }
  uint64_t written() const { return written_; }

 private:
  int fd_;
  uint64_t wanted_;
  uint64_t written_ = 0;
  std::string buffer_;
};

}  // namespace

std::string pcm16_header(uint32_t sample_rate, uint32_t data_bytes) {
  std::string out = "RIFF";
  put32(out, data_bytes + 36);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, sample_rate);
  put32(out, sample_rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);
  return out;
}

Status convert_to_speech_wav(const std::filesystem::path& source, const std::filesystem::path& target) {
  files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return io_error("opening " + source.string());
  auto info = read_wav_info(in.get());
  if (!info) return wrap(std::move(info), "reading " + source.string());
  const uint64_t frames = info->data_bytes / (4u * info->channels);
  const double ratio = double(kSpeechRate) / info->sample_rate;
  const uint64_t wanted = static_cast<uint64_t>(std::llround(double(frames) * ratio));

  std::optional<audio::SincResampler> resampler;
  if (info->sample_rate != kSpeechRate) {
    auto made = audio::SincResampler::create(ratio);
    if (!made) return wrap(std::move(made), "building the resampler");
    resampler.emplace(std::move(*made));
  }
  // The resampler's output starts half its kernel late; that much is dropped from the front.
  uint64_t skip = resampler ? static_cast<uint64_t>(std::llround(128 * ratio)) : 0;

  files::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return io_error("creating " + target.string());
  if (auto header = files::write_all(out.get(), pcm16_header(kSpeechRate, 0)); !header) {
    return wrap(std::move(header), "writing converted header");
  }
  PcmSink sink(out.get(), wanted);
  auto emit = [&](std::span<const float> produced) -> Status {
    const uint64_t dropped = std::min<uint64_t>(skip, produced.size());
    skip -= dropped;
    return sink.put(produced.subspan(dropped));
  };

  const size_t channels = info->channels;
  std::vector<float> raw(audio::kChunkFrames * channels);
  std::vector<float> block;
  block.reserve(audio::kChunkFrames);
  uint64_t offset = kWavHeaderBytes;
  uint64_t left = frames;
  // Past the end, blocks of silence push the last samples out of the resampler.
  while (!sink.full()) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, audio::kChunkFrames));
    block.assign(audio::kChunkFrames, 0.0f);
    if (take > 0) {
      const size_t bytes = take * channels * 4;
      size_t got = 0;
      while (got < bytes) {
        const ssize_t n = ::pread(in.get(), reinterpret_cast<char*>(raw.data()) + got, bytes - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? io_error("reading " + source.string())
                                 : voruduv_studio::fail(ErrorKind::kIo, "recording shrank while converting");
        got += static_cast<size_t>(n);
      }
      offset += bytes;
      left -= take;
      for (size_t frame = 0; frame < take; ++frame) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += raw[frame * channels + c];
        block[frame] = sum / static_cast<float>(channels);
      }
    } else if (!resampler) {
      break;
    }
    if (!resampler) {
      if (auto put = emit(std::span<const float>(block.data(), take)); !put) return put;
      continue;
    }
    auto produced = resampler->process(block);
    if (!produced) return wrap(std::move(produced), "resampling");
    if (auto put = emit(*produced); !put) return put;
  }
  if (auto flushed = sink.flush(); !flushed) return flushed;
  const uint64_t data_bytes = sink.written() * 2;
  if (data_bytes > 0xFFFFFFFFull - 36) return voruduv_studio::fail(ErrorKind::kInvalid, "converted audio passes 4 GiB");
  const std::string header = pcm16_header(kSpeechRate, static_cast<uint32_t>(data_bytes));
  if (::pwrite(out.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return io_error("writing converted header");
  }
  if (::close(out.release()) != 0) return io_error("closing " + target.string());
  return {};
}

}  // namespace voruduv_shell::desktop_capture
