#include "worker/audio_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "worker/audio_decode.h"

namespace voruduv_studio::worker::audio {
namespace {

// Samples gathered before one write once the spool is a file: 4 MB.
constexpr std::size_t kWriteSamples = 1 << 20;

std::string_view bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace

Result<SpooledAudio> SpooledAudio::decode(const std::filesystem::path& audio,
                                          const std::filesystem::path& tmp_dir,
                                          std::size_t memory_samples) {
  SpooledAudio spool;
  spool.tmp_dir_ = tmp_dir;
  spool.memory_samples_ = memory_samples;
  auto decoded = decode_stream(audio, [&](std::span<const float> piece) { return spool.append(piece); });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (spool.spilled() && !spool.memory_.empty()) {
    if (auto written = utils::files::write_all(spool.file_.get(), bytes_of(spool.memory_)); !written) {
      return wrap(std::move(written), "spooling decoded audio");
    }
    spool.memory_ = {};
  }
  return spool;
}

Status SpooledAudio::append(std::span<const float> samples) {
  memory_.insert(memory_.end(), samples.begin(), samples.end());
  count_ += static_cast<int64_t>(samples.size());
  if (!spilled() && memory_.size() > memory_samples_) {
    if (auto made = spill(); !made) return made;
  }
  if (spilled() && memory_.size() >= kWriteSamples) {
    if (auto written = utils::files::write_all(file_.get(), bytes_of(memory_)); !written) {
      return wrap(std::move(written), "spooling decoded audio");
    }
    memory_.clear();
  }
  return {};
}

Status SpooledAudio::spill() {
  if (auto made = utils::files::create_directories_durably(tmp_dir_); !made) {
    return wrap(std::move(made), "spooling decoded audio");
  }
  std::string pattern = (tmp_dir_ / (std::string(kSpoolPrefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error(ErrorKind::kIo, errno_text(errno))
                               .context(fmt::format("creating spool file in {}", tmp_dir_.string()))
                               .context("spooling decoded audio"));
  }
  file_ = utils::files::UniqueFd(fd);
  ::unlink(pattern.c_str());
  return {};
}

whisper_engine::Status SpooledAudio::read(int64_t offset, std::span<float> out) const {
  if (offset < 0 || offset + static_cast<int64_t>(out.size()) > count_) {
    return whisper_engine::fail("sample read out of range");
  }
  if (!spilled()) {
    std::copy_n(memory_.begin() + offset, out.size(), out.begin());
    return {};
  }
  auto* into = reinterpret_cast<char*>(out.data());
  std::size_t left = out.size_bytes();
  off_t at = static_cast<off_t>(offset) * static_cast<off_t>(sizeof(float));
  while (left > 0) {
    const ssize_t n = ::pread(file_.get(), into, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return whisper_engine::fail(n < 0 ? "reading spooled audio: " + errno_text(errno)
                                        : std::string("reading spooled audio: file ended early"));
    }
    into += n;
    left -= static_cast<std::size_t>(n);
    at += n;
  }
  return {};
}

}  // namespace voruduv_studio::worker::audio
