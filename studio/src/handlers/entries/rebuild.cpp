/*
 * Answers two requests that put a cleaning stage into the job queue for an entry. Each handler
 * checks the body, runs its step function on a pooled connection and turns the Outcome into a
 * Reply with to_reply. Rebuild finds the hand-corrected tier in a fixed table, resets approvals
 * and writes ledger events for the present tiers above it, then queues the stage right above.
 * Upgrade looks only at which tiers are present and queues at most one stage towards the target.
 */
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "utils/log.h"

// Rebuild of the cleaned tiers above a hand-corrected one, and upgrade to a missing cleaned tier.
// Both only queue work for the pipeline.
namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;
using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;
using utils::log::kv;

// One row of the rebuild table: a hand tier, the stage right above it and the tiers above it.
struct RebuildFrom {
  // Compared with the row's body_tier_pin, while hand_tier is compared with the from_tier of the
  // request; both lead to the same table row.
  std::string_view pin;
  std::string_view hand_tier;
  fsroot::TierFile hand_file;
  std::string_view stage;
  std::array<std::string_view, 3> above;  // empty texts past the last
};

// Each row names one stage but lists all the tiers above the hand. From t1_transcript only
// clean_t2 is queued, while T2, T3 and T4 are all marked as reprocessed where present.
constexpr std::array<RebuildFrom, 3> kRebuildTable = {{
    {"t1_pellan",
     "t1_transcript",
     fsroot::TierFile::kT1Pellan,
     "clean_t2",
     {"t2_punctuated", "t3_structured", "t4_tagged"}},
    {"t2_pellan",
     "t2_punctuated",
     fsroot::TierFile::kT2Pellan,
     "clean_t3",
     {"t3_structured", "t4_tagged", ""}},
    {"t3_pellan", "t3_structured", fsroot::TierFile::kT3Pellan, "clean_t4", {"t4_tagged", "", ""}},
}};

// A refusal with its own status; a database or file failure is an internal error instead, so no
// text from below can be mistaken for a refusal.
struct Outcome {
  int status = 200;
  Json body;
  // When set, to_reply uses this text alone and ignores status and body.
  std::optional<std::string> internal;  // logged, answered 500
};

Outcome refused(int status, std::string text) {
  Json body = Json::object();
  body["error"] = std::move(text);
  return Outcome{status, std::move(body), std::nullopt};
}
Outcome internal(std::string text) {
  return Outcome{500, Json(), std::move(text)};
}
Outcome internal(const Error& error) {
  return internal(error.message());
}

// The id of the last "hand_laid" event on the tier; none when the ledger cannot be read.
std::optional<std::string> last_hand_laid(const fs::path& dir, std::string_view tier) {
  auto events = store::ledger::read(dir);
  if (!events) return std::nullopt;
  // Walks from the end, so a tier corrected by hand several times yields the event appended last.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (it->verb == "hand_laid" && it->tier == tier) return it->id;
  }
  return std::nullopt;
}

// Every refusal comes before the first write, so a refused rebuild leaves approvals, ledger and
// queue as they were.
Outcome rebuild_step(db::Connection& db, const Gesture& gesture,
                     const std::optional<std::string>& from_tier) {
  auto found = store::entries::get_by_id(db, gesture.id);
  if (!found) return internal(found.error());
  // Two layers again: the outer error is a failed query, the empty inner value is an id with no
  // row.
  if (!*found) return refused(404, "entry not found");
  const db::models::Entry& row = **found;
  auto struck = store::entries::is_struck(db, gesture.id);
  if (!struck) return internal(struck.error());
  if (*struck) return refused(410, "entry is struck");

  std::string hand_tier;
  // A tier named in the request wins over the row's pin. Without one, a pin of "t2_pellan" gives
  // "t2_punctuated", and a row with no matching pin is refused.
  if (from_tier) {
    hand_tier = *from_tier;
  } else {
    for (const auto& from : kRebuildTable) {
      if (row.body_tier_pin == from.pin) hand_tier = from.hand_tier;
    }
    if (hand_tier.empty()) {
      return refused(422, "no pellan hand to rebuild from (no body_tier_pin set)");
    }
  }
  // Points into the constexpr table, so it stays valid for the whole step. Text from the request
  // that matches no row, including an empty one, leaves it null and is refused.
  const RebuildFrom* from = nullptr;
  for (const auto& candidate : kRebuildTable) {
    if (candidate.hand_tier == hand_tier) from = &candidate;
  }
  if (from == nullptr) {
    return refused(422, fmt::format("cannot rebuild from tier: {}; nothing above it", hand_tier));
  }

  auto key = fsroot::EntryKey::parse(row.id, row.stardate);
  if (!key) return internal(key.error());
  const fs::path dir = fsroot::entry_dir(*key, gesture.data_root);
  std::error_code ec;
  // Looks at the directory entry itself without following a link, so a link counts even if its
  // target is gone. With the error code nothing is thrown; a lookup that fails reads as no hand
  // file.
  if (!fs::exists(fs::symlink_status(dir / fsroot::file_name(from->hand_file), ec))) {
    return refused(422,
                   fmt::format("no pellan hand on {}; lay a hand before rebuilding", hand_tier));
  }
  // Looked up once, so all the events below cite the same correction. An unreadable ledger gives
  // none, and the rebuild goes on without the source_event field.
  const std::optional<std::string> source_event = last_hand_laid(dir, hand_tier);

  const Json tiers = store::entries::parse_or_null(row.tiers_json);
  for (std::string_view tier : from->above) {
    // Skips the padding and the tiers that do not exist yet. From t1_transcript with only T2 and
    // T3 present, two events are written and none for T4.
    if (tier.empty() || !store::entries::tier_present(tiers, tier)) continue;
    // Only the approvals of T2 and T3 are reset; a present T4 skips this and still gets its ledger
    // event.
    if (tier != store::entries::kT4Tagged) {
      if (auto reset = store::entries::set_tier_approval(db, gesture.id, tier, "none", "");
          !reset) {
        // A failed reset is logged and the loop goes on, so the rebuild can still be answered as
        // queued.
        spdlog::warn("rebuild: approval reset failed {} {} {}", kv("entry_id", gesture.id),
                     kv("tier", tier), kv("error", reset.error().message()));
      }
    }
    Json data = Json::object();
    data["trigger"] = "hand_laid";
    data["from_tier"] = hand_tier;
    if (source_event) data["source_event"] = *source_event;
    const LedgerEvent event = store::ledger::with_data(
        store::ledger::with_tier(LedgerEvent::studio(LedgerVerb::kReprocessed, gesture.device_id),
                                 std::string(tier)),
        std::move(data));
    if (auto appended = store::ledger::append(dir, event); !appended) {
      spdlog::warn("rebuild: reprocessed ledger append failed {} {} {}", kv("entry_id", gesture.id),
                   kv("tier", tier), kv("error", appended.error().message()));
    }
  }

  // The one write that decides the answer: failures in the loop above only warn, but without a
  // queued job nothing would be rebuilt, so this one is returned.
  if (auto queued = store::jobs::enqueue(db, gesture.id, from->stage); !queued) {
    return internal(queued.error());
  }
  Json body = Json::object();
  body["status"] = "queued";
  body["from_tier"] = hand_tier;
  body["stages"] = Json::array({std::string(from->stage)});
  return Outcome{200, std::move(body), std::nullopt};
}

