/*
 * Moves entries rows between SQLite and the structs, by position in both directions. read_entry
 * needs a statement already stepped onto a row selected with kEntryColumns, so a change to that
 * list must be matched by the numbers here. Neither function opens a transaction; failures go back
 * to the caller.
 */
#include "db/models.h"

namespace voruduv_studio::db::models {

Result<Entry> read_entry(const Statement& row) {
  Entry entry;
  // Required text columns, by their position in kEntryColumns.
  struct Required {
    int column;
    // Points into the local entry, so the loop fills its fields directly.
    std::string* field;
  };
  const Required required[] = {{0, &entry.id},          {1, &entry.stardate},
                               {3, &entry.mode},        {6, &entry.client_uuid},
                               {7, &entry.audio_path},  {9, &entry.tiers_json},
                               {10, &entry.upload_status}, {20, &entry.created_at},
                               {21, &entry.updated_at}};
  for (const auto& [column, field] : required) {
    auto value = row.required_text(column);
    if (!value) return wrap(std::move(value), "loading entry row");
    *field = std::move(*value);
  }
  // int64() would turn NULL into 0, so NULL is caught first; required_text() is called only for
  // its error naming the column.
  if (row.is_null(8)) return wrap(row.required_text(8), "loading entry row");
  entry.duration_s = row.optional_real(2);
  entry.capture_surface = row.optional_text(4);
  entry.device_id = row.optional_text(5);
  entry.schema_version = static_cast<int32_t>(row.int64(8));
  entry.upload_result_json = row.optional_text(11);
  entry.tag_json = row.optional_text(12);
  entry.tag_accepted_at = row.optional_text(13);
  entry.enrichments_json = row.optional_text(14);
  entry.body_tier_pin = row.optional_text(15);
  entry.flag = row.optional_text(16);
  // NULL leaves the field absent, distinct from a stored 0, which reads as false.
  if (auto starred = row.optional_int64(17)) entry.is_starred = *starred != 0;
  entry.watch_state = row.optional_text(18);
  entry.error = row.optional_text(19);
  return entry;
}

Status insert_entry(Connection& connection, const NewEntry& entry) {
  // Arguments follow the column list one for one; an empty optional is bound as NULL.
  auto inserted = connection.execute(
      "INSERT INTO entries (id, stardate, duration_s, mode, capture_surface, device_id, "
      "client_uuid, audio_path, schema_version, tiers_json, upload_status, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      entry.id, entry.stardate, entry.duration_s, entry.mode, entry.capture_surface,
      entry.device_id, entry.client_uuid, entry.audio_path, entry.schema_version,
      entry.tiers_json, entry.upload_status, entry.created_at, entry.updated_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace voruduv_studio::db::models
