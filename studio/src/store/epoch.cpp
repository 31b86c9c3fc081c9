/*
 * Keeps the fleet epoch, a counter with its origin and time, in a single row of `fleet_meta`,
 * converts it to and from JSON, and clears entries from the live log. A clear takes the
 * process-wide gate, deletes rows in one immediate transaction, and removes files only after the
 * commit. One form of clear takes everything, the other only what was captured before a cutoff.
 * Clearing and bumping the epoch do not call each other, so a caller that wants both must do both.
 */
#include "store/epoch.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "fsroot.h"
#include "utils/log.h"

namespace voruduv_studio::store::epoch {
namespace {

// The id is fixed at 1, so the first store inserts the row and later ones overwrite it, leaving a
// single row. The placeholders follow the order counter, origin, made_at.
constexpr std::string_view kUpsert =
    "INSERT INTO fleet_meta (id, counter, origin, made_at) VALUES (1, ?, ?, ?)\n"
    "         ON CONFLICT(id) DO UPDATE SET counter = excluded.counter, origin = excluded.origin,\n"
    "         made_at = excluded.made_at";

std::string type_error(const utils::json::Json& value) {
  return std::string("invalid type: ") + value.type_name() + ", expected struct FleetEpoch";
}

Result<int64_t> read_counter(const utils::json::Json& value) {
  // Floats such as 3.0 are not integers to the JSON library and fall through to the type error.
  // Negative integers are accepted.
  if (value.is_number_integer()) {
    // This must be tested before the signed read: 9223372036854775808 fits an unsigned value but
    // would turn negative as `int64_t`.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(ErrorKind::kInvalid, "counter out of range");
    }
    // Adopting it would leave this studio unable ever to reset the fleet again.
    if (value.get<int64_t>() == std::numeric_limits<int64_t>::max()) {
      return fail(ErrorKind::kInvalid, "counter leaves no room for a reset");
    }
    // The largest counter that gets here is 9223372036854775806, which `bump` can still raise
    // once.
    return value.get<int64_t>();
  }
  return fail(ErrorKind::kInvalid,
              std::string("invalid type for counter: ") + value.type_name() + ", expected i64");
}

Result<std::string> read_origin(const utils::json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail(ErrorKind::kInvalid,
              std::string("invalid type for origin: ") + value.type_name() + ", expected a string");
}

Result<std::optional<std::string>> read_made_at(const utils::json::Json& value) {
  // An explicit null means the same as a missing key: no time.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    return fail(ErrorKind::kInvalid,
                std::string("invalid type for made_at: ") + value.type_name() + ", expected a string");
  }
  auto text = value.get<std::string>();
  // Parsing only checks the text. What is returned is the text as received, so its offset and
  // precision are kept.
  if (auto parsed = utils::time::parse_rfc3339(text); !parsed) {
    return wrap(std::move(parsed), "reading made_at");
  }
  return text;
}

// The stardate is kept beside the id because it decides the cutoff test and, once the row is gone,
// is still needed to work out where the entry's files are.
struct LiveEntry {
  std::string id;
  std::string stardate;
};

// Reads the whole list into memory, so the caller can delete rows without an open query walking
// the same table.
Result<std::vector<LiveEntry>> live_entries(db::Connection& connection) {
  auto stmt = connection.prepare("SELECT id, stardate FROM entries");
  if (!stmt) return wrap(std::move(stmt), "listing entries");
  std::vector<LiveEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return wrap(std::move(row), "listing entries");
    if (!*row) return out;
    out.push_back({stmt->text(0), stmt->text(1)});
  }
}

// Compares moments, not text: 01:00+02:00 is 23:00 UTC of the day before, so it falls before a
// cutoff at midnight UTC. A time equal to the cutoff is not before it. Text that cannot be parsed
// counts as before, so such rows are cleared rather than kept.
bool captured_before(std::string_view stardate, const utils::time::Instant& cutoff) {
  auto parsed = utils::time::parse_rfc3339(stardate);
  return !parsed || parsed->utc < cutoff;
}

