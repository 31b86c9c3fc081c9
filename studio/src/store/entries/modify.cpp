/*
 * Applies a caller's edit to one JSON state column of an entry as a single read-modify-write. The
 * write scope opens before the read, so the text handed to `change` is still current when the
 * result is stored. Errors come back before the commit is reached.
 */
#include "store/entries/modify.h"

#include <fmt/format.h>

#include <optional>

#include "store/entries/state.h"
#include "utils/time.h"

namespace voruduv_studio::store::entries {

Status modify_json_column(db::Connection& db, std::string_view id, JsonColumn column,
                          const std::function<void(utils::json::Json&)>& change) {
  auto tx = db::WriteScope::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Column names cannot be bound as parameters, so this flag picks between two fixed statements
  // for both the read and the write.
  const bool tiers = column == JsonColumn::kTiers;
  std::string current;
  {
    // The inner scope ends the SELECT statement before the UPDATE runs on the same connection.
    auto read = db.prepare(tiers ? "SELECT tiers_json FROM entries WHERE id = ?"
                                 : "SELECT enrichments_json FROM entries WHERE id = ?");
    if (!read) return std::unexpected(std::move(read.error()));
    read->bind(1, id);
    auto row = read->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", id));
    current = read->text(0);
  }
  auto value = parse_or_empty(current);
  // Both columns hold objects; any other JSON would make the member edits below throw.
  if (!value.is_object()) value = Json::object();
  // Runs with the write scope open, so a slow callback keeps other writers waiting.
  change(value);
  auto written = db.execute(tiers ? "UPDATE entries SET tiers_json = ?, updated_at = ? WHERE id = ?"
                                  : "UPDATE entries SET enrichments_json = ?, updated_at = ? "
                                    "WHERE id = ?",
                            to_column(value), utils::time::now_iso8601(), id);
  if (!written) return std::unexpected(std::move(written.error()));
  return tx->commit();
}

}  // namespace voruduv_studio::store::entries
