/*
 * Turns token ids into printable text and language codes into token ids. The constructor derives
 * the special ids from the vocabulary size alone, and both lookups read that layout. A stored
 * string wins; bracketed names are built only for ids outside the stored range. A code's index in
 * kLanguages is its offset from first_language, so reordering the table changes ids.
 */
#include "whisper_engine/vocabulary.h"

#include <array>
#include <string>

namespace whisper_engine {

namespace {

// Language codes in the order of their tokens after sot.
constexpr std::array<std::string_view, 100> kLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

}  // namespace

SpecialTokens special_tokens_for(int32_t n_vocab) {
  SpecialTokens s;
  const bool multilingual = n_vocab >= 51865;
  const int32_t n_languages = multilingual ? n_vocab - 51765 - 1 : 99;
  // Each language past 98 moves the later tokens up by one: 51865 gives 99 languages, shift 1 and
  // translate 50358, right after the last language; 51866 gives 100, 2 and 50359.
  const int32_t shift = multilingual ? n_languages - 98 : 0;
  s.eot = multilingual ? 50257 : 50256;
  s.sot = s.eot + 1;
  s.first_language = s.sot + 1;
  s.n_languages = n_languages;
  s.translate = 50357 + shift;
  s.transcribe = 50358 + shift;
  s.solm = 50359 + shift;
  s.prev = 50360 + shift;
  s.nosp = 50361 + shift;
  s.not_timestamps = 50362 + shift;
  s.beg = 50363 + shift;
  return s;
}

Vocabulary::Vocabulary(int32_t n_vocab, std::vector<std::string> stored)
    : n_vocab_(n_vocab), stored_(std::move(stored)), special_(special_tokens_for(n_vocab)) {}

std::string Vocabulary::text(int32_t id) const {
  // The sign test must precede the cast, or a negative id would become a huge index.
  if (id >= 0 && static_cast<size_t>(id) < stored_.size()) return stored_[static_cast<size_t>(id)];
  const SpecialTokens& s = special_;
  if (id == s.eot) return "[_EOT_]";
  if (id == s.sot) return "[_SOT_]";
  if (id >= s.first_language && id < s.first_language + s.n_languages) {
    return "[_LANG_" + std::string(kLanguages[static_cast<size_t>(id - s.first_language)]) + "]";
  }
  if (id == s.translate) return "[_TRANSLATE_]";
  if (id == s.transcribe) return "[_TRANSCRIBE_]";
  if (id == s.solm) return "[_SOLM_]";
  if (id == s.prev) return "[_PREV_]";
  if (id == s.nosp) return "[_NOSP_]";
  if (id == s.not_timestamps) return "[_NOT_]";
  if (id == s.beg) return "[_BEG_]";
  // beg itself was handled above, so numbering starts at 1; with 51864 entries the last id, 51863,
  // gives 1500.
  if (id > s.beg && id < n_vocab_) return "[_TT_" + std::to_string(id - s.beg) + "]";
  return "[_extra_token_" + std::to_string(id) + "]";
}

std::optional<int32_t> Vocabulary::language_token(std::string_view code) const {
  // Without multilingual() only "en" resolves, even though n_languages is still 99 there.
  const int32_t known = multilingual() ? special_.n_languages : 1;
  for (int32_t i = 0; i < known; ++i) {
    if (kLanguages[static_cast<size_t>(i)] == code) return special_.first_language + i;
  }
  return std::nullopt;
}

}  // namespace whisper_engine