// The rows of one entry, each table by its own key; jobs would also go with the row by the
// foreign key, but the delete does not rely on it.
Status delete_entry_rows(db::Connection& connection, const std::string& id) {
  // The entry's own row goes last, after the rows that refer to it. A failure part of the way
  // leaves earlier deletes done, so this must run inside the caller's transaction.
  for (const char* sql : {"DELETE FROM entry_tag WHERE entry_id = ?",
                          "DELETE FROM entries_fts WHERE entry_id = ?",
                          "DELETE FROM jobs WHERE entry_id = ?",
                          "DELETE FROM struck_entries WHERE uuid = ?",
                          "DELETE FROM entries WHERE id = ?"}) {
    if (auto done = connection.execute(sql, id); !done) {
      return wrap(std::move(done), fmt::format("deleting entry {}", id));
    }
  }
  return {};
}

// Tombstones of entries already removed (a confirmed junk) that were struck before the cutoff.
Status delete_orphan_tombstones(db::Connection& connection, const utils::time::Instant& cutoff) {
  auto stmt = connection.prepare(
      "SELECT uuid, struck_at FROM struck_entries WHERE uuid NOT IN (SELECT id FROM entries)");
  if (!stmt) return wrap(std::move(stmt), "listing tombstones");
  // The ids are gathered first and deleted in a second loop, so the table does not change under
  // the query that reads it.
  std::vector<std::string> old;
  for (;;) {
    auto row = stmt->step();
    if (!row) return wrap(std::move(row), "listing tombstones");
    if (!*row) break;
    // The test is on the time of the strike here, as there is no entry left to give a capture
    // time.
    if (captured_before(stmt->text(1), cutoff)) old.push_back(stmt->text(0));
  }
  for (const auto& id : old) {
    if (auto done = connection.execute("DELETE FROM struck_entries WHERE uuid = ?", id); !done) {
      return wrap(std::move(done), "deleting tombstones");
    }
  }
  return {};
}

// A path that does not exist is no error for `remove_all`. Real failures are only logged, because
// the rows are already committed as deleted and the clear cannot be taken back.
void remove_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) spdlog::warn("clear_live_log: removing {}: {}", path.string(), ec.message());
}

void remove_entry_files(const std::filesystem::path& data_root, const LiveEntry& entry) {
  auto key = fsroot::EntryKey::parse(entry.id, entry.stardate);
  // Without a valid key no path can be built, so the files of such an entry stay on disk although
  // its rows are gone.
  if (!key) return;
  remove_path(fsroot::entry_dir(*key, data_root));
  remove_path(fsroot::entry_markdown_path(key->id, key->time, data_root));
  remove_path(data_root / "staging" / key->id.to_string());
}

}  // namespace

// A missing row is not an error: it reads as a default epoch, from which the first `bump` counts
// on. A NULL time stays none rather than becoming empty text.
Result<FleetEpoch> get(db::Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT counter, origin, made_at FROM fleet_meta WHERE id = 1 LIMIT 1");
  if (!stmt) return wrap(std::move(stmt), "reading fleet epoch");
  auto row = stmt->step();
  if (!row) return wrap(std::move(row), "reading fleet epoch");
  if (!*row) return FleetEpoch{};
  FleetEpoch epoch{stmt->int64(0), stmt->text(1), std::nullopt};
  if (!stmt->is_null(2)) epoch.made_at = stmt->text(2);
  return epoch;
}

// Overwrites whatever is stored without comparing counters; a caller that must not go backwards
// has to check that first.
Status set(db::Connection& connection, const FleetEpoch& epoch) {
  auto stored = connection.execute(kUpsert, epoch.counter, epoch.origin, epoch.made_at);
  if (!stored) return wrap(std::move(stored), "storing fleet epoch");
  return {};
}

