/*
 * Wraps POSIX file calls so that failures come back as values carrying the errno text, and
 * descriptors close themselves on every early return. Durable writes share one order: write all
 * the bytes, fsync the file, then make the name durable by fsyncing the directory that holds it.
 * Replacing a file goes through a temporary sibling whose name pattern the cleanup sweep
 * recognises later, so the naming code and the pattern test must change together.
 */
#include "utils/files.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/random.h"
#include "utils/utf8.h"

namespace voruduv_studio::utils::files {
namespace {

Error os_error(int errnum) { return Error(ErrorKind::kIo, errno_text(errnum)); }

}  // namespace

Status write_all(int fd, std::string_view content) {
  const char* data = content.data();
  size_t left = content.size();
  // write() may take fewer bytes than asked, so the loop moves on by what was taken until nothing
  // is left. Empty content makes no call and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A signal arrived before any byte was written; the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership: the caller must close the returned descriptor, and the destructor then does
// nothing.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file_prefix(path, SIZE_MAX);
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    // Asks for no more than is still allowed: with a limit of 70000, a full first read of 65536
    // leaves 4464 for the next.
    size_t want = std::min(sizeof buffer, max_bytes - out.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> read_utf8(const std::filesystem::path& path, std::string* error) {
  auto text = read_file(path);
  if (!text) {
    if (error != nullptr) *error = text.error().message();
    return std::nullopt;
  }
  if (!is_valid_utf8(*text)) {
    if (error != nullptr) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return std::move(*text);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto c = decode_utf8_front(bytes);
    if (!c) return false;
    bytes.remove_prefix(c->length);
  }
  return true;
}

Status sync_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) return std::nullopt;
  // Widened before multiplying, so a large file system does not overflow a narrower type. f_bavail
  // leaves out the blocks reserved for root.
  return static_cast<std::uint64_t>(stats.f_frsize) * stats.f_bavail;
}

Status create_directories_durably(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects the missing levels from the deepest up: for "a/b/c" where just "a" exists, the list
  // is "a/b/c", "a/b". It is then walked in reverse, because a parent must exist before its child.
  for (auto at = dir; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    // The root is its own parent, so the walk would not end there by itself.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the walk, or a
    // trailing slash listed it twice, as "a/b/" and "a/b".
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    if (auto synced = sync_directory(it->parent_path()); !synced) return synced;
  }
  // Catches an accepted EEXIST that came from something other than a directory.
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

Status write_atomically(const std::filesystem::path& path, std::string_view content,
                        std::optional<mode_t> mode) {
  mode_t final_mode = 0600;
  if (mode) {
    final_mode = *mode;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) final_mode = st.st_mode & 07777;
  }
  auto dir = path.parent_path();
  auto temp = dir / ("." + path.filename().string() + ".tmp-" + random_hex(6));

  // O_EXCL refuses a name already in use, and the content stays private to the owner until fchmod
  // sets the final mode, which the umask does not touch.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  // The temporary file goes unless the rename below took it.
  struct Cleanup {
    const std::filesystem::path& temp;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(temp.c_str());
    }
  } cleanup{temp};

  if (auto w = write_all(fd.get(), content); !w) return w;
  if (::fchmod(fd.get(), final_mode) != 0) return std::unexpected(os_error(errno));
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  // Released first so that the destructor does not close the same number again; close can still
  // report a late write error.
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  cleanup.armed = false;
  // A failure here is returned although the new file is already in place.
  return sync_directory(dir);
}

bool is_atomic_temporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kHexDigits = 12;
  // The shortest match is a dot, a one-character name, the 5-character mark and 12 digits: 19
  // characters.
  if (name.size() < 1 + 1 + kMark.size() + kHexDigits || name.front() != '.') return false;
  std::string_view hex = name.substr(name.size() - kHexDigits);
  if (!std::all_of(hex.begin(), hex.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  return name.substr(0, name.size() - kHexDigits).ends_with(kMark);
}

size_t remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A directory that cannot be opened gives 0, and an error while stepping ends the sweep with the
  // count so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!is_atomic_temporary(it->path().filename().string())) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    auto changed = fs::last_write_time(it->path(), ignored);
    // An entry whose time cannot be read is kept, since its age is unknown.
    if (ignored || now - changed < min_age) continue;
    if (fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

Result<UniqueFd> open_for_append(const std::filesystem::path& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  return fd;
}

Status append_synced(const std::filesystem::path& path, std::string_view content) {
  auto fd = open_for_append(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto w = write_all(fd->get(), content); !w) return w;
  if (::fsync(fd->get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace voruduv_studio::utils::files
