#include "store/reconcile/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/strike.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::store::reconcile {
namespace {

using ledger::LedgerEvent;

bool known_mode(std::string_view mode) {
  return mode == "thoughts" || mode == "note" || mode == "transcript";
}

bool real_year(int year) { return year >= 1 && year <= 9999; }

// A stardate that names a real time: RFC 3339, its year as written and its UTC year both within
// 0001 to 9999.
Status check_stardate(std::string_view stardate) {
  auto parsed = utils::time::parse_rfc3339(stardate);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  int written = 0;
  std::from_chars(stardate.data(), stardate.data() + 4, written);
  const auto utc_day = std::chrono::floor<std::chrono::days>(parsed->utc.seconds);
  const int utc = static_cast<int>(std::chrono::year_month_day(utc_day).year());
  if (!real_year(written) || !real_year(utc)) {
    return fail(ErrorKind::kInvalid, fmt::format("stardate {} is out of range", stardate));
  }
  return {};
}

// Nothing from a peer becomes a row or a path before its id, stardate and mode are checked; the
// id is kept in the one form this studio writes, so an upper-case copy never becomes a second row.
Result<EntryStub> canonical_stub(const EntryStub& stub) {
  auto id = utils::Uuid::parse(stub.uuid);
  if (!id) return wrap(std::move(id), "stub uuid");
  if (auto checked = check_stardate(stub.stardate); !checked) {
    return wrap(std::move(checked), "stub stardate");
  }
  if (!known_mode(stub.mode)) {
    return fail(ErrorKind::kInvalid, fmt::format("stub mode {} is not known", stub.mode));
  }
  // The upload's own check: a length no recording has would reach every listing and export.
  if (stub.duration_s && (!std::isfinite(*stub.duration_s) || !(*stub.duration_s > 0.0))) {
    return fail(ErrorKind::kInvalid, "stub duration_s must be a positive finite number");
  }
  EntryStub canonical = stub;
  canonical.uuid = id->to_string();
  return canonical;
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

// The latest event in merge order among those `pick` selects; none when no event qualifies.
template <typename Pick>
const LedgerEvent* latest(const std::vector<LedgerEvent>& events, const Pick& pick) {
  const LedgerEvent* best = nullptr;
  for (const auto& event : events) {
    if (pick(event) && (best == nullptr || ledger::is_later(event, *best))) best = &event;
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

// Each tier's approval as its latest confirm or unconfirm line leaves it, stamped with that line,
// so the copy shows what the original shows. Written only where it differs.
Status rebuild_approvals(db::Connection& db, const std::string& id,
                         const std::vector<LedgerEvent>& merged) {
  std::map<std::string, const LedgerEvent*> last;
  for (const auto& event : merged) {
    if ((event.verb != "confirmed" && event.verb != "unconfirmed") || !event.tier) continue;
    auto [at, fresh] = last.emplace(*event.tier, &event);
    if (!fresh && ledger::is_later(event, *at->second)) at->second = &event;
  }
  if (last.empty()) return {};
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), "reading the entry");
  if (!*row) return {};
  std::string tiers = (*row)->tiers_json;
  for (const auto& [tier, event] : last) {
    const char* state = event->verb == "confirmed" ? "confirmed" : "none";
    // A tier this studio does not hold yet takes its approval once it does.
    auto next = entries::apply_tier_approval(tiers, tier, state, event->id, event->ts);
    if (!next || *next == tiers) continue;
    if (auto set = entries::set_tier_approval(db, id, tier, state, event->id, event->ts); !set) {
      return std::unexpected(std::move(set.error()));
    }
    tiers = std::move(*next);
  }
  return {};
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
  if (auto approvals = rebuild_approvals(db, id, merged); !approvals) {
    return wrap(std::move(approvals), "rebuilding approvals");
  }
  if (auto tags = recompute_tag_projection(db, id, merged); !tags) {
    return wrap(std::move(tags), "rebuilding tags");
  }
  if (auto items = recompute_enrichment_projection(db, id, merged); !items) {
    return wrap(std::move(items), "rebuilding action items");
  }
  return {};
}

enum class Applied { kApplied, kCreated, kRefused };

// A payload this studio will not take is refused alone, and said so, so an owner can tell why a
// memo never arrives.
void warn_refused(std::string_view entry, std::string_view reason) {
  spdlog::warn("reconcile: refused a payload from a peer {} {}", utils::log::kv("entry", entry),
               utils::log::kv("reason", reason));
}

// One payload in one transaction: a crash or a failed write leaves neither a row without its
// projections nor projections a later pass would skip. New ledger lines go after the commit, so a
// pass that stops between the two finds them missing next time and rebuilds again.
Result<Applied> apply_one(db::Connection& db, const fs::path& data_root, const EntryStub& stub,
                          const EntryPayload& payload, const std::string& now,
                          uint64_t& appended_total) {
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
    if (*holder) {
      warn_refused(stub.uuid, fmt::format("entry {} holds its client id", (*holder)->id));
      return Applied::kRefused;
    }
    if (auto inserted = db::models::insert_entry(db, remote_row(stub, now)); !inserted) {
      return wrap(std::move(inserted), fmt::format("inserting remote entry {}", stub.uuid));
    }
    created = true;
  }
  auto dir = entry_dir_of(stub.uuid, stardate, data_root);
  if (!dir) {
    warn_refused(stub.uuid, dir.error().message());
    return Applied::kRefused;
  }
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
    return created ? Applied::kCreated : Applied::kApplied;
  }
  if (fresh.empty() && !created) return Applied::kApplied;
  if (auto rebuilt = rebuild_projections(db, stub.uuid, merged); !rebuilt) {
    return wrap(std::move(rebuilt), fmt::format("applying entry {}", stub.uuid));
  }
  if (auto committed = scope->commit(); !committed) return wrap(std::move(committed), "committing");
  if (auto done = append_fresh(); !done) return std::unexpected(std::move(done.error()));
  return created ? Applied::kCreated : Applied::kApplied;
}

}  // namespace