Result<FleetEpoch> bump(db::Connection& connection, std::string_view origin) {
  auto current = get(connection);
  if (!current) return wrap(std::move(current), "bumping fleet epoch");
  // Adding 1 to the largest value would overflow a signed integer, which is undefined behaviour,
  // so the bump is refused and the stored row stays.
  if (current->counter == std::numeric_limits<int64_t>::max()) {
    return wrap(Error(ErrorKind::kConflict, "fleet epoch counter is at its largest value"),
                "bumping fleet epoch");
  }
  // A stored counter of 4 becomes 5, with the new origin and the present time replacing the old
  // ones.
  FleetEpoch next{current->counter + 1, std::string(origin), utils::time::now_iso8601()};
  if (auto stored = set(connection, next); !stored) {
    return wrap(std::move(stored), "bumping fleet epoch");
  }
  return next;
}

// Opens no transaction itself. It needs the caller's, both for the count to match the deletes and
// for a failure between two deletes to be undone.
Result<int64_t> delete_live_rows(db::Connection& connection) {
  auto count = connection.prepare("SELECT COUNT(*) FROM entries");
  if (!count) return wrap(std::move(count), "counting entries");
  auto row = count->step();
  if (!row) return wrap(std::move(row), "counting entries");
  const int64_t cleared = *row ? count->int64(0) : 0;

  // Tag rows go with their entries so the tag counts do not keep entries that are gone; the
  // vocabulary in `tag` stays.
  if (auto done = connection.execute(
          "DELETE FROM entry_tag WHERE entry_id IN (SELECT id FROM entries)");
      !done) {
    return wrap(std::move(done), "deleting entry tags");
  }
  // Must follow the tag delete, whose subquery takes its ids from this table; in the other order
  // it would find none and the tag rows would stay.
  if (auto done = connection.execute("DELETE FROM entries"); !done) {
    return wrap(std::move(done), "deleting entries");
  }
  if (auto done = connection.execute("DELETE FROM struck_entries"); !done) {
    return wrap(std::move(done), "deleting struck entries");
  }
  // The index and the queue only hold derived rows; leftovers there do no harm.
  if (auto done = connection.execute("DELETE FROM entries_fts"); !done) {
    spdlog::warn("clear_live_log: deleting entries_fts {}",
                 utils::log::kv("error", done.error().message()));
  }
  if (auto done = connection.execute("DELETE FROM jobs"); !done) {
    spdlog::warn("clear_live_log: deleting jobs {}",
                 utils::log::kv("error", done.error().message()));
  }
  return cleared;
}

// Removes the two trees whole, including files that no row names. Anything else under the data
// root is left alone.
void remove_live_dirs(const std::filesystem::path& data_root) {
  for (const char* name : {"entries", "staging"}) {
    const auto dir = data_root / name;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) continue;
    std::filesystem::remove_all(dir, ec);
    if (ec) spdlog::warn("clear_live_log: removing {}: {}", dir.string(), ec.message());
  }
}

// One gate for the whole process, created on first use. The clears hold it through
// `ClearingLiveLog` for their full length, file removal included.
std::shared_timed_mutex& live_log_gate() {
  static std::shared_timed_mutex gate;
  return gate;
}

namespace {
// Atomic, so it can be read without holding the gate.
std::atomic<uint64_t> clears_begun{0};
}  // namespace

uint64_t live_log_clears() { return clears_begun.load(); }

// The gate is taken in the initialiser, before the body runs, so the number rises only once the
// clear has the gate. It counts clears begun: one that fails later is still counted.
ClearingLiveLog::ClearingLiveLog() : lock_(live_log_gate()) { clears_begun.fetch_add(1); }

Result<int64_t> clear_live_log(db::Connection& connection,
                               const std::filesystem::path& data_root) {
  // Declared before the transaction and so destroyed after it: the gate is still held when the
  // transaction ends, on the error paths too.
  ClearingLiveLog clearing;
  // IMMEDIATE takes the write lock before counting, so the count is what the deletes remove.
  auto transaction = db::Transaction::begin(connection, db::TransactionMode::kImmediate);
  if (!transaction) return wrap(std::move(transaction), "clearing live log");
  auto cleared = delete_live_rows(connection);
  if (!cleared) return wrap(std::move(cleared), "clearing live log");
  if (auto committed = transaction->commit(); !committed) {
    return wrap(std::move(committed), "clearing live log");
  }
  // Files go only after the commit. If an earlier step fails, the entries keep both their rows and
  // their files.
  remove_live_dirs(data_root);
  return *cleared;
}

