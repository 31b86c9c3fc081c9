#pragma once

#include <array>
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

// The three text tiers, with the machine file, the pin value of a hand-corrected body and its
// file, in T1, T2, T3 order.
struct TextTier {
  std::string_view key;
  fsroot::TierFile file;
  std::string_view pin;
  fsroot::TierFile hand;
};
inline constexpr std::array<TextTier, 3> kTextTiers = {{
    {"t1_transcript", fsroot::TierFile::kT1Text, "t1_pellan", fsroot::TierFile::kT1Pellan},
    {"t2_punctuated", fsroot::TierFile::kT2, "t2_pellan", fsroot::TierFile::kT2Pellan},
    {"t3_structured", fsroot::TierFile::kT3, "t3_pellan", fsroot::TierFile::kT3Pellan},
}};
// The text tier of that key, or none.
const TextTier* text_tier(std::string_view key);

struct TiersPresent {
  bool t0 = false;
  bool t1 = false;
  bool t2 = false;
  bool t3 = false;
};

// tiers.<tier>.present is the boolean true.
bool present(const Json& tiers, std::string_view tier);
TiersPresent tiers_present(const Json& tiers);
// tiers.t0_audio.present when it is a boolean; anything else counts as present.
bool t0_present(const Json& tiers);
// tiers.<tier>.approval, or null.
Json tier_approval(const Json& tiers, std::string_view tier);
// tiers.t1_transcript.junk_candidate is the boolean true.
bool junk_flag(const Json& tiers);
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
// A whole text file in the entry's directory, or none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& dir, fsroot::TierFile file);

// The 26-key summary object of one row; `tags` is the array of its tag objects.
Json entry_to_json_summary(const db::models::Entry& row, const std::filesystem::path& data_root,
                           Json tags, std::string_view studio_id);

}  // namespace voruduv_studio::handlers::entries
