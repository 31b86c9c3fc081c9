/*
 * Keeps activity events in a database table and reads them back in pages. Appending inserts a row
 * and then trims old rows by id; reading walks the ids downward, and the lowest id of one page
 * serves as the cursor for the next. A separate step turns a row into the JSON the feed sends,
 * with the receiving device supplied by the caller.
 */
#include "store/activity_log.h"

#include <algorithm>
#include <utility>

namespace voruduv_studio::store::activity_log {

Status append(db::Connection& connection, std::string_view kind, int64_t at,
              const std::optional<std::string>& uuid, const std::optional<std::string>& detail,
              const std::optional<std::string>& source_device_id,
              const std::optional<std::string>& source_node_kind) {
  auto inserted = connection.execute(
      "INSERT INTO activity_log (at, kind, uuid, detail, source_device_id, source_node_kind) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      at, kind, uuid, detail, source_device_id, source_node_kind);
  if (!inserted) return wrap(std::move(inserted), "inserting activity_log row");

  auto newest = connection.prepare("SELECT MAX(id) FROM activity_log");
  if (!newest) return wrap(std::move(newest), "pruning activity_log");
  auto stepped = newest->step();
  if (!stepped) return wrap(std::move(stepped), "pruning activity_log");
  // MAX(id) is null on an empty table, hence the optional.
  const std::optional<int64_t> max_id = *stepped ? newest->optional_int64(0) : std::nullopt;
  if (!max_id || *max_id <= kActivityLogCap) return {};

  // With a newest id of 10250, ids up to 250 go and 251 to 10250 stay. The rule counts ids and not
  // rows, so gaps in the ids leave fewer than the cap.
  auto pruned =
      connection.execute("DELETE FROM activity_log WHERE id <= ?1", *max_id - kActivityLogCap);
  if (!pruned) return wrap(std::move(pruned), "pruning activity_log");
  return {};
}

Result<std::vector<ActivityRow>> read_page(db::Connection& connection,
                                           std::optional<int32_t> before, int64_t limit) {
  // A limit of 0 or below reads one row, and 9999 reads 500.
  const int64_t clamped = std::clamp<int64_t>(limit, 1, kMaxPageSize);
  // The limit is ?2 with a cursor and ?1 without, so the binding below must take the same branch
  // as the query.
  auto stmt = before ? connection.prepare(
                           "SELECT id, at, kind, uuid, detail, source_device_id, source_node_kind "
                           "FROM activity_log WHERE id < ?1 ORDER BY id DESC LIMIT ?2")
                     : connection.prepare(
                           "SELECT id, at, kind, uuid, detail, source_device_id, source_node_kind "
                           "FROM activity_log ORDER BY id DESC LIMIT ?1");
  if (!stmt) return wrap(std::move(stmt), "reading activity_log page");
  if (before) {
    stmt->bind_all(int64_t{*before}, clamped);
  } else {
    stmt->bind_all(clamped);
  }
  std::vector<ActivityRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return wrap(std::move(more), "reading activity_log page");
    if (!*more) break;
    ActivityRow row;
    row.id = static_cast<int32_t>(stmt->int64(0));
    row.at = stmt->int64(1);
    row.kind = stmt->text(2);
    row.uuid = stmt->optional_text(3);
    row.detail = stmt->optional_text(4);
    row.source_device_id = stmt->optional_text(5);
    row.source_node_kind = stmt->optional_text(6);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes the row by value so that its strings can be moved into the JSON.
utils::json::Json into_wire(ActivityRow row, const entry_notifier::DeviceRef& dest) {
  using entry_notifier::DeviceRef;
  std::optional<DeviceRef> source;
  if (row.source_device_id && row.source_node_kind) {
    source = *row.source_node_kind == "studio" ? DeviceRef::studio(*row.source_device_id)
                                               : DeviceRef::phone(*row.source_device_id);
  }
  utils::json::Json out = utils::json::Json::object();
  out["id"] = row.id;
  out["kind"] = std::move(row.kind);
  out["at"] = row.at;
  out["dest"] = entry_notifier::to_json(dest);
  // An empty column leaves its key out instead of writing null, so readers must test for the key.
  if (row.uuid) out["uuid"] = std::move(*row.uuid);
  if (source) out["source"] = entry_notifier::to_json(*source);
  if (row.detail) out["detail"] = std::move(*row.detail);
  return out;
}

}  // namespace voruduv_studio::store::activity_log
