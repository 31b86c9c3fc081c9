#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm_engine/error.h"
#include "llm_engine/gguf.h"

namespace llm_engine {

using TokenId = int32_t;

// Token types as the vocabulary records them.
enum class TokenKind : int32_t {
  kNormal = 1, kUnknown = 2, kControl = 3, kUserDefined = 4, kUnused = 5, kByte = 6,
};

enum class TokenizerModel { kSentencePiece, kByteLevelBpe, kGemma4 };

// Whether BOS/EOS are added as the model asks.
enum class AddSpecial { kNo, kYes };
// Whether control-token texts in the input become their tokens; user-defined tokens always do.
enum class ParseSpecial { kNo, kYes };

struct Vocabulary;

// The tokenizer of one model, built from its GGUF metadata. Immutable after creation and safe to
// use from several threads at once.
class Tokenizer {
 public:
  static Result<Tokenizer> create(const gguf::File& file);
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  std::vector<TokenId> tokenize(std::string_view text, AddSpecial add, ParseSpecial parse) const;
  // The bytes of one token as text: byte tokens as their byte, special tokens as their text.
  std::string piece(TokenId id) const;
  // The bytes of a token sequence, with special tokens as their text.
  std::string detokenize(std::span<const TokenId> ids) const;

  TokenizerModel model() const;
  size_t size() const;
  TokenId bos() const;
  TokenId eos() const;
  bool adds_bos() const;
  bool adds_eos() const;
  TokenKind kind(TokenId id) const;
  // The token whose text is exactly `text`, or -1.
  TokenId find(std::string_view text) const;
  // The tokens that end generation, ascending.
  const std::vector<TokenId>& end_of_generation() const;
  bool is_end_of_generation(TokenId id) const;

 private:
  explicit Tokenizer(std::unique_ptr<Vocabulary> vocab);
  std::unique_ptr<Vocabulary> vocab_;
};

}  // namespace llm_engine
