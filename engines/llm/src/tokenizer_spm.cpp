/*
 * Tokenizes text by repeatedly joining the neighbours whose combined text is the best-scoring
 * mergeable token, then maps each remaining symbol to its id or, failing that, to byte tokens.
 */
#include "symbol_merge.h"
#include "vocabulary.h"

namespace llm_engine {

void tokenize_spm(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out) {
  std::string joined;
  auto score = [&](std::string_view left, std::string_view right) -> std::optional<double> {
    joined.assign(left);
    joined.append(right);
    const TokenId id = vocab.find(joined);
    if (!vocab.mergeable(id)) return std::nullopt;
    return vocab.scores[id];
  };
  for (std::string_view symbol : merge_symbols(text, score)) {
    const TokenId id = vocab.find(symbol);
    if (vocab.mergeable(id)) {
      out.push_back(id);
      continue;
    }
    // A three-byte character gives up to three tokens; bytes without one are dropped.
    for (unsigned char b : symbol) {
      const TokenId byte_token = vocab.byte_tokens[b];
      if (byte_token >= 0) out.push_back(byte_token);
    }
  }
}

}  // namespace llm_engine
