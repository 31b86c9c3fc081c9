#include "reconcile_sync/pass.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "reconcile_sync/fetch.h"
#include "reconcile_sync/request.h"
#include "store/content.h"
#include "store/entries/entries.h"
#include "store/epoch.h"
#include "store/opinions.h"
#include "store/reconcile/reconcile.h"
#include "utils/log.h"

namespace voruduv_studio::reconcile_sync {
namespace {

namespace rec = store::reconcile;
using entry_notifier::DeviceRef;
using utils::log::kv;

// What every exchange carries of this studio besides its entries.
struct PushState {
  store::epoch::FleetEpoch epoch;
  std::vector<store::opinions::OpinionCell> opinions;
};

Result<PushState> local_state_light(db::Connection& db) {
  PushState state;
  auto epoch = store::epoch::get(db);
  if (!epoch) return wrap(std::move(epoch), "reading the fleet epoch");
  state.epoch = std::move(*epoch);
  auto cells = store::opinions::get_shareable(db);
  if (!cells) return wrap(std::move(cells), "reading opinions");
  state.opinions = std::move(*cells);
  return state;
}

// The opening request of a round: this studio's epoch and opinions, and either its digests (the
// summary form) or the ids it holds in `scope` (every entry when none).
Result<rec::ExchangeRequest> opening_request(db::Connection& db, const std::filesystem::path& root,
                                             bool summary,
                                             const std::optional<std::vector<uint32_t>>& scope,
                                             std::stop_token stop) {
  auto light = local_state_light(db);
  if (!light) return std::unexpected(std::move(light.error()));
  rec::ExchangeRequest request;
  request.epoch = std::move(light->epoch);
  request.opinions = std::move(light->opinions);
  if (summary) {
    auto digests = rec::local_summary(db, root, stop);
    if (!digests) return wrap(std::move(digests), "summing up the ledgers");
    request.summary = std::move(*digests);
  } else {
    auto known = rec::local_known_ids(db, root, rec::scope_of(scope), stop);
    if (!known) return wrap(std::move(known), "reading known ids");
    request.known_ids = std::move(*known);
    request.scope = scope;
  }
  return request;
}

}  // namespace

Status sync_one_peer(const PassContext& outer) {
  utils::http::Session session;
  PassContext ctx = outer;
  ctx.session = &session;
  const auto& root = ctx.config.data_root;
  const bool full = ctx.config.replica_policy == config::ReplicaPolicy::kFull;

  // The entries this studio lacks a file of, so the peer says which of them it holds.
  std::vector<std::string> want;
  {
    auto work = with_db(ctx, [&](db::Connection& db) {
      return store::content::work_list(db, root, full, nullptr, ctx.stop);
    });
    if (!work) return wrap(std::move(work), "listing content candidates");
    for (auto& item : *work) {
      if (want.size() >= rec::kMaxListedEntries) break;
      drop_known_missing(ctx, item);
      if (!item.fetch.empty() || item.check_audio) want.push_back(item.entry.id);
    }
  }

  store::content::PeerFiles listing;
  bool peer_lists = false;
  uint64_t received = 0;
  rec::KnownIds local_known;
  rec::KnownIds peer_known;
  rec::EpochOutcome outcome = rec::EpochOutcome::kSame;
  // What the opening rounds brought, announced once they are over.
  std::vector<std::string> arrived;
  uint64_t appended = 0;
  // A peer whose last answer said it reads the summary form is first asked only which buckets of
  // entries differ; then, as with any peer, for what it holds that this studio lacks (in those
  // buckets alone), a bounded share at a time while it says there is more.
  bool summary_round = ctx.memory != nullptr && ctx.memory->reads_summaries(ctx.peer);
  bool summary_used = false;
  std::optional<std::vector<uint32_t>> scope;
  bool want_sent = false;
  // A thin link gets smaller rounds after one timed out; the share is the peer's, across passes.
  auto share = [&](size_t largest) {
    return ctx.memory != nullptr ? ctx.memory->share(ctx.peer, largest) : largest;
  };
  auto note_round = [&](bool timed_out, size_t largest) {
    if (ctx.memory != nullptr) ctx.memory->note_round(ctx.peer, timed_out, largest);
  };
  for (int round = 0; round < kMaxRounds; ++round) {
    // A stop ends the pass between rounds; what was applied stays, and the next pass resumes.
    if (auto stopped = cancelled_if_stopped(ctx); !stopped) return stopped;
    auto request = with_db(ctx, [&](db::Connection& db) {
      return opening_request(db, root, summary_round, scope, ctx.stop);
    });
    if (!request) return std::unexpected(std::move(request.error()));
    if (!want_sent) request->want_files = want;
    request->limit = share(rec::kMaxAnswerEntries);
    long status = 0;
    store::reconcile::PeerClock clock;
    bool timed_out = false;
    auto answer = post_exchange(ctx, *request, &status, &clock, &timed_out);
    note_round(timed_out, rec::kMaxAnswerEntries);
    if (!answer && summary_round && status == 422) {
      // The peer no longer reads the summary form (an older build again): ids in full.
      spdlog::info("reconcile_sync: peer refused the summary form; sending known ids in full {}",
                   kv("peer", ctx.peer));
      if (ctx.memory != nullptr) ctx.memory->note(ctx.peer, false);
      summary_round = false;
      continue;
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    want_sent = true;
    if (ctx.memory != nullptr) ctx.memory->note(ctx.peer, answer->summaries);
    if (!summary_round) local_known = std::move(request->known_ids);
    for (const auto& payload : answer->entries) received += payload.events.size();

    auto changed = with_db(ctx, [&](db::Connection& db) {
      return store::opinions::merge_incoming(db, root, answer->opinions, clock, ctx.peer);
    });
    if (!changed) return wrap(std::move(changed), "merging opinions");
    if (!changed->empty()) {
      spdlog::info("reconcile_sync: merged fleet opinions from peer {} {}", kv("peer", ctx.peer),
                   kv("changed", quoted_list(*changed)));
    }

    auto gate = with_db(ctx, [&](db::Connection& db) {
      return rec::reconcile_peer_epoch(db, root, answer->epoch, clock, ctx.peer);
    });
    if (!gate) return wrap(std::move(gate), "running the epoch gate");
    // A counter refused as a leap is the peer's own epoch: its delta is refused as a behind one.
    if (*gate == rec::EpochOutcome::kRefused) *gate = rec::EpochOutcome::kPeerBehind;
    if (round == 0 || *gate != rec::EpochOutcome::kSame) outcome = *gate;

    if (*gate == rec::EpochOutcome::kPeerBehind) {
      spdlog::info(
          "reconcile_sync: refused prior-epoch delta from peer (no-resurrection gate, §18.6) {}",
          kv("peer", ctx.peer));
    } else if (!answer->entries.empty()) {
      auto applied = with_db(ctx, [&](db::Connection& db) {
        return rec::apply_delta(db, root, answer->entries, ctx.stop);
      });
      if (!applied) return wrap(std::move(applied), "applying the delta");
      const std::unordered_set<std::string> created(applied->created.begin(),
                                                    applied->created.end());
      for (const auto& payload : answer->entries) {
        const std::string& id = payload.stub.uuid;
        if (!created.contains(id)) ctx.notifier.notify_entry_updated(id);
      }
      for (const auto& id : applied->created) ctx.notifier.notify_new_entry(id);
      arrived.insert(arrived.end(), applied->created.begin(), applied->created.end());
      appended += applied->appended;
      spdlog::info("reconcile_sync: applied delta from peer {} {} {}", kv("peer", ctx.peer),
                   kv("received_payloads", answer->entries.size()),
                   kv("applied_events", applied->appended));
    }
    if (*gate == rec::EpochOutcome::kAdopted) ctx.notifier.notify_log_cleared();

    if (answer->files) {
      peer_lists = true;
      for (auto& [id, names] : *answer->files) listing.files[id] = std::move(names);
    }
    if (answer->sizes) {
      listing.names_word_timings = true;
      for (auto& [id, sizes] : *answer->sizes) listing.sizes[id] = std::move(sizes);
    }
    for (auto& payload : answer->entries) {
      if (!payload.files) continue;
      peer_lists = true;
      listing.files[payload.stub.uuid] = std::move(*payload.files);
      if (payload.sizes) {
        listing.names_word_timings = true;
        listing.sizes[payload.stub.uuid] = std::move(*payload.sizes);
      }
    }
    peer_known = std::move(answer->my_known_ids);
    if (*gate == rec::EpochOutcome::kPeerBehind) break;
    if (summary_round) {
      summary_round = false;
      // This studio's log was just cleared for the peer's epoch: compare afresh.
      if (*gate == rec::EpochOutcome::kAdopted) {
        summary_round = true;
        continue;
      }
      if (!answer->scope) continue;  // no buckets named: ask with every id
      summary_used = true;
      scope = std::move(answer->scope);
      if (scope->empty()) break;  // the same events on both sides
      continue;
    }
    if (!answer->more) break;
  }

  if (appended > 0) {
    ctx.notifier.notify_entries_arrived(arrived, DeviceRef::studio(ctx.peer));
    ctx.notifier.notify_fleet_synced(DeviceRef::studio(ctx.peer), appended);
  }

  if (outcome != rec::EpochOutcome::kPeerBehind) {
    const store::content::PeerFiles* listed = peer_lists ? &listing : nullptr;
    if (auto fetched = fetch_content_for_remote_entries(ctx, listed); !fetched) {
      spdlog::warn("reconcile_sync: content fetch pass failed {} {}", kv("peer", ctx.peer),
                   kv("error", fetched.error().message()));
    }
    if (full) {
      if (auto backfilled = fetch_t0_for_full_replicas(ctx, listed); !backfilled) {
        spdlog::warn("reconcile_sync: T0 backfill pass failed {} {}", kv("peer", ctx.peer),
                     kv("error", backfilled.error().message()));
      }
    }
  }

  // After a summary, the peer's ids cover only the buckets that differ, and so does the push.
  auto delta = with_db(ctx, [&](db::Connection& db) {
    return rec::delta_for_peer(db, root, peer_known, rec::scope_of(scope), ctx.stop);
  });
  if (!delta) return wrap(std::move(delta), "computing the delta for the peer");
  if (delta->empty()) {
    if (received == 0) spdlog::info("reconcile_sync: already in sync {}", kv("peer", ctx.peer));
    return {};
  }
  const size_t pushed = delta->size();
  // Each batch is applied and answered on its own, so a large first sync never outlasts one
  // request's time-out and what was acknowledged stays acknowledged.
  for (size_t at = 0, batch = share(kPushBatch); at < delta->size(); at += batch) {
    if (auto stopped = cancelled_if_stopped(ctx); !stopped) return stopped;
    auto state = with_db(ctx, [&](db::Connection& db) { return local_state_light(db); });
    if (!state) return std::unexpected(std::move(state.error()));
    rec::ExchangeRequest request;
    request.epoch = std::move(state->epoch);
    request.opinions = std::move(state->opinions);
    const size_t end = std::min(delta->size(), at + batch);
    request.push.assign(std::make_move_iterator(delta->begin() + static_cast<ptrdiff_t>(at)),
                        std::make_move_iterator(delta->begin() + static_cast<ptrdiff_t>(end)));
    if (peer_lists || summary_used) {
      // A peer that lists files also answers only the buckets asked for: none here.
      request.scope = std::vector<uint32_t>{};
    } else {
      request.known_ids = local_known;
    }
    bool timed_out = false;
    auto pushed_answer = post_exchange(ctx, request, nullptr, nullptr, &timed_out);
    note_round(timed_out, kPushBatch);
    if (!pushed_answer) return wrap(std::move(pushed_answer), "pushing the delta");
  }
  spdlog::info("reconcile_sync: pushed delta to peer {} {}", kv("peer", ctx.peer),
               kv("pushed_payloads", pushed));
  return {};
}

bool PeerMemory::reads_summaries(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto found = summaries_.find(peer);
  return found != summaries_.end() && found->second;
}

void PeerMemory::note(const std::string& peer, bool reads_summaries) {
  std::lock_guard lock(mutex_);
  summaries_[peer] = reads_summaries;
}

size_t PeerMemory::share(const std::string& peer, size_t largest) const {
  std::lock_guard lock(mutex_);
  auto found = shares_.find(peer);
  return found == shares_.end() ? largest : std::clamp(found->second, kSmallestShare, largest);
}

void PeerMemory::note_round(const std::string& peer, bool timed_out, size_t largest) {
  std::lock_guard lock(mutex_);
  auto [at, fresh] = shares_.emplace(peer, largest);
  at->second = timed_out ? std::max(kSmallestShare, at->second / 2)
                         : std::min(largest, at->second * 2);
}

bool PeerMemory::known_missing(const std::string& peer, const std::string& id,
                               std::string_view file, size_t ledger_lines) const {
  std::lock_guard lock(mutex_);
  auto of_peer = missing_.find(peer);
  if (of_peer == missing_.end()) return false;
  auto entry = of_peer->second.find(id);
  if (entry == of_peer->second.end() || entry->second.ledger_lines != ledger_lines) return false;
  const auto& files = entry->second.files;
  return std::find(files.begin(), files.end(), file) != files.end();
}

void PeerMemory::note_missing(const std::string& peer, const std::string& id,
                              std::string_view file, size_t ledger_lines) {
  std::lock_guard lock(mutex_);
  Missing& entry = missing_[peer][id];
  if (entry.ledger_lines != ledger_lines) entry = Missing{ledger_lines, {}};
  if (std::find(entry.files.begin(), entry.files.end(), file) == entry.files.end()) {
    entry.files.emplace_back(file);
  }
}
}  // namespace voruduv_studio::reconcile_sync
