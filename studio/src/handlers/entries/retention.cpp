/*
 * Serves two requests that act on an entry's audio and one that reports on retention. Both actions
 * pass through audio_gesture, which runs the given step and answers with the word it returns, so
 * repeating a finished request yields an "already" word and not an error. Each step loads the row,
 * requires a confirmed transcript and checks that the audio is still there before it changes
 * anything. Authorizing records an event and a mark, while releasing hands the entry to
 * release_t0_audio.
 */
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "handlers/entries/t0.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/ledger.h"

// What becomes of an entry's audio once its transcript is confirmed: reclaim authorization,
// release, and the report of both postures with the reclaim queue.
namespace voruduv_studio::handlers::entries {
namespace {

using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;

bool t1_confirmed(const Json& tiers) {
  return store::entries::approval_state(tiers, store::entries::kT1Transcript) == "confirmed";
}

// Only a boolean true counts; a missing tier, a missing key or a value of another type means not
// yet authorized.
bool reclaim_authorized(const Json& tiers) {
  if (!tiers.is_object()) return false;
  auto audio = tiers.find(store::entries::kT0Audio);
  if (audio == tiers.end() || !audio->is_object()) return false;
  auto found = audio->find("reclaim_authorized");
  return found != audio->end() && found->is_boolean() && found->get<bool>();
}

Step<std::string> authorize(db::Connection& db, const Gesture& gesture) {
  // The test and the write under one write lock, so two requests at once authorize once.
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return step_error(transaction.error());
  // Loaded inside the transaction, so the checks below judge the same state that the write will
  // change.
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  const Json tiers = parse_column(row->tiers_json);
  // The word "confirmed" in this text is what audio_gesture ties to status 409, so rewording it
  // can change the answer's status.
  if (!t1_confirmed(tiers)) return step_error("authorize_reclaim requires t1_transcript confirmed");
  // Audio counts as gone only when its `present` is the boolean false; with no such record the
  // step goes on.
  if (!t0_present(tiers)) return std::string("already_released");
  if (reclaim_authorized(tiers)) return std::string("already_authorized");
  auto dir = ensure_entry_dir(*row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const LedgerEvent event = store::ledger::with_tier(
      LedgerEvent::pellan(LedgerVerb::kReclaimAuthorized, gesture.device_id), "t0_audio");
  // The event goes to the ledger first because the database mark stores its id. If the append
  // fails, no mark is made that points to an event the ledger lacks.
  if (auto appended = store::ledger::append(*dir, event); !appended) {
    return step_error(appended.error());
  }
  if (auto marked = store::entries::set_reclaim_authorized(db, gesture.id, event.id); !marked) {
    return step_error(marked.error());
  }
  // The word "authorized" is returned only after the commit has succeeded; a failed commit is an
  // error even though the event is in the ledger.
  if (auto committed = transaction->commit(); !committed) return step_error(committed.error());
  return std::string("authorized");
}

// Depends on the confirmed transcript alone and does not look at the reclaim mark.
Step<std::string> release_audio(db::Connection& db, const Gesture& gesture) {
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  const Json tiers = parse_column(row->tiers_json);
  if (!t1_confirmed(tiers)) return step_error("release requires t1_transcript confirmed");
  if (!t0_present(tiers)) return std::string("already_released");
  auto dir = ensure_entry_dir(*row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto released =
      release_t0_audio(db, gesture.id, *dir, gesture.data_root, gesture.device_id, "release");
  if (!released) return std::unexpected(std::move(released.error()));
  // A false result means the call released nothing, which is answered with the same word as the
  // earlier check.
  return std::string(*released ? "released" : "already_released");
}

using StepFn = Step<std::string> (*)(db::Connection&, const Gesture&);

void audio_gesture(const httpserver::RouteRequest& request, httpserver::Response& response,
                   std::string_view handler, StepFn step) {
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return step(db, gesture); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      // The pairs link words in the step's error text to a status: an unconfirmed transcript gives
      // 409 and an unknown entry 404.
      return map_step_error(handler, outcome->error(), {{"not found", 404}, {"confirmed", 409}});
    }
    Json reply = Json::object();
    reply["uuid"] = gesture.id;
    reply["status"] = **outcome;
    return json_reply(reply);
  });
}

}  // namespace

void authorize_reclaim(const httpserver::RouteRequest& request, httpserver::Response& response) {
  audio_gesture(request, response, "authorize_reclaim", &authorize);
}

void release(const httpserver::RouteRequest& request, httpserver::Response& response) {
  audio_gesture(request, response, "release", &release_audio);
}

void retention(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const config::RetentionConfig& postures = request.state.config.retention;
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    // Returns the failure instead of an empty list, so the check below can tell an unreadable
    // queue from one with nothing in it.
    auto queue = with_conn(pool, [](db::Connection& db) -> Step<std::vector<std::string>> {
      auto ids = store::entries::reclaim_queue(db);
      if (!ids) return step_error(ids.error());
      return std::move(*ids);
    });
    if (!queue) return std::move(queue.error());
    // An empty queue here would tell the owner nothing awaits reclaim when the truth is unknown.
    if (!*queue) return internal_err(fmt::format("retention: {}", queue->error()));
    Json reply = Json::object();
    reply["reclaim"] = config::to_text(postures.reclaim);
    reply["release"] = config::to_text(postures.release);
    // An entry queue with no ids becomes an empty array, not null.
    reply["reclaim_queue"] = **queue;
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
