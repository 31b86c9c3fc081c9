#pragma once

// Token-level JSON-object constraint: which tokens keep the output a prefix of one JSON object,
// with end-of-generation allowed only once the object is complete. Token texts are taken as the
// tokenizer renders them (special tokens as their text); a token may end inside a UTF-8 sequence
// when the grammar can take a non-ASCII character there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_grammar.h"
#include "llm_engine/tokenizer.h"

namespace llm_engine {

class JsonConstraint {
 public:
  explicit JsonConstraint(const Tokenizer& tokenizer);

  // allowed[id] is true for every token the constraint admits now. With `budget` >= 0 (tokens
  // left after this one), only tokens after which the object can still be closed in that many
  // single-character steps, so a capped generation still ends with a whole object.
  void allowed(std::vector<bool>& allowed, int budget) const;
  // Takes the chosen token; false if it was not allowed.
  bool accept(TokenId id);
  // The object is complete and nothing but end-of-generation may follow.
  bool finished() const { return state_.complete() && !state_.open() && pending_.remaining == 0; }

 private:
  struct Utf8 {
    uint32_t code_point = 0;
    int remaining = 0;
    // Bounds of the next continuation byte, narrower after E0, ED, F0 and F4 so that overlong
    // forms and surrogates, which no JSON parser accepts, are refused.
    uint8_t low = 0x80, high = 0xBF;
  };
  // The state after `bytes`, or nothing when they break the grammar.
  std::optional<std::pair<json_grammar::State, Utf8>> apply(std::string_view bytes) const;

  const Tokenizer& tokenizer_;
  std::vector<std::string> pieces_;
  std::vector<bool> plain_;  // text that inside a string is only ordinary characters
  json_grammar::State state_;
  Utf8 pending_;
};

}  // namespace llm_engine
