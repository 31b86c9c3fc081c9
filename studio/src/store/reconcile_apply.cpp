#include "store/reconcile.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

#include "store/entries.h"
#include "store/entries_state.h"
#include "store/entries_update.h"
#include "store/strike.h"
#include "utils/files.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::store::reconcile {
namespace {

using ledger::LedgerEvent;

// The exchange route and the sync loop may apply deltas at the same moment; without one lock two
// of them can both find an event missing and append it twice.
std::mutex& apply_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool known_mode(std::string_view mode) {
  return mode == "thoughts" || mode == "note" || mode == "transcript";
}

// Nothing from a peer becomes a row or a path before its id, stardate and mode are checked.
Status validate_stub(const EntryStub& stub) {
  if (auto id = utils::Uuid::parse(stub.uuid); !id) {
    return wrap(std::move(id), "stub uuid");
  }
  if (auto dir = entry_dir_of(stub.uuid, stub.stardate, "/"); !dir) {
    return wrap(std::move(dir), "stub stardate");
  }
  if (!known_mode(stub.mode)) {
    return fail(ErrorKind::kInvalid, fmt::format("stub mode {} is not known", stub.mode));
  }
  return {};
}

db::models::NewEntry remote_row(const EntryStub& stub, const std::string& now) {
  db::models::NewEntry row;
  row.id = stub.uuid;
  row.stardate = stub.stardate;
  row.duration_s = stub.duration_s;
  row.mode = stub.mode;
  row.capture_surface = stub.capture_surface;
  row.device_id = stub.device_id;
  row.client_uuid = stub.client_uuid;
  row.audio_path = "remote";
  row.schema_version = 3;
  row.tiers_json = entries::to_column(entries::initial_tiers(entries::AudioHeld::kNo));
  row.upload_status = "remote";
  row.created_at = now;
  row.updated_at = now;
  return row;
}

// The latest event among those `pick` selects: greatest ts as text, the later in the ledger on a
// tie. None when no event qualifies.
template <typename Pick>
const LedgerEvent* latest(const std::vector<LedgerEvent>& events, const Pick& pick) {
  const LedgerEvent* best = nullptr;
  for (const auto& event : events) {
    if (pick(event) && (best == nullptr || event.ts >= best->ts)) best = &event;
  }
  return best;
}

bool star_of(const LedgerEvent& event) {
  const utils::json::Json* value = nullptr;
  if (event.data && event.data->is_object()) {
    auto found = event.data->find("value");
    if (found != event.data->end()) value = &*found;
  }
  if (event.verb == "starred") return value != nullptr && value->is_boolean() && value->get<bool>();
  return value != nullptr && value->is_string() && value->get<std::string>() == "critical";
}

Status rebuild_projections(db::Connection& db, const std::string& id,
                           const std::vector<LedgerEvent>& merged) {
  if (!merged.empty()) {
    const auto* star = latest(merged, [](const LedgerEvent& e) {
      return e.verb == "starred" || e.verb == "flagged";
    });
    if (star != nullptr) {
      if (auto set = entries::set_star(db, id, star_of(*star)); !set) {
        return wrap(std::move(set), "rebuilding star");
      }
    }
    const auto* watch = latest(merged, [](const LedgerEvent& e) {
      return e.verb == "called_to_watch" || e.verb == "stood_down";
    });
    if (watch != nullptr) {
      auto state = watch->verb == "stood_down" ? "stood_down" : "on_watch";
      if (auto set = entries::set_watch_state(db, id, state); !set) {
        return wrap(std::move(set), "rebuilding watch state");
      }
    }
  }
  if (auto tags = recompute_tag_projection(db, id, merged); !tags) {
    return wrap(std::move(tags), "rebuilding tags");
  }
  if (auto items = recompute_enrichment_projection(db, id, merged); !items) {
    return wrap(std::move(items), "rebuilding action items");
  }
  return {};
}

enum class Applied { kApplied, kRefused };

// One payload in one transaction: a crash or a failed write leaves neither a row without its
// projections nor projections a later pass would skip. New ledger lines go after the commit, so a
// pass that stops between the two finds them missing next time and rebuilds again.
Result<Applied> apply_one(db::Connection& db, const fs::path& data_root, const EntryPayload& payload,
                          const std::string& now, uint64_t& appended_total) {
  const EntryStub& stub = payload.stub;
  auto scope = db::WriteScope::begin(db);
  if (!scope) return wrap(std::move(scope), "opening the transaction");
  auto existing = entries::get_by_id(db, stub.uuid);
  if (!existing) return wrap(std::move(existing), fmt::format("looking up entry {}", stub.uuid));
  bool created = false;
  std::string stardate = stub.stardate;
  if (*existing) {
    // One ledger per entry: a stub that disagrees on the stardate must not open a second one.
    stardate = (*existing)->stardate;
  } else {
    auto holder = entries::get_by_client_uuid(db, stub.client_uuid);
    if (!holder) return wrap(std::move(holder), fmt::format("looking up entry {}", stub.uuid));
    // Another entry holds this recording; refusing only this payload keeps it from blocking
    // every later one on every pass.
    if (*holder) return Applied::kRefused;
    if (auto inserted = db::models::insert_entry(db, remote_row(stub, now)); !inserted) {
      return wrap(std::move(inserted), fmt::format("inserting remote entry {}", stub.uuid));
    }
    created = true;
  }
  auto dir = entry_dir_of(stub.uuid, stardate, data_root);
  if (!dir) return Applied::kRefused;
  if (auto made = utils::files::create_directories_durably(*dir); !made) {
    return wrap(std::move(made), fmt::format("creating entry dir of {}", stub.uuid));
  }
  auto merged = ledger::read(*dir).value_or(std::vector<LedgerEvent>{});
  std::unordered_set<std::string> held;
  for (const auto& event : merged) held.insert(event.id);
  std::vector<const LedgerEvent*> fresh;
  for (const auto& event : payload.events) {
    if (!held.insert(event.id).second) continue;
    fresh.push_back(&event);
    merged.push_back(event);
  }
  auto append_fresh = [&]() -> Status {
    for (const LedgerEvent* event : fresh) {
      if (auto done = ledger::append(*dir, *event); !done) {
        return wrap(std::move(done), fmt::format("appending to ledger of {}", stub.uuid));
      }
    }
    appended_total += fresh.size();
    return {};
  };
  const bool struck = std::any_of(merged.begin(), merged.end(),
                                  [](const LedgerEvent& e) { return e.verb == "struck"; });
  if (struck) {
    // The strike is on disk before any content goes, and a strike is redone on every pass.
    if (auto done = append_fresh(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = strike::destroy_content_keep_scar(db, data_root, stub.uuid, stardate); !done) {
      return wrap(std::move(done), fmt::format("striking entry {}", stub.uuid));
    }
    if (auto committed = scope->commit(); !committed) return wrap(std::move(committed), "committing");
    return Applied::kApplied;
  }
  if (fresh.empty() && !created) return Applied::kApplied;
  if (auto rebuilt = rebuild_projections(db, stub.uuid, merged); !rebuilt) {
    return wrap(std::move(rebuilt), fmt::format("applying entry {}", stub.uuid));
  }
  if (auto committed = scope->commit(); !committed) return wrap(std::move(committed), "committing");
  if (auto done = append_fresh(); !done) return std::unexpected(std::move(done.error()));
  return Applied::kApplied;
}

}  // namespace

Result<ApplyOutcome> apply_delta(db::Connection& db, const fs::path& data_root,
                                 std::span<const EntryPayload> payloads) {
  std::lock_guard lock(apply_mutex());
  const std::string now = utils::time::now_iso8601();
  ApplyOutcome outcome;
  for (const auto& payload : payloads) {
    if (!validate_stub(payload.stub)) {
      ++outcome.failed;
      continue;
    }
    auto applied = apply_one(db, data_root, payload, now, outcome.appended);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied == Applied::kRefused) ++outcome.failed;
  }
  return outcome;
}

}  // namespace voruduv_studio::store::reconcile
