#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/locked.h"

// The settings that the settings API lists and changes, and the live values through which a
// change reaches the running studio without a restart.
namespace voruduv_studio::config {

// Only editable keys can be changed through the API; advanced keys are shown and edited by hand.
enum class KnobTier { kEditable = 0, kAdvanced = 1, kLocked = 2 };
enum class KnobApply { kLive = 0, kRestart = 1 };

std::string_view to_text(KnobTier tier);    // "editable", "advanced", "locked"
std::string_view to_text(KnobApply apply);  // "live", "restart"

struct Knob {
  std::string_view key;
  KnobTier tier;
  KnobApply apply;
};

// Every listed key, in the order of the settings listing.
extern const std::array<Knob, 25> kKnobs;

// Exact, case-sensitive lookups; a key not in the list is locked and applies at restart.
KnobTier knob_tier(std::string_view key);
KnobApply knob_apply(std::string_view key);

struct KnobChange {
  std::string key;
  utils::json::Json value;
};

// Applies the changes to the text of the configuration file and returns the new text, keeping
// every byte but the edited values. The result is accepted only when it still reads and
// validates as a whole Config. Pure: reads and writes no file. Failures, the first in this order:
// "key '{}' is not editable via the settings API", "parsing config TOML: {}",
// "unsupported value type for key '{}'", "key '{}': parent section '{}' not found",
// "resulting config invalid: {}", or the validation message unchanged.
Result<std::string> set_validated(std::string_view current_text,
                                  std::span<const KnobChange> changes);

// The live keys carried in the process. One shared instance is made at boot for the servers and
// the worker; each text has its own lock, so no code ever holds two of them.
struct LiveKnobs {
  explicit LiveKnobs(const Config& config);

  static std::shared_ptr<LiveKnobs> from_config(const Config& config);

  utils::Locked<std::string> llm_endpoint;
  utils::Locked<std::string> llm_model;
  utils::Locked<std::string> llm_api_key;
  utils::Locked<std::string> llm_context_file;
  utils::Locked<std::optional<std::string>> stt_language;
  // Independent flags; nothing else is published through them, so relaxed order is enough.
  std::atomic<bool> llm_enabled;
  std::atomic<bool> llm_auto_action_items;
};

}  // namespace voruduv_studio::config
