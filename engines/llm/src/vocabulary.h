#pragma once

// The parts of a vocabulary every tokenizer algorithm shares, built once at load.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm_engine/tokenizer.h"
#include "pretokenizer.h"

namespace llm_engine {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenMap = std::unordered_map<std::string, TokenId, StringHash, std::equal_to<>>;

struct Vocabulary {
  TokenizerModel model = TokenizerModel::kSentencePiece;
  std::vector<std::string> tokens;
  std::vector<TokenKind> kinds;
  std::vector<float> scores;  // SentencePiece merge priorities
  TokenMap ids;
  // BPE merge ranks, keyed by the two pieces joined with one space.
  TokenMap merge_ranks;
  TokenId byte_tokens[256];  // the <0xXX> tokens, -1 where missing
  std::optional<PreTokenizer> pre;  // byte-level BPE only

  TokenId bos = -1;
  TokenId eos = -1;
  bool add_bos = false;
  bool add_eos = false;
  bool add_space_prefix = false;
  std::vector<TokenId> end_of_generation;
  // Tokens whose texts are matched before the model's algorithm runs, bucketed by first byte,
  // longest first.
  std::array<std::vector<TokenId>, 256> special_tokens;

  TokenId find(std::string_view text) const {
    auto it = ids.find(text);
    return it == ids.end() ? -1 : it->second;
  }
  // Whether merges may produce this token (only ordinary vocabulary pieces).
  bool mergeable(TokenId id) const {
    return id >= 0 && (kinds[id] == TokenKind::kNormal || kinds[id] == TokenKind::kUserDefined);
  }
};

// The model algorithms, each appending the tokens of one stretch of plain text.
void tokenize_spm(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out);
void tokenize_byte_bpe(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out);
void tokenize_gemma4(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out);

// Merges the symbols (byte ranges of `text`) by lowest rank until none merges; shared by the
// byte-level and Gemma 4 algorithms.
std::vector<std::string_view> bpe_merge(const Vocabulary& vocab, std::string_view text);

}  // namespace llm_engine