Status apply_own_ledger(db::Connection& db, const fs::path& data_root, std::string_view id) {
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("looking up entry {}", id));
  if (!*row) return {};
  auto dir = entry_dir_of((*row)->id, (*row)->stardate, data_root);
  if (!dir) return wrap(std::move(dir), fmt::format("locating entry {}", id));
  auto merged = ledger::read(*dir);
  if (!merged) return wrap(std::move(merged), fmt::format("reading ledger of {}", id));
  auto scope = db::WriteScope::begin(db);
  if (!scope) return wrap(std::move(scope), "opening the transaction");
  const bool struck = std::any_of(merged->begin(), merged->end(),
                                  [](const LedgerEvent& e) { return e.verb == "struck"; });
  Status done = struck ? strike::destroy_content_keep_scar(db, data_root, (*row)->id,
                                                          (*row)->stardate)
                       : rebuild_projections(db, (*row)->id, *merged);
  if (!done) return wrap(std::move(done), fmt::format("applying entry {}", id));
  return scope->commit();
}

Result<ApplyOutcome> apply_delta(db::Connection& db, const fs::path& data_root,
                                 std::span<const EntryPayload> payloads, std::stop_token stop) {
  const std::string now = utils::time::now_iso8601();
  ApplyOutcome outcome;
  for (const auto& payload : payloads) {
    if (stop.stop_requested()) break;
    auto stub = canonical_stub(payload.stub);
    if (!stub) {
      warn_refused(payload.stub.uuid, stub.error().message());
      ++outcome.failed;
      continue;
    }
    // Taken per entry, so an owner's gesture waits for one entry, not for a whole batch. Two
    // applies at once would otherwise both find an event missing and append it twice.
    auto lock = ledger::hold_merge_lock();
    auto applied = apply_one(db, data_root, *stub, payload, now, outcome.appended);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied == Applied::kRefused) ++outcome.failed;
    if (*applied == Applied::kCreated) outcome.created.push_back(stub->uuid);
  }
  return outcome;
}

}  // namespace voruduv_studio::store::reconcile
