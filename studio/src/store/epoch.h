#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

// The fleet epoch (the generation of the log this studio accepts as live, one row of fleet_meta)
// and the clearing of the live log that goes with a change of epoch. Each call runs on the one
// connection its caller checked out; only the clear opens a transaction of its own.
namespace voruduv_studio::store::epoch {

// Ordered by counter, then by origin as bytes; the sync gate compares, this store only keeps.
// Counter and origin name the epoch; the time travels with it.
struct FleetEpoch {
  int64_t counter = 0;
  std::string origin;  // id of the studio that set it; empty for the initial epoch
  // When its reset ran, RFC 3339 on the origin's clock; absent for the initial epoch and for an
  // epoch learned from a studio that does not send it.
  std::optional<std::string> made_at = std::nullopt;
  friend bool operator==(const FleetEpoch& a, const FleetEpoch& b) {
    return a.counter == b.counter && a.origin == b.origin;
  }
};

// The stored epoch; no row reads as the initial epoch {0, ""}.
Result<FleetEpoch> get(db::Connection& connection);

// Stores the epoch, inserting the row when it is missing.
Status set(db::Connection& connection, const FleetEpoch& epoch);

// Stores and returns {counter + 1, origin, now}. A counter already at its largest value is refused
// (kConflict) and nothing is written. Read and write are two statements: run it inside the
// caller's transaction when it must be atomic.
Result<FleetEpoch> bump(db::Connection& connection, std::string_view origin);

// Deletes every live row (entries with their jobs, tags on them and full-text rows, and the
// strike tombstones) and returns how many entries there were. It opens no transaction, so a
// caller can run it inside its own; the fleet state (epoch, opinions, peers, the tag vocabulary)
// is left alone.
Result<int64_t> delete_live_rows(db::Connection& connection);

// Removes "entries" and "staging" under the data root. A failure is logged as a warning and the
// rest goes on; the overlays, models, tokens and the database stay.
void remove_live_dirs(const std::filesystem::path& data_root);

// Held shared by a writer that puts an entry's files in place before its row commits (an
// upload), and alone by every clear (through ClearingLiveLog), so that a clear never removes the
// files of a row that commits after it.
std::shared_timed_mutex& live_log_gate();

// How many clears of the live log have begun since start. A writer that reads it under the
// shared gate and finds it changed later knows its row may be gone, and must not promise it.
uint64_t live_log_clears();

// Held for the whole of one clear: the gate alone, and one more clear counted.
class ClearingLiveLog {
 public:
  ClearingLiveLog();

 private:
  std::unique_lock<std::shared_timed_mutex> lock_;
};

// delete_live_rows in one IMMEDIATE transaction, then remove_live_dirs after the commit. Either
// nothing is deleted or every live row is; returns the number of entries cleared.
Result<int64_t> clear_live_log(db::Connection& connection, const std::filesystem::path& data_root);

// As clear_live_log for what was captured before `cutoff` only: entries whose stardate is earlier
// (or does not parse) with their tags, search rows, jobs, tombstones and files, and the
// tombstones of removed entries struck before it. Entries captured at or after it stay with
// everything of theirs; when none stay, "entries" and "staging" go whole.
Result<int64_t> clear_captured_before(db::Connection& connection,
                                      const std::filesystem::path& data_root,
                                      const utils::time::Instant& cutoff);

// {"counter": …, "origin": …}, in that order, then "made_at" when the epoch has one.
utils::json::Json to_json(const FleetEpoch& epoch);

// Reads the object form (a missing key takes its default, unknown keys are ignored) or the array
// form [counter, origin]. Parse the text with Duplicates::kRefuse so a repeated key is refused.
// A counter that leaves no room for one more reset is refused, as is a "made_at" that is not an
// RFC 3339 time.
Result<FleetEpoch> from_json(const utils::json::Json& value);

}  // namespace voruduv_studio::store::epoch
