/*
 * Accepts, denies or completes a single enrichment item, and queues an action-items pass for an
 * entry. Both handlers validate the body first, run one step on a pooled connection, and translate
 * the step's error text into a status. A decision goes to the ledger and then to the row, under
 * one merge lock, and listeners are notified only after both succeed. A pass is merely enqueued as
 * a job, so its reply says nothing about the result.
 */
#include <string>

#include <fmt/format.h>

#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/state.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"

// The owner's decisions on enrichment items, and passes run on request.
namespace voruduv_studio::handlers::entries {
namespace {

using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;

// The state and the verb describe the same decision, one for the row and one for the ledger, so
// patch_enrichment sets them together in each branch.
struct Decision {
  Gesture gesture;
  std::string kind;
  std::string item_id;
  std::string_view state;
  LedgerVerb verb = LedgerVerb::kEnrichmentAccepted;
};

// Checks the change, appends the ledger line, then writes the row. The checks and the directory
// come first because each can fail, and a failure there leaves no line behind.
Step<void> decide(db::Connection& db, const Decision& decision) {
  auto row = load_entry(db, decision.gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  // The change tried on the loaded row first, so an item or kind the entry lacks is refused
  // before a ledger line records a decision that never took effect.
  if (auto tried = store::entries::apply_enrichment_state(row->enrichments_json.value_or("{}"),
                                                          decision.kind, decision.item_id,
                                                          decision.state, "");
      !tried) {
    return step_error(tried.error());
  }
  auto dir = ensure_entry_dir(*row, decision.gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Held from the event's stamp to the state's write, so the state is what a merge gives.
  auto lock = store::ledger::hold_merge_lock();
  // The kind and item id travel in the event's data, since the verb alone does not say which item
  // was decided.
  auto event = store::ledger::append_after_latest(
      *dir, store::ledger::with_data(
                LedgerEvent::pellan(decision.verb, decision.gesture.device_id),
                Json::object({{"kind", decision.kind}, {"item_id", decision.item_id}})));
  if (!event) return step_error(event.error());
  // Stores the id of the event just appended with the new state, which ties the row to its ledger
  // line. The line already exists at this point, so an error here does not mean that nothing was
  // recorded.
  if (auto written = store::entries::set_enrichment_item_state(
          db, decision.gesture.id, decision.kind, decision.item_id, decision.state, event->id);
      !written) {
    return step_error(written.error());
  }
  return {};
}

Step<void> queue_pass(db::Connection& db, std::string_view id) {
  auto row = load_entry(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  const Json tiers = store::entries::parse_or_null(row->tiers_json);
  if (!store::entries::tier_present(tiers, store::entries::kT1Transcript)) {
    // The word "required" is what pass pairs with status 422, so this text and that pair must
    // change together.
    return step_error("T1 transcript required before a pass can run");
  }
  // The job name is fixed because pass refuses every kind except "action_items" before calling
  // this.
  if (auto queued = store::jobs::enqueue(db, id, "pass_action_items"); !queued) {
    return step_error(queued.error());
  }
  return {};
}

}  // namespace

void patch_enrichment(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const Json& body = *body_object;
  Decision decision;
  const std::string action = body_text(body, "action");
  if (action == "accept") {
    decision.state = "accepted";
    decision.verb = LedgerVerb::kEnrichmentAccepted;
  } else if (action == "deny") {
    decision.state = "denied";
    decision.verb = LedgerVerb::kEnrichmentDenied;
  } else if (action == "complete") {
    decision.state = "completed";
    decision.verb = LedgerVerb::kEnrichmentCompleted;
  } else {
    httpserver::send(error_reply(422, fmt::format("unknown action: {}", action)), response);
    return;
  }
  decision.kind = body_text(body, "kind");
  decision.item_id = body_text(body, "item_id");
  // Checked before a connection is taken. Whether the entry really has such an item is left to the
  // trial change in decide.
  if (decision.kind.empty() || decision.item_id.empty()) {
    httpserver::send(error_reply(422, "kind and item_id are required"), response);
    return;
  }
  decision.gesture = Gesture::of(request);

  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return decide(db, decision); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      // The pair gives 404 to an error saying that the entry has no items; the wording it matches
      // comes from the store.
      return map_step_error("patch_enrichment", outcome->error(), {{"has no items", 404}});
    }
    // Reached only after decide has returned without error, so the merge lock is already released
    // and the new state is written when listeners hear of it. The notifier is optional.
    if (request.state.entry_notifier) {
      request.state.entry_notifier->notify_entry_updated(decision.gesture.id);
    }
    Json reply = Json::object();
    reply["uuid"] = decision.gesture.id;
    reply["kind"] = decision.kind;
    reply["item_id"] = decision.item_id;
    reply["state"] = decision.state;
    return json_reply(reply);
  });
}

void pass(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const std::string kind = body_text(*body_object, "kind");
  if (kind != "action_items") {
    httpserver::send(error_reply(422, fmt::format("unknown or unsupported pass kind: {}", kind)),
                     response);
    return;
  }
  const std::string id(request.param("uuid"));
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return queue_pass(db, id); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      // Ties the two expected refusals of queue_pass to statuses: a missing entry gives 404, a
      // missing transcript 422.
      return map_step_error("pass", outcome->error(), {{"not found", 404}, {"required", 422}});
    }
    Json reply = Json::object();
    reply["status"] = "queued";
    reply["kind"] = kind;
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
