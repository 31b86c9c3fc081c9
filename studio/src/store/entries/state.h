#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

// The shapes of the two JSON state columns of an entry, `tiers_json` and `enrichments_json`:
// their keys, the builders that write members in their fixed key order, and the readers.
// Everything that writes a member or a layer goes through here, so the order lives in one place.
namespace voruduv_studio::store::entries {

using utils::json::Json;

// Tier members of `tiers_json`, in their order.
inline constexpr std::string_view kT0Audio = "t0_audio";
inline constexpr std::string_view kT1Transcript = "t1_transcript";
inline constexpr std::string_view kT2Punctuated = "t2_punctuated";
inline constexpr std::string_view kT3Structured = "t3_structured";
inline constexpr std::string_view kT4Tagged = "t4_tagged";

// Enrichment layers of `enrichments_json`.
inline constexpr std::string_view kSmellTest = "smell_test";
inline constexpr std::string_view kActionItems = "action_items";

// Whether a new entry holds its audio: an upload does, a stub learned from a peer does not.
enum class AudioHeld { kYes, kNo };

// The five members, t0_audio {present} and the others {present: false}.
Json initial_tiers(AudioHeld audio);

// `t1_transcript` as the transcription writes it.
struct Transcript {
  bool junk_candidate = false;
  std::optional<std::string> junk_reason = std::nullopt;
  std::optional<int64_t> speech_start_ms = std::nullopt;
  std::optional<int64_t> speech_end_ms = std::nullopt;
};
Json t1_member(const Transcript& transcript);

// `t2_punctuated` or `t3_structured`: present, path ("t2.md" / "t3.md"), produced_at.
Json text_tier_member(std::string_view path, std::string_view produced_at);

// `t4_tagged` as the tagging pass writes it; `confidence` is the model's number.
Json t4_member(std::string_view suggested_destination, const Json& confidence,
               std::string_view produced_at);

// An `approval` object.
Json approval(std::string_view state, std::string_view at, std::string_view source_event);

// The `smell_test` layer of a failure verdict.
Json smell_test_layer(std::string_view category, std::optional<double> confidence,
                      std::optional<std::string> rationale);

// One proposed action item, and the `action_items` layer holding a list of them.
Json action_item(std::string_view id, std::string_view text, std::string_view source,
                 std::optional<std::string> source_excerpt);
Json action_items_layer(std::string_view produced_at, std::string_view model, Json items);

// Column text as JSON: text that does not parse reads as an empty object (or as null).
Json parse_or_empty(std::string_view text);
Json parse_or_null(std::string_view text);
// Compact text, keys in insertion order.
std::string to_column(const Json& value);

// Readers over a parsed `tiers_json`. A missing member or key reads as the default shown.
bool audio_present(const Json& tiers);                      // missing `present`: true
bool tier_present(const Json& tiers, std::string_view tier);  // missing: false
bool junk_candidate(const Json& tiers);                     // missing: false
std::optional<std::string> junk_reason(const Json& tiers);
std::optional<int64_t> speech_start_ms(const Json& tiers);
std::optional<int64_t> speech_end_ms(const Json& tiers);
// The `approval.state` of a tier, when it is a string.
std::optional<std::string> approval_state(const Json& tiers, std::string_view tier);

}  // namespace voruduv_studio::store::entries
