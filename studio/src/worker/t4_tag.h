#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

// The tagging pass's reply and its written forms: "t4.json" (also the row's `tag_json`) and the
// "t4_tagged" member of `tiers_json`.
namespace voruduv_studio::worker::clean_t4 {

struct T4Alternative {
  std::string destination;
  float confidence = 0;
};

struct T4Tag {
  std::string suggested_destination;
  float confidence = 0;
  std::vector<T4Alternative> alternatives;
  std::optional<std::string> reasoning;
  bool vocabulary_new = false;  // always set by the pass, whatever the model said
};

// Reads a model reply: exactly one JSON object with white space around it at most, no member
// given twice, "suggested_destination", "confidence" and "alternatives" required, "reasoning"
// a string or null or absent, "vocabulary_new" a boolean or absent; other members are ignored.
// Fails with "parsing T4 tagging JSON: <the reply>" around the reader's error.
Result<T4Tag> parse_reply(std::string_view reply);

// Compact JSON with the members in declared order; each confidence as the shortest decimal
// that reads back as the same 32-bit float (0.8), null when not finite.
std::string to_json_text(const T4Tag& tag);

// The "t4_tagged" member: the confidence widened to 64 bits (0.8 becomes 0.800000011920929).
utils::json::Json tier_member(const T4Tag& tag, std::string_view produced_at);

}  // namespace voruduv_studio::worker::clean_t4
