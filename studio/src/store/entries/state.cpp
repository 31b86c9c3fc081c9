/*
 * Builds and reads the JSON objects stored in an entry's state columns. The builders assign keys
 * one by one, and since the dump keeps insertion order, the order of those assignments is the
 * order in the stored text. The readers go through two null-returning lookups, so a missing tier,
 * a missing key or a value of the wrong type ends in a default instead of an exception. Nothing
 * here touches the database; callers parse column text, edit or read it, and dump it again.
 */
#include "store/entries/state.h"

#include "fsroot.h"

namespace voruduv_studio::store::entries {
namespace {

// Returns a pointer into `object`, valid only while that object lives and is not changed. A
// non-object gives null, which lets lookups be chained over malformed JSON.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json* tier_key(const Json& tiers, std::string_view tier, std::string_view key) {
  const Json* found = member(tiers, tier);
  return found ? member(*found, key) : nullptr;
}

// Writes an absent value as JSON null, so the key stays in the object and its position is fixed
// whether or not a value exists.
Json optional_value(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

// Accepts only JSON integers: 1200 is returned, while 1200.0, "1200" and null all read as absent.
// The tier is fixed to the transcript, the one that holds the speech bounds.
std::optional<int64_t> integer_key(const Json& tiers, std::string_view key) {
  const Json* found = tier_key(tiers, kT1Transcript, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

}  // namespace

Json initial_tiers(AudioHeld audio) {
  Json tiers = Json::object();
  tiers[kT0Audio] = {{"present", audio == AudioHeld::kYes}};
  // The array order sets the key order in the column, with t0_audio already placed first.
  for (auto tier : {kT1Transcript, kT2Punctuated, kT3Structured, kT4Tagged}) {
    tiers[tier] = {{"present", false}};
  }
  return tiers;
}

Json t1_member(const Transcript& transcript) {
  Json out = Json::object();
  out["present"] = true;
  out["path"] = fsroot::file_name(fsroot::TierFile::kT1Text);
  out["junk_candidate"] = transcript.junk_candidate;
  out["junk_reason"] = optional_value(transcript.junk_reason);
  out["speech_start_ms"] = optional_value(transcript.speech_start_ms);
  out["speech_end_ms"] = optional_value(transcript.speech_end_ms);
  return out;
}

Json text_tier_member(std::string_view path, std::string_view produced_at) {
  Json out = Json::object();
  out["present"] = true;
  out["path"] = path;
  out["produced_at"] = produced_at;
  return out;
}

// `accepted_at` starts as null because the tagging result is only a suggestion at this point.
// `confidence` is copied as JSON, so its number is kept in the form it was given.
Json t4_member(std::string_view suggested_destination, const Json& confidence,
               std::string_view produced_at) {
  Json out = Json::object();
  out["present"] = true;
  out["path"] = fsroot::file_name(fsroot::TierFile::kT4);
  out["suggested_destination"] = suggested_destination;
  out["confidence"] = confidence;
  out["accepted_at"] = nullptr;
  out["produced_at"] = produced_at;
  return out;
}

Json approval(std::string_view state, std::string_view at, std::string_view source_event) {
  Json out = Json::object();
  out["state"] = state;
  out["at"] = at;
  out["source_event"] = source_event;
  return out;
}

Json smell_test_layer(std::string_view category, std::optional<double> confidence,
                      std::optional<std::string> rationale) {
  Json out = Json::object();
  out["verdict"] = "failure_mode";
  out["category"] = category;
  out["confidence"] = optional_value(confidence);
  out["rationale"] = optional_value(rationale);
  return out;
}

// Each new item starts as "proposed" with a null `source_event`, so both keys exist before a
// verdict is recorded.
Json action_item(std::string_view id, std::string_view text, std::string_view source,
                 std::optional<std::string> source_excerpt) {
  Json out = Json::object();
  out["id"] = id;
  out["text"] = text;
  out["source"] = source;
  out["source_excerpt"] = optional_value(source_excerpt);
  out["state"] = "proposed";
  out["source_event"] = nullptr;
  return out;
}

// Takes `items` by value and moves it in; a caller that is done with its list can move it too and
// avoid a copy.
Json action_items_layer(std::string_view produced_at, std::string_view model, Json items) {
  Json out = Json::object();
  out["present"] = true;
  out["path"] = fsroot::file_name(fsroot::TierFile::kActionItems);
  out["produced_at"] = produced_at;
  out["model"] = model;
  out["items"] = std::move(items);
  return out;
}

// Only a parse failure gives the empty object. Valid JSON of another type, such as `[]` or `3`,
// passes through unchanged, so callers that edit members must still check `is_object`.
Json parse_or_empty(std::string_view text) {
  auto parsed = utils::json::parse(text);
  return parsed ? std::move(*parsed) : Json::object();
}

// Null lets a caller tell unparsable text from a stored empty object, which `parse_or_empty` would
// merge.
Json parse_or_null(std::string_view text) {
  auto parsed = utils::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::string to_column(const Json& value) { return utils::json::dump(value); }

// Only an explicit boolean false means the audio is gone. `{}` and `{"t0_audio":{"present":"no"}}`
// both give true; `{"t0_audio":{"present":false}}` gives false.
bool audio_present(const Json& tiers) {
  const Json* present = tier_key(tiers, kT0Audio, "present");
  return present == nullptr || !present->is_boolean() || present->get<bool>();
}

// The opposite default to `audio_present`: only an explicit boolean true counts, so a damaged tier
// reads as not yet produced.
bool tier_present(const Json& tiers, std::string_view tier) {
  const Json* present = tier_key(tiers, tier, "present");
  return present != nullptr && present->is_boolean() && present->get<bool>();
}

bool junk_candidate(const Json& tiers) {
  const Json* junk = tier_key(tiers, kT1Transcript, "junk_candidate");
  return junk != nullptr && junk->is_boolean() && junk->get<bool>();
}

std::optional<std::string> junk_reason(const Json& tiers) {
  const Json* reason = tier_key(tiers, kT1Transcript, "junk_reason");
  if (reason == nullptr || !reason->is_string()) return std::nullopt;
  return reason->get<std::string>();
}

std::optional<int64_t> speech_start_ms(const Json& tiers) {
  return integer_key(tiers, "speech_start_ms");
}

std::optional<int64_t> speech_end_ms(const Json& tiers) {
  return integer_key(tiers, "speech_end_ms");
}

// Steps down three levels, tier, `approval`, `state`, and gives nothing if one of them is missing
// or `state` is not a string.
std::optional<std::string> approval_state(const Json& tiers, std::string_view tier) {
  const Json* found = tier_key(tiers, tier, "approval");
  const Json* state = found ? member(*found, "state") : nullptr;
  if (state == nullptr || !state->is_string()) return std::nullopt;
  return state->get<std::string>();
}

}  // namespace voruduv_studio::store::entries
