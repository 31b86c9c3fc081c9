#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace whisper_engine {

// The special-token ids, which the model file does not store: they follow from the vocabulary size.
struct SpecialTokens {
  int32_t eot = 0;             // end of text
  int32_t sot = 0;             // start of transcript
  int32_t first_language = 0;  // sot + 1
  int32_t n_languages = 0;
  int32_t translate = 0;
  int32_t transcribe = 0;
  int32_t solm = 0;            // speaker turn
  int32_t prev = 0;            // "previous text" marker
  int32_t nosp = 0;            // no speech
  int32_t not_timestamps = 0;
  int32_t beg = 0;             // first timestamp, 0.00 s; beg + k is k * 0.02 s
};

// Token texts by id, with names made up for the special ids a file does not store.
class Vocabulary {
 public:
  Vocabulary() = default;
  // `stored` holds the texts of ids 0..stored.size()-1; n_vocab is 51864, 51865 or 51866.
  Vocabulary(int32_t n_vocab, std::vector<std::string> stored);

  int32_t n_vocab() const { return n_vocab_; }
  bool multilingual() const { return n_vocab_ >= 51865; }
  const SpecialTokens& special() const { return special_; }

  // The stored bytes of the token, or a bracketed name such as "[_BEG_]" for an unstored id.
  std::string text(int32_t id) const;
  // The token id of a language code ("en", "de"), if this model knows the language.
  std::optional<int32_t> language_token(std::string_view code) const;
  bool is_timestamp(int32_t id) const { return id >= special_.beg; }

 private:
  int32_t n_vocab_ = 0;
  std::vector<std::string> stored_;
  SpecialTokens special_;
};

// The special-token ids for a vocabulary size (51864 English-only, 51865 multilingual, 51866 large-v3).
SpecialTokens special_tokens_for(int32_t n_vocab);

}  // namespace whisper_engine
