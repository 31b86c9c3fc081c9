#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm_engine/chat_template.h"
#include "llm_engine/error.h"
#include "llm_engine/tokenizer.h"

namespace llm_engine {

enum class Architecture { kLlama, kGemma4 };

struct ModelInfo {
  Architecture architecture = Architecture::kLlama;
  std::string name;
  int64_t context_length = 0;  // what the model was trained for
  int64_t width = 0;
  int64_t layers = 0;
  int64_t vocabulary = 0;
  uint64_t file_bytes = 0;
};

struct ModelData;

// A loaded GGUF chat model: its weights memory-mapped in their stored types, its tokenizer and
// its chat format. Load refuses files it could not run (unknown architecture, missing or
// misshapen tensors, missing keys, unknown chat template) with an error naming the problem.
// Immutable after load: any number of sessions may run on it from different threads.
class Model {
 public:
  static Result<std::unique_ptr<Model>> load(const std::filesystem::path& path);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelInfo& info() const;
  const Tokenizer& tokenizer() const;
  const ChatTemplate& chat_template() const;
  // The prompt tokens for a system and a user message, ready for generation.
  std::vector<TokenId> chat_prompt(std::string_view system, std::string_view user) const;

  const ModelData& data() const { return *data_; }

 private:
  explicit Model(std::unique_ptr<ModelData> data);
  std::unique_ptr<ModelData> data_;
};

}  // namespace llm_engine
