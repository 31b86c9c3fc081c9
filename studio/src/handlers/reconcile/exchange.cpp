#include <algorithm>
#include <exception>
#include <stop_token>
#include <unordered_set>

#include "handlers/reconcile/reconcile.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/content.h"
#include "store/entries/entries.h"
#include "store/opinions.h"
#include "store/reconcile/reconcile.h"
#include "utils/time.h"

// POST /reconcile/exchange: the responding side of a peer's sync pass.
namespace voruduv_studio::handlers::reconcile {
namespace {

namespace rec = store::reconcile;

struct PushedEntry {
  std::string uuid;
  bool is_new = false;
};

// What the database work of one exchange produced, for the reply and the notices after it.
struct ExchangeWork {
  rec::ExchangeResponse response;
  bool adopted = false;
  std::vector<PushedEntry> pushed;
  std::vector<std::string> arrived;  // entries the push created here
};

// The error text a failed step answers with: only what the step itself was doing.
std::unexpected<std::string> step_failure(const Error& error) {
  return std::unexpected(error.outermost());
}

std::expected<ExchangeWork, std::string> run_exchange(db::Connection& db,
                                                      const std::filesystem::path& data_root,
                                                      const rec::ExchangeRequest& request,
                                                      std::string_view peer,
                                                      std::stop_token stop) {
  ExchangeWork work;
  const auto received = utils::time::now();
  const auto clock = rec::PeerClock::measure(request.sent_at, received, received);
  auto outcome = rec::reconcile_peer_epoch(db, data_root, request.epoch, clock, peer);
  if (!outcome) return step_failure(outcome.error());
  work.adopted = *outcome == rec::EpochOutcome::kAdopted;
  const bool peer_behind = *outcome == rec::EpochOutcome::kPeerBehind ||
                           *outcome == rec::EpochOutcome::kRefused;
  if (!peer_behind && !request.push.empty()) {
    auto applied = rec::apply_delta(db, data_root, request.push, stop);
    if (!applied) return step_failure(applied.error());
    const std::unordered_set<std::string> created(applied->created.begin(),
                                                  applied->created.end());
    for (const auto& payload : request.push) {
      work.pushed.push_back({payload.stub.uuid, created.contains(payload.stub.uuid)});
    }
    work.arrived = std::move(applied->created);
  }
  if (auto merged = store::opinions::merge_incoming(db, data_root, request.opinions, clock, peer);
      !merged) {
    return step_failure(merged.error());
  }
  rec::Scope scope;
  if (request.summary_form()) {
    // Only which buckets differ, and this studio's ids in them; the initiator asks for the
    // entries of those buckets next, naming its own ids in them.
    auto mine = rec::local_summary(db, data_root, stop);
    if (!mine) return step_failure(mine.error());
    work.response.scope = rec::differing_buckets(*mine, *request.summary);
    scope = rec::scope_of(work.response.scope);
  } else {
    // A request with a scope names only the ids of those buckets, and is answered for them alone.
    scope = rec::scope_of(request.scope);
    auto delta = rec::delta_for_peer(db, data_root, request.known_ids, scope, stop);
    if (!delta) return step_failure(delta.error());
    const size_t most = std::clamp<uint64_t>(request.limit.value_or(rec::kMaxAnswerEntries), 1,
                                             rec::kMaxAnswerEntries);
    if (delta->size() > most) {
      delta->resize(most);
      work.response.more = true;
    }
    work.response.entries = std::move(*delta);
  }
  auto files = store::content::list_files(db, data_root, request.want_files,
                                          rec::kMaxListedEntries, stop);
  if (!files) return step_failure(files.error());
  work.response.files = std::move(files->files);
  work.response.sizes = std::move(files->sizes);
  // An initiator that states a limit reads this studio's ids only from the round that ends its
  // asking, so a summary or a cut-short answer leaves them out: on a thin link they were most of
  // every answer.
  const bool later_round = request.limit && (request.summary_form() || work.response.more);
  if (!later_round) {
    auto known = rec::local_known_ids(db, data_root, scope, stop);
    if (!known) return step_failure(known.error());
    work.response.my_known_ids = std::move(*known);
  }
  auto epoch = store::epoch::get(db);
  if (!epoch) return step_failure(epoch.error());
  work.response.epoch = std::move(*epoch);
  auto cells = store::opinions::get_shareable(db);
  if (!cells) return step_failure(cells.error());
  work.response.opinions = std::move(*cells);
  work.response.summaries = true;
  work.response.sent_at = utils::time::now_iso8601();
  return work;
}

httpserver::Reply error_json(int status, std::string_view message) {
  return httpserver::catchers::json_error(status, message);
}

httpserver::Reply answer(const httpserver::RouteRequest& request) {
  auto document = rec::parse_document(request.body);
  if (!document) return *httpserver::catchers::for_status(400, request.http.target);
  auto exchange = rec::read_request(*document);
  if (!exchange) return httpserver::catchers::unprocessable(request.http.target);
  if (!request.state.db_pool) return httpserver::catchers::internal_error();

  std::expected<ExchangeWork, std::string> work;
  // A studio stopping ends the exchange within the payload or ledger read in hand; what was
  // applied stays and the peer's next pass brings the rest.
  const std::stop_token stop = request.state.shutdown.get_token();
  try {
    auto lease = request.state.db_pool->checkout();
    if (!lease) return error_json(500, lease.error().message());
    const PeerAuth* caller = admitted_peer(request);
    work = run_exchange(lease->connection(), request.state.config.data_root, *exchange,
                        caller != nullptr ? std::string_view(caller->device_id) : "", stop);
  } catch (const std::exception&) {
    return error_json(500, "task panicked");
  }
  if (stop.stop_requested()) return error_json(503, "studio stopping");
  if (!work) return error_json(500, work.error());

  // Announced only once everything above has succeeded.
  if (const auto& notifier = request.state.entry_notifier) {
    if (work->adopted) notifier->notify_log_cleared();
    for (const auto& pushed : work->pushed) {
      if (pushed.is_new) {
        notifier->notify_new_entry(pushed.uuid);
      } else {
        notifier->notify_entry_updated(pushed.uuid);
      }
    }
    // The memo arrived here, whichever side began the pass.
    if (const PeerAuth* peer = admitted_peer(request); peer != nullptr) {
      notifier->notify_entries_arrived(work->arrived,
                                       entry_notifier::DeviceRef::studio(peer->device_id));
    }
  }
  return httpserver::Reply{200, "application/json", rec::write_response(work->response), {}};
}

}  // namespace

void exchange(const httpserver::RouteRequest& request, httpserver::Response& response) {
  httpserver::send(answer(request), response);
}

}  // namespace voruduv_studio::handlers::reconcile
