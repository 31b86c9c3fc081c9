/*
 * Keeps a decoded recording readable by sample position, in memory while it is short and in an
 * unlinked temporary file once it grows past a limit. Decoding pushes pieces into append(), which
 * calls spill() on crossing the limit and from then on writes to the file in large blocks.
 * decode() writes the last block before it returns the spool, so a reader finds the samples
 * entirely in memory or entirely in the file. Free space is checked beforehand when a length is
 * known.
 */
#include "worker/audio_spool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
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

// The floats are written just as they lie in memory and read back by the same process, so byte
// order needs no care.
std::string_view bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

// The directory whose file system the spool will use: tmp/ itself once it exists.
std::filesystem::path existing_dir(std::filesystem::path dir) {
  // If /data/tmp does not exist yet, /data is tried next. The walk also stops at the root, whose
  // parent is itself.
  std::error_code ec;
  while (!dir.empty() && !std::filesystem::is_directory(dir, ec) && dir.has_parent_path() &&
         dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir;
}

std::optional<Error> short_of_room(double seconds, std::size_t memory_samples,
                                   const std::filesystem::path& tmp_dir) {
  const std::uint64_t needed = SpooledAudio::file_bytes_for(seconds, memory_samples);
  if (needed == 0) return std::nullopt;
  const auto free = utils::files::free_bytes(existing_dir(tmp_dir));
  // An unknown amount of free space counts as enough; a disk that is really full then shows up as
  // a write failure.
  if (!free || *free >= needed) return std::nullopt;
  constexpr double kMiB = 1024.0 * 1024.0;
  // Rounding the need up and the free space down keeps the two figures apart: 100.4 needed and
  // 100.2 free read as 101 and 100.
  return Error(ErrorKind::kIo,
               fmt::format("no space left on device: {:.0f} MiB needed, {:.0f} MiB free",
                           std::ceil(needed / kMiB), std::floor(*free / kMiB)));
}

}  // namespace

std::uint64_t SpooledAudio::file_bytes_for(double seconds, std::size_t memory_samples) {
  // Written as a negation so that NaN, which fails each comparison, also gives 0.
  if (!(seconds > 0.0)) return 0;
  const double samples = std::ceil(seconds * 16000.0);
  if (samples <= static_cast<double>(memory_samples)) return 0;
  return static_cast<std::uint64_t>((samples - static_cast<double>(memory_samples)) * sizeof(float));
}

bool SpooledAudio::room_for(const std::filesystem::path& audio, const std::filesystem::path& tmp_dir,
                            std::optional<double> told_seconds) {
  auto seconds = stated_seconds(audio);
  if (!seconds) seconds = told_seconds;
  return !seconds || !short_of_room(*seconds, kSpoolMemorySamples, tmp_dir);
}

Result<SpooledAudio> SpooledAudio::decode(const std::filesystem::path& audio,
                                          const std::filesystem::path& tmp_dir,
                                          std::size_t memory_samples, std::stop_token stop) {
  SpooledAudio spool;
  spool.tmp_dir_ = tmp_dir;
  spool.memory_samples_ = memory_samples;
  DecodeOptions options;
  options.stop = std::move(stop);
  options.on_stated_length = [&](double seconds) -> Status {
    if (auto short_of = short_of_room(seconds, memory_samples, tmp_dir)) {
      return std::unexpected(std::move(*short_of).context(std::string(kSpoolingFailed)));
    }
    return {};
  };
  auto decoded = decode_stream(
      audio, [&](std::span<const float> piece) { return spool.append(piece); }, options);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // What append() still gathers is less than a full block, and read() looks only at the file once
  // the spool has spilled, so this tail must be written now.
  if (spool.spilled() && !spool.memory_.empty()) {
    if (auto written = utils::files::write_all(spool.file_.get(), bytes_of(spool.memory_)); !written) {
      return wrap(std::move(written), std::string(kSpoolingFailed));
    }
    spool.memory_ = {};
  }
  return spool;
}

Status SpooledAudio::append(std::span<const float> samples) {
  memory_.insert(memory_.end(), samples.begin(), samples.end());
  count_ += static_cast<int64_t>(samples.size());
  // Exactly `memory_samples_` samples still stay in memory. With the default of 9600000, one more
  // creates the file, and the whole buffer is written in the same call because it exceeds
  // kWriteSamples.
  if (!spilled() && memory_.size() > memory_samples_) {
    if (auto made = spill(); !made) return made;
  }
  if (spilled() && memory_.size() >= kWriteSamples) {
    if (auto written = utils::files::write_all(file_.get(), bytes_of(memory_)); !written) {
      return wrap(std::move(written), std::string(kSpoolingFailed));
    }
    // Empties the buffer but keeps its capacity for the next block.
    memory_.clear();
  }
  return {};
}

// Only creates the file; append() and decode() write the samples. The directory too is made only
// now, so a short recording leaves nothing on disk.
Status SpooledAudio::spill() {
  if (auto made = utils::files::create_directories_durably(tmp_dir_); !made) {
    return wrap(std::move(made), std::string(kSpoolingFailed));
  }
  std::string pattern = (tmp_dir_ / (std::string(kSpoolPrefix) + "XXXXXX")).string();
  // Replaces the XXXXXX in `pattern` with the name it chose, which the unlink below then uses.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error(ErrorKind::kIo, errno_text(errno))
                               .context("creating spool file")
                               .context(std::string(kSpoolingFailed)));
  }
  // From here spilled() is true, which switches append() and read() over to the file.
  file_ = utils::files::UniqueFd(fd);
  ::unlink(pattern.c_str());
  return {};
}

// `offset` counts samples, not bytes, and a range reaching past the end is refused whole, not
// shortened.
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
  // Sample 16000 starts at byte 64000. The file position is left alone, since pread is given the
  // offset.
  off_t at = static_cast<off_t>(offset) * static_cast<off_t>(sizeof(float));
  while (left > 0) {
    const ssize_t n = ::pread(file_.get(), into, left, at);
    if (n < 0 && errno == EINTR) continue;
    // pread may return less than was asked, hence the loop. A result of 0 means the file has ended
    // and must stop it, or it would never finish.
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
