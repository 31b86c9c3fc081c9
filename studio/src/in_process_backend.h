#pragma once

#include <filesystem>
#include <memory>

#include "first_mate.h"

namespace voruduv_studio::in_process_backend {

// The back end that runs a local GGUF chat model inside the studio's process.
class InProcessBackend final : public first_mate::FirstMate {
 public:
  // Loads the model file; fails on a path without a parent directory or file name, or with
  // "loading GGUF first-mate model {path}" over the engine's error.
  static Result<std::unique_ptr<InProcessBackend>> load(const std::filesystem::path& path);

  Result<std::string> chat(const first_mate::ChatRequest& request) const override;

 private:
  InProcessBackend() = default;
};

}  // namespace voruduv_studio::in_process_backend
