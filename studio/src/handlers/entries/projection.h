#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models.h"
#include "fsroot.h"
#include "utils/json.h"

// The JSON views of an entry row: the summary the list shows and the helpers the detail shares.
// Nothing here fails: an unreadable column or file becomes its default.
namespace voruduv_studio::handlers::entries {

using utils::json::Json;

using fsroot::kTextTiers;
using fsroot::TextTier;

struct TiersPresent {
  bool t0 = false;
  bool t1 = false;
  bool t2 = false;
  bool t3 = false;
};

// Each tier's `present` is the boolean true.
TiersPresent tiers_present(const Json& tiers);
// tiers.t0_audio.present when it is a boolean; anything else counts as present.
bool t0_present(const Json& tiers);
// tiers.<tier>.approval, or null.
Json tier_approval(const Json& tiers, std::string_view tier);
Json junk_reason(const Json& tiers);
std::pair<Json, Json> speech_boundaries(const Json& tiers);
// "corrupt", "tagged", "untagged" or "suggested".
std::string_view entry_compass_state(const db::models::Entry& row);

// A JSON column parsed; NULL or text that does not parse is null.
Json parse_column(const std::optional<std::string>& text);
// Null without a device; the studio's own callsign for "desktop-" devices; else the device's.
Json device_callsign(const std::optional<std::string>& device_id, std::string_view studio_id);
// A real number, or null when absent or not finite.
Json duration_json(std::optional<double> seconds);
// The entry markdown file relative to the data root: beside the entry directory when the
// stardate parses, else "entries/<id>.md".
std::string markdown_path(const db::models::Entry& row);
// {"value", "state", "source"}
Json tag_object(const db::models::EntryTag& tag);

// The entry's directory when its id and stardate both parse.
std::optional<std::filesystem::path> entry_dir_of(const db::models::Entry& row,
                                                  const std::filesystem::path& data_root);

// The 26-key summary object of one row; `tags` is the array of its tag objects.
Json entry_to_json_summary(const db::models::Entry& row, const std::filesystem::path& data_root,
                           Json tags, std::string_view studio_id);

}  // namespace voruduv_studio::handlers::entries
