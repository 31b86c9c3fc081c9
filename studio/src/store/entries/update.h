#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/connection.h"
#include "utils/error.h"

// The write side of the entry store. The single-column updates set the column and `updated_at`
// by id; an id that no row has changes nothing and is no error. The read-modify-write operations
// re-read the row inside one BEGIN IMMEDIATE transaction (or the caller's open transaction), so
// two writers of the same JSON column never lose each other's change.
namespace voruduv_studio::store::entries {

using db::Connection;

Status update_tiers(Connection& db, std::string_view id, std::string_view tiers_json);
Status update_enrichments(Connection& db, std::string_view id,
                          std::optional<std::string_view> enrichments_json);
Status update_tag_json(Connection& db, std::string_view id, std::optional<std::string_view> tag_json);
Status update_audio_path(Connection& db, std::string_view id, std::string_view audio_path);
Status set_body_tier_pin(Connection& db, std::string_view id,
                         std::optional<std::string_view> pin);
Status set_watch_state(Connection& db, std::string_view id, std::optional<std::string_view> state);
Status set_star(Connection& db, std::string_view id, std::optional<bool> starred);
Status set_error(Connection& db, std::string_view id, std::optional<std::string_view> error);

// Writes the strike tombstone; a repeated strike keeps the first row and its time.
Status record_struck(Connection& db, std::string_view id);

// Removes the row and returns its (stardate, audio path), or absent when there was no row.
Result<std::optional<std::pair<std::string, std::string>>> delete_entry(Connection& db,
                                                                        std::string_view id);

// Read-modify-write of `tiers_json`; fail with "entry {id} not found" when no row has the id,
// and with the transformer's message (nothing written) when it refuses.
Status set_t0_released(Connection& db, std::string_view id, std::string_view source_event);
Status set_reclaim_authorized(Connection& db, std::string_view id, std::string_view source_event);
// `at` stamps the approval (the time of its ledger line, so a merge gives the same); none: now.
Status set_tier_approval(Connection& db, std::string_view id, std::string_view tier,
                         std::string_view state, std::string_view source_event,
                         std::optional<std::string_view> at = std::nullopt);
Status clear_junk_candidate(Connection& db, std::string_view id);
// Read-modify-write of `enrichments_json` (NULL reads as "{}").
Status set_enrichment_item_state(Connection& db, std::string_view id, std::string_view kind,
                                 std::string_view item_id, std::string_view state,
                                 std::string_view source_event);

// The watch gestures: append the owner's ledger event to the entry's directory, stamped after
// the latest event it holds, then set the column. A failed append leaves the column as it was.
// The caller holds the ledger's merge lock, so the column stays what a merge would give.
Status record_stood_down(Connection& db, std::string_view id,
                         const std::filesystem::path& entry_dir, std::string_view device_id);
Status record_called_to_watch(Connection& db, std::string_view id,
                              const std::filesystem::path& entry_dir, std::string_view device_id);

// Pure transformers of the column text. Text that is not JSON reads as an empty object; new keys
// go to the end of their object and existing ones keep their places.
std::string apply_clear_junk(std::string_view tiers_json);
Result<std::string> apply_t0_released(std::string_view tiers_json, std::string_view source_event);
Result<std::string> apply_reclaim_authorized(std::string_view tiers_json,
                                             std::string_view source_event);
// State "none" removes the approval.
Result<std::string> apply_tier_approval(std::string_view tiers_json, std::string_view tier,
                                        std::string_view state, std::string_view source_event,
                                        std::optional<std::string_view> at = std::nullopt);
Result<std::string> apply_enrichment_state(std::string_view enrichments_json,
                                           std::string_view kind, std::string_view item_id,
                                           std::string_view state, std::string_view source_event);

}  // namespace voruduv_studio::store::entries
