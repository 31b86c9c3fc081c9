// Merge-ranked BPE: the byte-level variant (GPT-2 alphabet, regex pre-split) and the Gemma 4
// variant (raw UTF-8 with visible spaces, byte-token fallback).

#include "byte_map.h"
#include "symbol_merge.h"
#include "utf8.h"
#include "vocabulary.h"

namespace llm_engine {

// The returned views point into `text`, which must outlive them. One key buffer serves all
// lookups, which saves an allocation per pair.
std::vector<std::string_view> bpe_merge(const Vocabulary& vocab, std::string_view text) {
  std::string key;
  auto rank = [&](std::string_view left, std::string_view right) -> std::optional<double> {
    key.assign(left);
    key += ' ';
    key.append(right);
    auto it = vocab.merge_ranks.find(key);
    if (it == vocab.merge_ranks.end()) return std::nullopt;
    // Negated because merge_symbols takes the highest priority first: rank 3 gives -3 and beats
    // rank 10 at -10.
    return -static_cast<double>(it->second);  // lower rank merges first
  };
  return merge_symbols(text, rank);
}

void tokenize_byte_bpe(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out) {
  for (std::string_view piece : vocab.pre->split(text)) {
    // Must stay alive through the loop below, whose symbols are views into it.
    const std::string mapped = byte_map::encode(piece);
    for (std::string_view symbol : bpe_merge(vocab, mapped)) {
      if (const TokenId id = vocab.find(symbol); id >= 0) {
        out.push_back(id);
        continue;
      }
      // A merged symbol without a token is retried one character at a time; characters that have
      // no token are left out.
      for (size_t i = 0; i < symbol.size();) {
        const size_t n = utf8_length(static_cast<unsigned char>(symbol[i]));
        if (const TokenId id = vocab.find(symbol.substr(i, n)); id >= 0) out.push_back(id);
        i += n;
      }
    }
  }
}

void tokenize_gemma4(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out) {
  size_t start = 0;
  while (start < text.size()) {
    // Runs of newlines and runs of other text are cut apart, so no merge crosses between them.
    // "a\n\nb" gives "a", "\n\n" and "b", and the middle run is first looked up whole.
    const bool newlines = text[start] == '\n';
    size_t end = start;
    while (end < text.size() && (text[end] == '\n') == newlines) ++end;
    const std::string_view piece = text.substr(start, end - start);
    start = end;
    if (newlines) {
      if (const TokenId id = vocab.find(piece); id >= 0) {
        out.push_back(id);
        continue;
      }
    }
    for (std::string_view symbol : bpe_merge(vocab, piece)) {
      if (const TokenId id = vocab.find(symbol); id >= 0) {
        out.push_back(id);
        continue;
      }
      // The fallback emits one token per UTF-8 byte, skipping bytes without one.
      for (unsigned char b : symbol) {
        if (const TokenId byte_token = vocab.byte_tokens[b]; byte_token >= 0) out.push_back(byte_token);
      }
    }
  }
}

}  // namespace llm_engine
