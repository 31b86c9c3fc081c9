#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "entry_notifier.h"
#include "utils/error.h"
#include "utils/json.h"

// The durable history of activity events, paged newest first by the activity feed. Rows are only
// appended and pruned; the table keeps the ids within the highest kActivityLogCap ever issued.
// Each call runs on the one connection its caller checked out, without a transaction.
namespace voruduv_studio::store::activity_log {

inline constexpr int64_t kActivityLogCap = 10'000;
inline constexpr int64_t kMaxPageSize = 500;
// The rows the feed shows when no page size is asked for.
inline constexpr int64_t kFeedPage = 100;

// One row, in the table's column order.
struct ActivityRow {
  int32_t id = 0;
  int64_t at = 0;  // Unix milliseconds
  std::string kind;
  std::optional<std::string> uuid;
  std::optional<std::string> detail;
  std::optional<std::string> source_device_id;
  std::optional<std::string> source_node_kind;
};

// Inserts one row, then deletes every row more than kActivityLogCap ids below the newest. A
// failed prune leaves the new row in place and still fails the append ("pruning activity_log");
// a failed insert writes nothing ("inserting activity_log row").
Status append(db::Connection& connection, std::string_view kind, int64_t at,
              const std::optional<std::string>& uuid, const std::optional<std::string>& detail,
              const std::optional<std::string>& source_device_id,
              const std::optional<std::string>& source_node_kind);

// Up to `limit` rows (clamped to 1..kMaxPageSize), highest id first, only ids below `before`
// when it is given. Fails with "reading activity_log page".
Result<std::vector<ActivityRow>> read_page(db::Connection& connection,
                                           std::optional<int32_t> before, int64_t limit);

// The feed's form of a row: {"id", "kind", "at", "dest"[, "uuid"][, "source"][, "detail"]}. A
// source needs both columns; its node kind "studio" names a studio, any other text a phone.
utils::json::Json into_wire(ActivityRow row, const entry_notifier::DeviceRef& dest);

}  // namespace voruduv_studio::store::activity_log
