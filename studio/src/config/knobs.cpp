/*
 * Decides which settings may be changed through the settings API and applies such changes to the
 * configuration text. A table gives each known key a tier and says whether a change takes effect
 * live or after a restart. set_validated checks the tiers, edits a parsed copy of the text, then
 * puts the result through the same reader and validation as start-up. It takes and returns text
 * without writing a file, so storing the result is left to the caller. LiveKnobs starts from the
 * loaded values of settings that can change while running.
 */
#include "config/knobs.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "utils/toml_edit.h"

namespace voruduv_studio::config {
namespace {

constexpr KnobTier kE = KnobTier::kEditable;
constexpr KnobTier kA = KnobTier::kAdvanced;
constexpr KnobTier kL = KnobTier::kLocked;
constexpr KnobApply kLive = KnobApply::kLive;
constexpr KnobApply kRestart = KnobApply::kRestart;

// The pointer refers into the static table, so it stays valid; null means the key is not listed.
const Knob* find_knob(std::string_view key) {
  auto it = std::find_if(kKnobs.begin(), kKnobs.end(), [&](const Knob& k) { return k.key == key; });
  return it == kKnobs.end() ? nullptr : &*it;
}

std::optional<utils::toml_edit::Value> to_toml(const utils::json::Json& value) {
  using Json = utils::json::Json;
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // The integer stored is signed 64-bit, so 9223372036854775807 stays an integer, while
      // 9223372036854775808 is one too large and becomes a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return value.get<double>();
    // Null, arrays and objects end here, so a null cannot be used to clear a key.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Keys are matched exactly as spelled here. The count is part of the array's type, so adding a row
// means changing it at the declaration too.
const std::array<Knob, 25> kKnobs{{
    {"llm.enabled", kE, kLive},
    {"llm.auto_action_items", kE, kLive},
    {"llm.runtime", kE, kRestart},
    {"llm.endpoint", kE, kLive},
    {"llm.model", kE, kLive},
    {"llm.api_key", kE, kLive},
    {"llm.context_file", kE, kLive},
    {"llm.t2_prompt_file", kA, kRestart},
    {"llm.t3_prompt_file", kA, kRestart},
    {"llm.t4_prompt_file", kA, kRestart},
    {"llm.pass_action_items_prompt_file", kA, kRestart},
    {"llm.smell_test_prompt_file", kA, kRestart},
    {"stt.model", kE, kRestart},
    {"stt.language", kE, kLive},
    {"stt.device", kE, kRestart},
    {"stt.quantization", kE, kRestart},
    {"logging.level", kE, kLive},
    {"logging.journald", kE, kRestart},
    {"mdns.enabled", kE, kLive},
    {"http_port", kA, kRestart},
    {"require_auth", kA, kRestart},
    {"stt.runtime", kA, kRestart},
    {"modes.default", kA, kRestart},
    {"data_root", kL, kRestart},
    {"upload_token_file", kL, kRestart},
}};

std::string_view to_text(KnobTier tier) {
  switch (tier) {
    case KnobTier::kEditable:
      return "editable";
    case KnobTier::kAdvanced:
      return "advanced";
    case KnobTier::kLocked:
      break;
  }
  return "locked";
}

std::string_view to_text(KnobApply apply) {
  return apply == KnobApply::kLive ? "live" : "restart";
}

KnobTier knob_tier(std::string_view key) {
  const Knob* knob = find_knob(key);
  // An unlisted key counts as locked, which makes set_validated refuse it.
  return knob != nullptr ? knob->tier : KnobTier::kLocked;
}

KnobApply knob_apply(std::string_view key) {
  const Knob* knob = find_knob(key);
  // An unlisted key is reported as needing a restart, so no live effect is promised for it.
  return knob != nullptr ? knob->apply : KnobApply::kRestart;
}

Result<std::string> set_validated(std::string_view current_text,
                                  std::span<const KnobChange> changes) {
  // A list holding one key that may not be changed is refused whole, before anything is parsed.
  for (const auto& change : changes) {
    // Advanced keys are refused as well as locked ones: "http_port" fails here just as "data_root"
    // does.
    if (knob_tier(change.key) != KnobTier::kEditable) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("key '{}' is not editable via the settings API", change.key));
    }
  }
  auto document = utils::toml_edit::Document::parse(std::string(current_text));
  if (!document) return wrap(std::move(document), "parsing config TOML");

  for (const auto& change : changes) {
    // Every editable key is "section.name".
    const size_t dot = change.key.find('.');
    const std::string_view key = change.key;
    // "llm.model" splits into "llm" and "model". A key without a dot would give its whole text for
    // both parts, so a top-level key must not be made editable without changing this split.
    const std::string_view section = key.substr(0, dot);
    const std::string_view name = key.substr(dot + 1);
    auto value = to_toml(change.value);
    if (!value) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("unsupported value type for key '{}'", change.key));
    }
    // Changes build up in one document, and a failure returns before its text is taken, so a list
    // is applied whole or not at all.
    auto outcome = document->set(section, name, *value);
    if (!outcome) return wrap(std::move(outcome), fmt::format("editing key '{}'", change.key));
    if (*outcome == utils::toml_edit::Document::Outcome::kNoSuchTable) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("key '{}': parent section '{}' not found", change.key, section));
    }
  }

  // The whole edited text is read again, so an edit can only be accepted as a valid Config.
  std::string text = document->text();
  auto config = read_config(text);
  if (!config) return wrap(std::move(config), "resulting config invalid");
  // This catches values of the right type but the wrong content: stt.device set to "gpu" gets this
  // far and is refused here. With require_auth on, it also checks the token file on disk.
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return text;
}

// Copies seven of the settings marked live; the other two, logging.level and mdns.enabled, are not
// taken from the Config here.
LiveKnobs::LiveKnobs(const Config& config)
    : llm_endpoint(config.llm.endpoint),
      llm_model(config.llm.model),
      llm_api_key(config.llm.api_key),
      llm_context_file(config.llm.context_file),
      stt_language(config.stt.language),
      llm_enabled(config.llm.enabled),
      llm_auto_action_items(config.llm.auto_action_items) {}

std::shared_ptr<LiveKnobs> LiveKnobs::from_config(const Config& config) {
  return std::make_shared<LiveKnobs>(config);
}

}  // namespace voruduv_studio::config