Json queued(std::string_view stage) {
  Json body = Json::object();
  body["status"] = "queued";
  body["stages"] = Json::array({std::string(stage)});
  return body;
}

// Queues one stage per call, the lowest that is needed. For target "t3" a missing T2 gives
// "clean_t2"; only with T2 present and T3 missing does it give "clean_t3".
Outcome upgrade_step(db::Connection& db, std::string_view id, const std::string& target) {
  auto found = store::entries::get_by_id(db, id);
  if (!found) return internal(found.error());
  if (!*found) return refused(404, "entry not found");
  const Json tiers = store::entries::parse_or_null((*found)->tiers_json);
  using store::entries::tier_present;
  // Answered with status 200, so a client has to read `status` in the body to notice that nothing
  // was queued. This comes before the target is examined.
  if (!tier_present(tiers, store::entries::kT1Transcript)) {
    Json body = Json::object();
    body["status"] = "error";
    body["message"] = "T1 transcript required before upgrade";
    return Outcome{200, std::move(body), std::nullopt};
  }
  const bool t2 = tier_present(tiers, store::entries::kT2Punctuated);
  const bool t3 = tier_present(tiers, store::entries::kT3Structured);
  // Stays empty when nothing is missing, which is how "already_present" is told from work to
  // queue.
  std::string_view stage;
  if (target == "t2") {
    if (!t2) stage = "clean_t2";
  } else if (target == "t3") {
    // T2 is tested before T3, so its absence queues "clean_t2" even when a T3 is present.
    if (!t2) {
      stage = "clean_t2";
    } else if (!t3) {
      stage = "clean_t3";
    }
  } else {
    return refused(422, fmt::format("unknown target_tier: {}", target));
  }
  if (stage.empty()) return Outcome{200, Json::object({{"status", "already_present"}}), {}};
  if (auto enqueued = store::jobs::enqueue(db, id, stage); !enqueued) {
    return internal(enqueued.error());
  }
  return Outcome{200, queued(stage), std::nullopt};
}

// A value of the wrong type reads like a missing one. Rebuild thus ignores a numeric from_tier and
// uses the pin, while upgrade tests the type itself before calling this.
std::optional<std::string> string_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Reply to_reply(std::string_view handler, Outcome outcome) {
  if (outcome.internal) return internal_err(fmt::format("{}: {}", handler, *outcome.internal));
  return json_reply(outcome.body, outcome.status);
}

}  // namespace

void rebuild(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const std::optional<std::string> from_tier = string_member(*body_object, "from_tier");
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) -> Step<Outcome> {
      return rebuild_step(db, gesture, from_tier);
    });
    if (!outcome) return std::move(outcome.error());
    // Three outcomes are peeled off in turn: a ready Reply, a step error answered as internal, and
    // the Outcome with its own status.
    if (!*outcome) return internal_err(fmt::format("rebuild: {}", outcome->error()));
    return to_reply("rebuild", std::move(**outcome));
  });
}

void upgrade(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  // Without this test a list or a number would read as having no target_tier and would quietly be
  // upgraded to the default.
  if (!body_object->is_object()) {
    httpserver::send(error_reply(422, "the body must be an object"), response);
    return;
  }
  if (auto given = body_object->find("target_tier");
      given != body_object->end() && !given->is_string()) {
    httpserver::send(error_reply(422, "target_tier must be a string"), response);
    return;
  }
  // Only an absent key gets the default "t3"; a string other than "t2" or "t3" is refused later,
  // in upgrade_step.
  const std::string target = string_member(*body_object, "target_tier").value_or("t3");
  const std::string id(request.param("uuid"));
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(
        pool, [&](db::Connection& db) -> Step<Outcome> { return upgrade_step(db, id, target); });
    if (!outcome) return std::move(outcome.error());
    // A pool failure or time-out is the studio's fault, not the request's: 500, never 422.
    if (!*outcome) return internal_err(fmt::format("upgrade: {}", outcome->error()));
    return to_reply("upgrade", std::move(**outcome));
  });
}

}  // namespace voruduv_studio::handlers::entries
