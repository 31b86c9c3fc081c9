/*
 * Builds the JSON summary of an entry from its database row and the first bytes of its text files.
 * JSON columns are parsed leniently and read through `member`, which turns a missing step into
 * null, so lookups can be chained without a check at each level. entry_to_json_summary first
 * derives a few flags from the row and its tiers; the preview, the status and the tier objects
 * then rest on those flags. A row with an error is not reported as junk or processing and gets no
 * preview.
 */
#include "handlers/entries/projection.h"

#include <cmath>

#include "callsign/callsign.h"
#include "store/entries/state.h"
#include "utils/files.h"
#include "utils/markdown.h"
#include "utils/text.h"
#include "utils/time.h"

namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;

// Enough for the longest preview: 500 characters of at most four UTF-8 bytes each make 2000 bytes.
constexpr size_t kPreviewReadBytes = 2048;
constexpr size_t kPreviewChars = 200;
constexpr size_t kPreviewHtmlChars = 500;

// Indexing that yields null for a missing key or a value that is not an object.
const Json& member(const Json& value, std::string_view key) {
  // Static, because callers get a reference that must outlive this call. Any other result points
  // into `value` and is good only while that object lives unchanged.
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

// The first bytes of a body file as text, or none when they cannot give a preview. A character
// cut by the read limit is dropped, not held against the file.
std::optional<std::string> preview_text(const fs::path& dir, fsroot::TierFile file) {
  // Reads 2051 bytes. A UTF-8 character has at most four, so one that starts on byte 2048 is in
  // the buffer whole when the text is cut back to the limit.
  auto bytes = utils::files::read_file_prefix(dir / fsroot::file_name(file), kPreviewReadBytes + 3);
  if (!bytes) return std::nullopt;
  std::string_view text = utils::text::utf8_prefix(*bytes, kPreviewReadBytes);
  // A file of blanks gives none as well, which lets the caller go on to the next file instead of
  // showing an empty preview.
  if (!utils::files::is_valid_utf8(text) || utils::text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

TiersPresent tiers_present(const Json& tiers) {
  using store::entries::tier_present;
  // The values fill TiersPresent by position, so their order must follow the fields t0 to t3.
  return {tier_present(tiers, "t0_audio"), tier_present(tiers, "t1_transcript"),
          tier_present(tiers, "t2_punctuated"), tier_present(tiers, "t3_structured")};
}

// Looser than the t0 flag of tiers_present: a tiers column that is null counts as present here,
// but leaves that flag false.
bool t0_present(const Json& tiers) { return store::entries::audio_present(tiers); }

Json tier_approval(const Json& tiers, std::string_view tier) {
  return member(member(tiers, tier), "approval");
}

Json junk_reason(const Json& tiers) { return member(member(tiers, "t1_transcript"), "junk_reason"); }

std::pair<Json, Json> speech_boundaries(const Json& tiers) {
  const Json& t1 = member(tiers, "t1_transcript");
  return {member(t1, "speech_start_ms"), member(t1, "speech_end_ms")};
}

// The order of the tests decides: an error hides an accepted tag, and an accepted tag is not
// looked into for a dismissal.
std::string_view entry_compass_state(const db::models::Entry& row) {
  if (row.error) return "corrupt";
  if (row.tag_accepted_at) return "tagged";
  if (!row.tag_json) return "untagged";
  // Tag text that does not parse still ends as "suggested"; only a tag_state of "dismissed" takes
  // the entry back to "untagged".
  auto tag = utils::json::parse(*row.tag_json);
  if (tag) {
    const Json& state = member(*tag, "tag_state");
    if (state.is_string() && state.get<std::string>() == "dismissed") return "untagged";
  }
  return "suggested";
}

Json parse_column(const std::optional<std::string>& text) {
  return text ? store::entries::parse_or_null(*text) : Json();
}

Json device_callsign(const std::optional<std::string>& device_id, std::string_view studio_id) {
  if (!device_id) return Json();
  // The device id plays no part in this callsign, so "desktop-a" and "desktop-b" of one studio get
  // the same one.
  if (device_id->starts_with("desktop-")) return callsign::derive(1, studio_id);
  return callsign::derive(2, *device_id);
}

// JSON has no notation for NaN or infinity, so they are turned into null here.
Json duration_json(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return Json();
  return *seconds;
}

std::string markdown_path(const db::models::Entry& row) {
  auto stardate = utils::time::parse_rfc3339(row.stardate);
  if (!stardate) return "entries/" + row.id + ".md";
  // The empty root keeps the path relative to the data root, and generic_string writes forward
  // slashes on every platform.
  return (fsroot::day_dir(stardate->utc, fs::path()) / (row.id + ".md")).generic_string();
}

Json tag_object(const db::models::EntryTag& tag) {
  Json out = Json::object();
  out["value"] = tag.tag_value;
  out["state"] = tag.state;
  out["source"] = tag.source;
  return out;
}

std::optional<fs::path> entry_dir_of(const db::models::Entry& row, const fs::path& data_root) {
  auto key = fsroot::EntryKey::parse(row.id, row.stardate);
  if (!key) return std::nullopt;
  return fsroot::entry_dir(*key, data_root);
}

Json entry_to_json_summary(const db::models::Entry& row, const fs::path& data_root, Json tags,
                           std::string_view studio_id) {
  Json tiers = parse_column(row.tiers_json);
  TiersPresent has = tiers_present(tiers);
  bool corrupt = row.error.has_value();
  bool junk = !corrupt && store::entries::junk_candidate(tiers);
  bool remote = row.audio_path == "remote";
  // An entry without a transcript counts as processing only when it has no error and its audio is
  // not remote; the progress fields below depend on this flag too.
  bool processing = !corrupt && !has.t1 && !remote;
  Json enrichments = parse_column(row.enrichments_json);

  // The best present body: T3, then T2, then T1; a pinned hand file is tried before its tier's.
  std::optional<std::string> preview;
  if (!corrupt) {
    if (auto dir = entry_dir_of(row, data_root)) {
      // Must keep the order and length of kTextTiers, since one index reads both.
      const bool tier_present[] = {has.t1, has.t2, has.t3};
      // Counts down from the highest tier and stops at the first preview. The test comes before
      // the decrement, so with three tiers the unsigned index runs 2, 1, 0 and does not wrap
      // inside the body.
      for (size_t i = kTextTiers.size(); i-- > 0 && !preview;) {
        const TextTier& tier = kTextTiers[i];
        if (!tier_present[i]) continue;
        // A hand file that is unreadable, blank or not valid UTF-8 leaves the preview empty, so
        // the tier's own file is tried next and then the tier below.
        if (row.body_tier_pin == tier.pin) preview = preview_text(*dir, tier.hand);
        if (!preview) preview = preview_text(*dir, tier.file);
      }
    }
  }

  // The first match wins, so a remote entry is "remote" even when it is also junk. With an error
  // both later flags are false, so such a row falls to "complete" unless remote, and is_corrupt
  // tells it apart.
  std::string_view processing_status = remote       ? "remote"
                                       : processing ? "processing"
                                       : junk       ? "t1_done"
                                                    : "complete";
  auto [speech_start, speech_end] = speech_boundaries(tiers);
  // Refers into `tiers` or to the shared null, so `tiers` must stay unchanged until it has been
  // read.
  const Json& reclaim = member(member(tiers, "t0_audio"), "reclaim_authorized");

  Json t0 = Json::object();
  t0["present"] = has.t0;
  t0["released"] = !has.t0;
  // The type is tested first because get<bool> throws on a value that is not a boolean.
  t0["reclaim_authorized"] = reclaim.is_boolean() && reclaim.get<bool>();
  Json t1 = Json::object();
  t1["present"] = has.t1;
  t1["approval"] = tier_approval(tiers, "t1_transcript");
  t1["junk_candidate"] = junk;
  // While transcribing, how far it has come, or what it waits for before it can start.
  if (const Json& progress = member(member(tiers, "t1_transcript"), "progress");
      processing && progress.is_object()) {
    t1["progress"] = progress;
  }
  if (const Json& waiting = member(member(tiers, "t1_transcript"), "waiting_for");
      processing && waiting.is_string()) {
    t1["waiting_for"] = waiting;
  }
  Json tiers_out = Json::object();
  tiers_out["t0_audio"] = std::move(t0);
  tiers_out["t1_transcript"] = std::move(t1);
  tiers_out["t2_punctuated"] = has.t2;
  tiers_out["t3_structured"] = has.t3;

  bool active_items = false;
  // Points into `enrichments`, which is why that object is moved into the answer only at the end.
  const Json& items = member(member(enrichments, "action_items"), "items");
  if (items.is_array()) {
    for (const Json& item : items) {
      const Json& state = member(item, "state");
      if (state.is_string() && state.get<std::string>() == "accepted") active_items = true;
    }
  }

  Json out = Json::object();
  out["uuid"] = row.id;
  out["stardate"] = row.stardate;
  out["mode"] = row.mode;
  out["device_callsign"] = device_callsign(row.device_id, studio_id);
  out["duration_s"] = duration_json(row.duration_s);
  out["compass_state"] = entry_compass_state(row);
  out["is_corrupt"] = corrupt;
  out["is_processing"] = processing;
  out["is_remote"] = remote;
  out["is_junk"] = junk;
  out["junk_reason"] = junk ? junk_reason(tiers) : Json();
  out["diagnostic"] = row.error.value_or("");
  out["markdown_path"] = markdown_path(row);
  out["processing_status"] = processing_status;
  out["tiers"] = std::move(tiers_out);
  out["speech_start_ms"] = std::move(speech_start);
  out["speech_end_ms"] = std::move(speech_end);
  if (preview) {
    out["body_preview"] = utils::text::utf8_char_prefix(*preview, kPreviewChars);
    out["body_preview_html"] =
        utils::markdown::render_markdown(utils::text::utf8_char_prefix(*preview, kPreviewHtmlChars));
  } else {
    // The placeholder also appears while an entry is still being transcribed; corrupt and remote
    // rows get an empty text instead.
    out["body_preview"] = corrupt || remote ? "" : "(no content)";
    out["body_preview_html"] = nullptr;
  }
  out["body_tier_pin"] = row.body_tier_pin ? Json(*row.body_tier_pin) : Json();
  out["tag"] = parse_column(row.tag_json);
  out["tags"] = tags.is_array() ? std::move(tags) : Json::array();
  out["star"] = row.is_starred.value_or(false);
  out["watch_state"] = row.watch_state ? Json(*row.watch_state) : Json();
  out["has_active_action_items"] = active_items;
  out["enrichments"] = std::move(enrichments);
  return out;
}

}  // namespace voruduv_studio::handlers::entries
