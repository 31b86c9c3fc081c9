#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "utils/error.h"
#include "utils/files.h"

namespace voruduv_shell {

// One shell per data root: "shell.lock" under the data root is held (flock) for the life of the
// process, and "shell.sock" beside it (0600, same-user peers only) lets a later launch ask this
// one to show its window.
class InstanceLock {
 public:
  enum class Outcome { kAcquired, kOtherRunning };

  // Takes the lock, or, when another shell holds it, asks that shell to show its window.
  static voruduv_studio::Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>> acquire(
      const std::filesystem::path& data_root);

  // Answers later launches on a thread until `stop`: each accepted "show" runs `on_show`.
  std::jthread listen(std::function<void()> on_show);

 private:
  InstanceLock(voruduv_studio::utils::files::UniqueFd lock, voruduv_studio::utils::files::UniqueFd socket)
      : lock_(std::move(lock)), socket_(std::move(socket)) {}

  voruduv_studio::utils::files::UniqueFd lock_;
  voruduv_studio::utils::files::UniqueFd socket_;
};

}  // namespace voruduv_shell
