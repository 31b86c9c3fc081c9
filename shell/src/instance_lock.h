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
// one to show its window ("show") or to start or stop a recording ("toggle").
class InstanceLock {
 public:
  // kOtherSilent: another shell holds the lock but did not answer the request.
  enum class Outcome { kAcquired, kOtherRunning, kOtherSilent };
  enum class Request { kShow, kToggle };

  // Takes the lock, or, when another shell holds it, sends it `request` and waits for its answer.
  static voruduv_studio::Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>> acquire(
      const std::filesystem::path& data_root, Request request = Request::kShow);

  // Answers later launches on a thread until `stop`: each accepted request runs `on_request`.
  std::jthread listen(std::function<void(Request)> on_request);

 private:
  InstanceLock(voruduv_studio::utils::files::UniqueFd lock, voruduv_studio::utils::files::UniqueFd socket)
      : lock_(std::move(lock)), socket_(std::move(socket)) {}

  voruduv_studio::utils::files::UniqueFd lock_;
  voruduv_studio::utils::files::UniqueFd socket_;
};

}  // namespace voruduv_shell