Result<int64_t> clear_captured_before(db::Connection& connection,
                                      const std::filesystem::path& data_root,
                                      const utils::time::Instant& cutoff) {
  ClearingLiveLog clearing;
  auto transaction = db::Transaction::begin(connection, db::TransactionMode::kImmediate);
  if (!transaction) return wrap(std::move(transaction), "clearing live log");
  // Listed inside the immediate transaction, so no other connection can add an entry between the
  // listing and the deletes.
  auto entries = live_entries(connection);
  if (!entries) return wrap(std::move(entries), "clearing live log");
  std::vector<LiveEntry> cleared;
  // Decides below between removing whole trees and removing single entries.
  size_t kept = 0;
  for (auto& entry : *entries) {
    if (!captured_before(entry.stardate, cutoff)) {
      ++kept;
      continue;
    }
    if (auto done = delete_entry_rows(connection, entry.id); !done) {
      return wrap(std::move(done), "clearing live log");
    }
    cleared.push_back(std::move(entry));
  }
  if (auto done = delete_orphan_tombstones(connection, cutoff); !done) {
    return wrap(std::move(done), "clearing live log");
  }
  if (auto committed = transaction->commit(); !committed) {
    return wrap(std::move(committed), "clearing live log");
  }
  // This also holds when the table was empty to begin with: the trees are removed and the result
  // is 0.
  if (kept == 0) {
    // Nothing stays, so the trees go whole, with whatever no row named.
    remove_live_dirs(data_root);
  } else {
    for (const auto& entry : cleared) remove_entry_files(data_root, entry);
  }
  // Counts entries only; the orphan tombstones removed above are not included.
  return static_cast<int64_t>(cleared.size());
}

utils::json::Json to_json(const FleetEpoch& epoch) {
  utils::json::Json out = utils::json::Json::object();
  out["counter"] = epoch.counter;
  out["origin"] = epoch.origin;
  // The key is left out when there is no time, which `from_json` reads back as none.
  if (epoch.made_at) out["made_at"] = *epoch.made_at;
  return out;
}

// Accepts an object or a two-element array. In an object, missing keys keep their defaults and
// unknown ones are ignored, so {} gives the default epoch; a known key with a bad value fails the
// whole read.
Result<FleetEpoch> from_json(const utils::json::Json& value) {
  FleetEpoch epoch;
  if (value.is_object()) {
    if (auto it = value.find("counter"); it != value.end()) {
      auto counter = read_counter(*it);
      if (!counter) return std::unexpected(std::move(counter.error()));
      epoch.counter = *counter;
    }
    if (auto it = value.find("origin"); it != value.end()) {
      auto origin = read_origin(*it);
      if (!origin) return std::unexpected(std::move(origin.error()));
      epoch.origin = std::move(*origin);
    }
    if (auto it = value.find("made_at"); it != value.end()) {
      auto made_at = read_made_at(*it);
      if (!made_at) return std::unexpected(std::move(made_at.error()));
      epoch.made_at = std::move(*made_at);
    }
    return epoch;
  }
  // The array form goes by position: [7, "a"] gives counter 7, origin "a" and no time. It has no
  // place for a time, so a third element is refused.
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail(ErrorKind::kInvalid, "invalid length " + std::to_string(value.size()) +
                                           ", expected struct FleetEpoch with 2 elements");
    }
    auto counter = read_counter(value[0]);
    if (!counter) return std::unexpected(std::move(counter.error()));
    auto origin = read_origin(value[1]);
    if (!origin) return std::unexpected(std::move(origin.error()));
    return FleetEpoch{*counter, std::move(*origin), std::nullopt};
  }
  return fail(ErrorKind::kInvalid, type_error(value));
}

}  // namespace voruduv_studio::store::epoch
