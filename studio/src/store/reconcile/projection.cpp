/*
 * Rebuilds what the database shows of an entry's tags and action items from a list of ledger
 * events that the caller passes in. Both rebuilds reduce the events to one winning decision per
 * key with Decisions and project only those winners, so the order of the list does not matter. The
 * winners are pointers into that list, which must stay unchanged until the call returns. The tag
 * rebuild opens no transaction and makes its writes one by one, while the action item rebuild
 * reads, patches and writes one JSON column inside its own write scope. An id without a row is a
 * success with nothing written.
 */
#include "store/reconcile/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "store/entries/entries.h"
#include "store/entries/tags.h"
#include "store/entries/update.h"

namespace voruduv_studio::store::reconcile {
namespace {

using ledger::LedgerEvent;
using utils::json::Json;

// The pointer leads into the event's own JSON, so it is good only as long as the event is. Data
// that is absent or not an object gives null, just as a missing key does.
const Json* data_member(const LedgerEvent& event, std::string_view key) {
  if (!event.data || !event.data->is_object()) return nullptr;
  auto found = event.data->find(key);
  return found == event.data->end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const LedgerEvent& event, std::string_view key) {
  const Json* value = data_member(event, key);
  // A member of another type reads as none, so callers cannot tell it from a missing one.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The tag value a decision is about: "tag_value", else "suggested_destination".
std::optional<std::string> tag_value_of(const LedgerEvent& event) {
  if (!event.data) return std::nullopt;
  // Presence decides, not type: a "tag_value" of null or 5 gives none here and does not fall
  // through to "suggested_destination".
  if (data_member(event, "tag_value") != nullptr) return string_member(event, "tag_value");
  return string_member(event, "suggested_destination");
}

// The latest decision per key in merge order, keys in ascending order: both independent of the
// order in which a studio's ledger file happens to hold the events.
struct Decisions {
  std::map<std::string, const LedgerEvent*> latest;

  void offer(const std::string& key, const LedgerEvent& event) {
    // For a key already present, emplace changes nothing and `it` leads to the current holder,
    // which gives way only to an event that ranks after it.
    auto [it, fresh] = latest.emplace(key, &event);
    if (!fresh && ledger::is_later(event, *it->second)) it->second = &event;
  }
};

}  // namespace

Status recompute_tag_projection(db::Connection& db, std::string_view id,
                                const std::vector<LedgerEvent>& events) {
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  if (!*row) return {};
  const auto& entry = **row;

  // A struck entry holds no tags, so it counts under none.
  if (std::any_of(events.begin(), events.end(),
                  [](const LedgerEvent& e) { return e.verb == "struck"; })) {
    // One strike anywhere in the list is enough, even if tag decisions rank after it. Only the tag
    // rows are cleared; the return below comes before `tag_json` and the accept stamp are touched.
    if (auto cleared = entries::replace_entry_tags(db, id, {}); !cleared) {
      return wrap(std::move(cleared), fmt::format("clearing tags of {}", id));
    }
    return {};
  }

  Decisions decisions;
  // The accept stamp is the latest accept or set of a tag still held (or of no value at all):
  // removing the only tag leaves the entry as it was without it.
  const LedgerEvent* accepted = nullptr;
  auto offer_stamp = [&](const LedgerEvent& event) {
    if (accepted == nullptr || ledger::is_later(event, *accepted)) accepted = &event;
  };
  for (const auto& event : events) {
    if (event.verb != "tag_accepted" && event.verb != "tag_dismissed") continue;
    if (auto value = tag_value_of(event)) {
      // A dismissal competes under the same key as an accept, which is how it can outrank one. A
      // dismissal that names no value has no effect.
      decisions.offer(*value, event);
    } else if (event.verb == "tag_accepted") {
      offer_stamp(event);
    }
  }
  // The winners are known only after the loop above. If "a" is accepted, then "b" is accepted and
  // later dismissed, the stamp comes from "a"; stamping while reading would have taken it from
  // "b".
  for (const auto& [value, latest] : decisions.latest) {
    if (latest->verb == "tag_accepted") offer_stamp(*latest);
  }

  std::vector<entries::EntryTagRow> rows;
  if (entry.tag_json) {
    auto tag = utils::json::parse(*entry.tag_json);
    if (tag && tag->is_object()) {
      auto state = tag->find("tag_state");
      auto destination = tag->find("suggested_destination");
      // The stored proposal is carried over only while its value has no decision of either kind.
      // Without the last condition a dismissed tag would come back as proposed, and an accepted
      // one would get two rows.
      if (state != tag->end() && *state == "proposed" && destination != tag->end() &&
          destination->is_string() &&
          !decisions.latest.contains(destination->get<std::string>())) {
        auto ts = tag->find("ts");
        rows.push_back({destination->get<std::string>(), "proposed", "model",
                        ts != tag->end() && ts->is_string() ? ts->get<std::string>()
                                                            : entry.created_at});
      }
    }
  }
  for (const auto& [value, latest] : decisions.latest) {
    const LedgerEvent& event = *latest;
    // A dismissed tag is dropped by being left out of `rows`, since the replace below takes the
    // whole set.
    if (event.verb != "tag_accepted") continue;
    std::string state = string_member(event, "mode") == "set" ? "manually_tagged" : "accepted";
    if (auto facet = string_member(event, "facet")) {
      // Only records the facet in the vocabulary; the row itself comes from the replace below.
      (void)entries::upsert_entry_tag(db, id, value, state, "pellan", event.ts, *facet);
    }
    rows.push_back({value, state, "pellan", event.ts});
  }
  if (auto replaced = entries::replace_entry_tags(db, id, rows); !replaced) {
    return wrap(std::move(replaced), fmt::format("replacing tags of {}", id));
  }
  std::vector<db::models::EntryTag> tagged;
  for (const auto& r : rows) tagged.push_back({std::string(id), r.tag_value, r.state, r.source, r.ts});
  auto derived = entries::derive_tag_json_from_entry_tags(
      tagged, entry.tag_json ? std::optional<std::string_view>(*entry.tag_json) : std::nullopt);
  // When nothing is derived, the stored `tag_json` stays as it was.
  if (derived) {
    if (auto updated = entries::update_tag_json(db, id, *derived); !updated) {
      return wrap(std::move(updated), fmt::format("writing tag_json of {}", id));
    }
  }
  // Stays none when no accept is left standing, which clears a stored stamp. The comparison spares
  // the write when the stamp has not changed.
  std::optional<std::string_view> stamp;
  if (accepted != nullptr) stamp = accepted->ts;
  if (stamp != entry.tag_accepted_at) {
    if (auto set = entries::set_tag_accepted_at(db, id, stamp); !set) {
      return wrap(std::move(set), fmt::format("writing the accept stamp of {}", id));
    }
  }
  return {};
}

Status recompute_enrichment_projection(db::Connection& db, std::string_view id,
                                       const std::vector<LedgerEvent>& events) {
  if (events.empty()) return {};
  Decisions decisions;
  for (const auto& event : events) {
    if (event.verb != "enrichment_accepted" && event.verb != "enrichment_denied" &&
        event.verb != "enrichment_completed") {
      continue;
    }
    if (auto item = string_member(event, "item_id")) decisions.offer(*item, event);
  }
  // Leaving here means a ledger without item decisions never takes the write lock.
  if (decisions.latest.empty()) return {};

  // IMMEDIATE takes the write lock before the read, so a pass writing the same column waits
  // instead of having its change overwritten by this rebuild.
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return wrap(std::move(transaction), "rebuilding action items");
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  // This return and the ones up to the update come before anything is written, so leaving the
  // scope uncommitted loses nothing.
  if (!*row) return {};
  const auto& text = (*row)->enrichments_json;
  if (!text || text->empty() || *text == "{}") return {};
  auto value = utils::json::parse(*text);
  if (!value) return {};
  if (value->is_object()) {
    // Decisions patch items that are already stored and never add one. With
    // {"x":{"items":[{"id":"a1"}]}} and a winning "enrichment_completed" event "e7" for "a1", the
    // item gains "state":"completed" and "source_event":"e7". Items without a decision and layers
    // of another shape pass through untouched.
    for (auto& [kind, layer] : value->items()) {
      if (!layer.is_object()) continue;
      auto items = layer.find("items");
      if (items == layer.end() || !items->is_array()) continue;
      for (auto& item : *items) {
        if (!item.is_object()) continue;
        auto item_id = item.find("id");
        if (item_id == item.end() || !item_id->is_string()) continue;
        auto decision = decisions.latest.find(item_id->get<std::string>());
        if (decision == decisions.latest.end()) continue;
        const LedgerEvent& event = *decision->second;
        // The filter above lets only three verbs in, so the last branch can only be
        // "enrichment_denied".
        item["state"] = event.verb == "enrichment_accepted"    ? "accepted"
                        : event.verb == "enrichment_completed" ? "completed"
                                                               : "denied";
        item["source_event"] = event.id;
      }
    }
  }
  if (auto updated = entries::update_enrichments(db, id, utils::json::dump(*value)); !updated) {
    return wrap(std::move(updated), fmt::format("writing enrichments of {}", id));
  }
  if (auto committed = transaction->commit(); !committed) {
    return wrap(std::move(committed), "rebuilding action items");
  }
  return {};
}

}  // namespace voruduv_studio::store::reconcile
