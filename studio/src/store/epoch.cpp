#include "store/epoch.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <system_error>
#include <utility>

#include "utils/log.h"

namespace voruduv_studio::store::epoch {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO fleet_meta (id, counter, origin) VALUES (1, ?, ?)\n"
    "         ON CONFLICT(id) DO UPDATE SET counter = excluded.counter, origin = excluded.origin";

std::string type_error(const utils::json::Json& value) {
  return std::string("invalid type: ") + value.type_name() + ", expected struct FleetEpoch";
}

Result<int64_t> read_counter(const utils::json::Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(ErrorKind::kInvalid, "counter out of range");
    }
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

}  // namespace

Result<FleetEpoch> get(db::Connection& connection) {
  auto stmt = connection.prepare("SELECT counter, origin FROM fleet_meta WHERE id = 1 LIMIT 1");
  if (!stmt) return wrap(std::move(stmt), "reading fleet epoch");
  auto row = stmt->step();
  if (!row) return wrap(std::move(row), "reading fleet epoch");
  if (!*row) return FleetEpoch{};
  return FleetEpoch{stmt->int64(0), stmt->text(1)};
}

Status set(db::Connection& connection, const FleetEpoch& epoch) {
  auto stored = connection.execute(kUpsert, epoch.counter, epoch.origin);
  if (!stored) return wrap(std::move(stored), "storing fleet epoch");
  return {};
}

Result<FleetEpoch> bump(db::Connection& connection, std::string_view origin) {
  auto current = get(connection);
  if (!current) return wrap(std::move(current), "bumping fleet epoch");
  if (current->counter == std::numeric_limits<int64_t>::max()) {
    return wrap(Error(ErrorKind::kConflict, "fleet epoch counter is at its largest value"),
                "bumping fleet epoch");
  }
  FleetEpoch next{current->counter + 1, std::string(origin)};
  if (auto stored = set(connection, next); !stored) {
    return wrap(std::move(stored), "bumping fleet epoch");
  }
  return next;
}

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

void remove_live_dirs(const std::filesystem::path& data_root) {
  for (const char* name : {"entries", "staging"}) {
    const auto dir = data_root / name;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) continue;
    std::filesystem::remove_all(dir, ec);
    if (ec) spdlog::warn("clear_live_log: removing {}: {}", dir.string(), ec.message());
  }
}

Result<int64_t> clear_live_log(db::Connection& connection,
                               const std::filesystem::path& data_root) {
  // IMMEDIATE takes the write lock before counting, so the count is what the deletes remove.
  auto transaction = db::Transaction::begin(connection, db::TransactionMode::kImmediate);
  if (!transaction) return wrap(std::move(transaction), "clearing live log");
  auto cleared = delete_live_rows(connection);
  if (!cleared) return wrap(std::move(cleared), "clearing live log");
  if (auto committed = transaction->commit(); !committed) {
    return wrap(std::move(committed), "clearing live log");
  }
  remove_live_dirs(data_root);
  return *cleared;
}

utils::json::Json to_json(const FleetEpoch& epoch) {
  utils::json::Json out = utils::json::Json::object();
  out["counter"] = epoch.counter;
  out["origin"] = epoch.origin;
  return out;
}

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
    return epoch;
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail(ErrorKind::kInvalid, "invalid length " + std::to_string(value.size()) +
                                           ", expected struct FleetEpoch with 2 elements");
    }
    auto counter = read_counter(value[0]);
    if (!counter) return std::unexpected(std::move(counter.error()));
    auto origin = read_origin(value[1]);
    if (!origin) return std::unexpected(std::move(origin.error()));
    return FleetEpoch{*counter, std::move(*origin)};
  }
  return fail(ErrorKind::kInvalid, type_error(value));
}

}  // namespace voruduv_studio::store::epoch
