#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "llm_engine/error.h"

namespace llm_engine {

// Splits text into pieces with one of the byte-level BPE pre-tokenizer expressions. Text that no
// alternative matches becomes a piece of its own, so the pieces always cover the whole input.
// Thread-safe after creation.
class PreTokenizer {
 public:
  // `name` is the tokenizer.ggml.pre value: "qwen2", "llama-bpe", "gpt-2" (also "default").
  static Result<PreTokenizer> create(std::string_view name);

  std::vector<std::string_view> split(std::string_view text) const;

 private:
  struct CodeDeleter {
    void operator()(void* code) const;
  };
  explicit PreTokenizer(void* code) : code_(code) {}
  std::unique_ptr<void, CodeDeleter> code_;  // the compiled pcre2 expression
};

}  // namespace llm_engine
