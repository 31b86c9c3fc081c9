/*
 * Records or withdraws the approval of one tier of an entry, and can release the entry's audio as
 * a consequence. The handler checks the JSON body and turns it into a gesture, then runs one
 * database step on a pooled connection. That step tries the change on the loaded row, writes it
 * together with a ledger line, performs the release if it applies, and rereads the row for the
 * reply. The order matters: a refused change must leave no ledger line, and the release depends on
 * an approval that was actually written.
 */
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "handlers/entries/t0.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/update.h"
#include "store/ledger.h"

namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;
using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;

// One approval gesture, copied out of the request for the blocking step.
struct Confirmation {
  std::string id;
  std::string tier;
  // A view suffices because patch_confirm assigns only string literals, which outlive the request.
  std::string_view approval;  // "confirmed", or "none" to withdraw it
  // Has no default, so each accepted action must set it along with the approval.
  LedgerVerb verb;
  std::string device_id;
  fs::path data_root;
  bool release_after_confirm = false;
};

// What the reply needs from the step: the approval as stored afterwards, and whether this call
// released the audio.
struct Confirmed {
  Json approval;
  bool released = false;
};

Step<Confirmed> confirm(db::Connection& db, const Confirmation& gesture) {
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no row has this id.
  auto row = store::entries::get_by_id(db, gesture.id);
  if (!row) return step_error(row.error());
  if (!*row) return step_error("entry not found");
  // The same transformation the write runs, tried on the row first, so a tier the entry does not
  // have is refused before its ledger line is written.
  if (auto tried = store::entries::apply_tier_approval((*row)->tiers_json, gesture.tier,
                                                       gesture.approval, "");
      !tried) {
    return step_error(tried.error());
  }
  auto dir = ensure_entry_dir(**row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // The callback receives the stamped ledger event and passes its id and time to the row update,
  // so the stored approval refers to the very line that records it.
  auto event = change_with_line(
      db, gesture.data_root, gesture.id, *dir,
      store::ledger::with_tier(LedgerEvent::pellan(gesture.verb, gesture.device_id), gesture.tier),
      [&](LedgerEvent& stamped) -> Step<void> {
        if (auto written = store::entries::set_tier_approval(
                db, gesture.id, gesture.tier, gesture.approval, stamped.id, stamped.ts);
            !written) {
          return step_error(written.error());
        }
        return {};
      });
  if (!event) return std::unexpected(std::move(event.error()));

  Confirmed result;
  // All three conditions must hold. Under the after-confirm posture, "confirm" on "t1_transcript"
  // releases, while "unconfirm" on it, or "confirm" on another tier, leaves released false.
  if (gesture.release_after_confirm && gesture.approval == "confirmed" &&
      gesture.tier == "t1_transcript") {
    // Confirming the transcript lets the audio go under that posture, unless it is gone already.
    auto released = release_t0_audio(db, gesture.id, *dir, gesture.data_root, gesture.device_id,
                                     "after_confirm release");
    if (!released) return std::unexpected(std::move(released.error()));
    result.released = *released;
  }

  // The first row was loaded before the writes, so its tiers are stale; the reply reports the
  // approval from a fresh read.
  auto reread = store::entries::get_by_id(db, gesture.id);
  if (!reread) return step_error(reread.error());
  if (!*reread) return step_error("entry not found");
  result.approval = tier_approval(parse_column((*reread)->tiers_json), gesture.tier);
  return result;
}

}  // namespace

void patch_confirm(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const Json& body = *body_object;
  const std::string action = body_text(body, "action");
  Confirmation gesture;
  if (action == "confirm") {
    gesture.approval = "confirmed";
    gesture.verb = LedgerVerb::kConfirmed;
  } else if (action == "unconfirm") {
    gesture.approval = "none";
    gesture.verb = LedgerVerb::kUnconfirmed;
  } else {
    httpserver::send(
        error_reply(422, fmt::format("unknown action: {}; expected confirm|unconfirm", action)),
        response);
    return;
  }
  // Only emptiness is checked here. A tier name the entry does not have is refused later, by the
  // trial change in confirm.
  gesture.tier = body_text(body, "tier");
  if (gesture.tier.empty()) {
    httpserver::send(error_reply(422, "tier is required"), response);
    return;
  }
  const config::Config& config = request.state.config;
  gesture.id = std::string(request.param("uuid"));
  gesture.device_id = ledger_device_id(config);
  gesture.data_root = config.data_root;
  gesture.release_after_confirm = config.retention.release == config::ReleasePosture::kAfterConfirm;

  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    // The outer result fails with a finished reply, the inner one with the step's error text,
    // which still has to be mapped to a status.
    auto outcome = with_conn(pool, [&](db::Connection& db) { return confirm(db, gesture); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) return map_step_error("patch_confirm", outcome->error());
    Json reply = Json::object();
    reply["uuid"] = gesture.id;
    reply["tier"] = gesture.tier;
    reply["action"] = action;
    reply["approval"] = std::move((*outcome)->approval);
    reply["released"] = (*outcome)->released;
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
