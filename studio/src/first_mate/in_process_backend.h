#pragma once

#include <filesystem>
#include <memory>

#include "first_mate/first_mate.h"
#include "llm_engine/generate.h"
#include "llm_engine/model.h"

namespace voruduv_studio::in_process_backend {

// The back end that runs a local GGUF chat model inside the studio's process. It owns the loaded
// model; each chat renders the two messages with the model's own chat template and generates the
// reply on its own session, so calls are independent. Generation stops at the model's end of
// turn or at the engine's cap of new tokens, so a model that never ends its turn cannot hold
// the worker forever.
class InProcessBackend final : public first_mate::FirstMate {
 public:
  // Loads the model file; fails on a path without a parent directory or file name, or with
  // "loading GGUF first-mate model {path}" over the engine's error.
  static Result<std::unique_ptr<InProcessBackend>> load(const std::filesystem::path& path);

  Result<std::string> chat(const first_mate::ChatRequest& request) const override;

  // Lowers the engine's cap of new tokens per reply; tests use it so a random model does not
  // generate for minutes.
  void cap_new_tokens(int cap) { max_new_tokens_ = cap; }

 private:
  explicit InProcessBackend(std::unique_ptr<llm_engine::Model> model) : model_(std::move(model)) {}

  const std::unique_ptr<llm_engine::Model> model_;
  int max_new_tokens_ = llm_engine::kDefaultMaxNewTokens;
};

}  // namespace voruduv_studio::in_process_backend
