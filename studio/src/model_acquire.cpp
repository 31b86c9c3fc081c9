/*
 * Computes a file's SHA-256 by passing it through one fixed buffer, so memory use does not grow
 * with the file.
 */
#include "model_acquire.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "utils/files.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::model_acquire {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  utils::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)),
                "opening " + path.string() + " for hashing");
  }
  utils::Sha256 hasher;
  std::array<uint8_t, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt a read before any byte arrives. Nothing was consumed, so the read
      // is simply repeated.
      if (errno == EINTR) continue;
      return wrap(Error(ErrorKind::kIo, errno_text(errno)), "hashing file");
    }
    // A read may return fewer bytes than asked for, so only the first n are hashed; the rest of
    // the buffer is left over from earlier rounds.
    hasher.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  return utils::to_hex(hasher.finish());
}

}  // namespace voruduv_studio::model_acquire
