/*
 * Turns a kind byte and an identifier into a two-word name by hashing them and using the digest to
 * index two word lists. The lists are parsed from the embedded JSON on first use, checked, and
 * then shared read-only by later calls. Any failed check ends the process, so derive has no error
 * to return.
 */
#include "callsign/callsign.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include "callsign/words.h"
#include "utils/json.h"
#include "utils/sha256.h"

namespace voruduv_studio::callsign {
namespace {

struct WordLists {
  std::vector<std::string> adjectives;
  std::vector<std::string> nouns;
};

// The document is compiled in, so a bad one is a build mistake: stop at once with the check that
// failed rather than hand out callsigns that differ from the phones'.
[[noreturn]] void refuse_document(const char* check) {
  spdlog::critical("callsign word lists refused {}", check);
  std::fprintf(stderr, "%s\n", check);
  std::abort();
}

// The two message arguments are the phrases refuse_document prints, so each list reports under its
// own name.
std::vector<std::string> load_list(const utils::json::Json& document, const char* key,
                                   const char* not_array, const char* not_strings) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) refuse_document(not_array);
  std::vector<std::string> words;
  words.reserve(it->size());
  for (const auto& word : *it) {
    if (!word.is_string()) refuse_document(not_strings);
    words.push_back(word.get<std::string>());
  }
  return words;
}

WordLists load() {
  auto document = utils::json::parse(wordlists_document());
  if (!document || !document->is_object()) refuse_document("callsign-wordlists.json is valid JSON");
  WordLists lists;
  lists.adjectives = load_list(*document, "ADJECTIVES", "ADJECTIVES is a JSON array",
                               "ADJECTIVES entries are strings");
  lists.nouns = load_list(*document, "NOUNS", "NOUNS is a JSON array", "NOUNS entries are strings");
  // A minimum rather than an exact count; it also keeps the modulus in derive from being zero.
  if (lists.adjectives.size() < 128) refuse_document("ADJECTIVES list must have ≥128 entries");
  if (lists.nouns.size() < 128) refuse_document("NOUNS list must have ≥128 entries");
  return lists;
}

const WordLists& word_lists() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one load.
  static const WordLists lists = load();
  return lists;
}

// Built by shifts, so the result does not depend on the host's byte order.
uint32_t big_endian_u32(const utils::Sha256Digest& digest, size_t offset) {
  return (uint32_t{digest[offset]} << 24) | (uint32_t{digest[offset + 1]} << 16) |
         (uint32_t{digest[offset + 2]} << 8) | uint32_t{digest[offset + 3]};
}

}  // namespace

std::string derive(uint8_t kind, std::string_view bytes) {
  const WordLists& lists = word_lists();
  utils::Sha256 hasher;
  // The kind goes in first; swapping the updates would change the names.
  hasher.update(std::span(&kind, 1));
  hasher.update(bytes);
  const utils::Sha256Digest digest = hasher.finish();
  // With 128 adjectives a first word of 387 gives 387 % 128 = 3, "crimson"; a second word of 261
  // picks noun 5, "atlas".
  const std::string& adjective =
      lists.adjectives[big_endian_u32(digest, 0) % lists.adjectives.size()];
  const std::string& noun = lists.nouns[big_endian_u32(digest, 4) % lists.nouns.size()];
  return adjective + "-" + noun;
}

}  // namespace voruduv_studio::callsign
