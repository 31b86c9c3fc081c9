#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.h"

namespace voruduv_studio::testing {

// Gives the calling thread a mount namespace of its own and mounts a small tmpfs at `dir` in it
// (`options` as mount(8) takes them, "size=3m,mode=0700"); threads and processes it starts later
// see it, nothing outside the test does. Gives why it could not, for a skip, or nothing.
inline std::optional<std::string> mount_small_disk(const std::filesystem::path& dir,
                                                   const std::string& options) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return "cannot make a mount namespace (needs CAP_SYS_ADMIN): " + errno_text(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "cannot mount a small tmpfs: " + errno_text(errno);
  }
  return std::nullopt;
}

}  // namespace voruduv_studio::testing
