#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/tags.h"
#include "store/ledger.h"
#include "utils/log.h"

// The owner's answer to an entry's tag: accept, dismiss or set one of the owner's own.
namespace voruduv_studio::handlers::entries {
namespace {

using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;
using utils::log::kv;

enum class TagAction { kAccept, kDismiss, kSet, kUnknown };

struct TagGesture {
  Gesture gesture;
  std::string action_text;
  TagAction action = TagAction::kUnknown;
  std::optional<std::string> tag_value;
  std::optional<std::string> facet;
};

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The event's data: value keys, facet, confidence (accept only) and mode, each when it applies.
Json event_data(const TagGesture& tag, const std::optional<std::string>& value,
                std::optional<double> confidence) {
  Json data = Json::object();
  if (value) {
    data["tag_value"] = *value;
    data["suggested_destination"] = *value;
  }
  if (tag.facet) data["facet"] = *tag.facet;
  if (tag.action == TagAction::kAccept && confidence) data["confidence"] = *confidence;
  if (tag.action == TagAction::kAccept) data["mode"] = "accept";
  if (tag.action == TagAction::kSet) data["mode"] = "set";
  return data;
}

Step<void> answer_tag(db::Connection& db, const TagGesture& tag) {
  auto located = load_entry(db, tag.gesture.id);
  if (!located) return std::unexpected(std::move(located.error()));
  if (tag.action == TagAction::kUnknown) {
    return step_error(fmt::format("unknown action: {}", tag.action_text));
  }
  if (tag.action == TagAction::kSet && !tag.tag_value) {
    return step_error("tag_value (or destination) required for action=set");
  }
  auto dir = ensure_entry_dir(*located, tag.gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const LedgerVerb verb =
      tag.action == TagAction::kDismiss ? LedgerVerb::kTagDismissed : LedgerVerb::kTagAccepted;
  // The event is stamped first: its time is the accept stamp, as a merge of the ledger rebuilds it.
  auto change = [&](LedgerEvent& event) -> Step<void> {
    // The row is read under the write lock, so the event names the suggestion the change replaced.
    auto row = load_entry(db, tag.gesture.id);
    if (!row) return std::unexpected(std::move(row.error()));
    // A struck entry's tag can still be answered, and the answer kept in its ledger, but the
    // entry lists under no tag: a deleted memo must not come back through a tag's listing.
    auto struck = store::entries::is_struck(db, tag.gesture.id);
    if (!struck) return step_error(struck.error());

    const Json stored = store::entries::parse_or_null(row->tag_json.value_or(""));
    std::optional<double> confidence;
    if (stored.is_object()) {
      auto found = stored.find("confidence");
      if (found != stored.end() && found->is_number()) confidence = found->get<double>();
    }
    const std::optional<std::string> value =
        tag.tag_value ? tag.tag_value : string_member(stored, "suggested_destination");
    event.data = event_data(tag, value, confidence);

    Status changed;
    switch (tag.action) {
      case TagAction::kAccept:
        changed = store::entries::accept_tag(db, tag.gesture.id, event.ts);
        break;
      case TagAction::kDismiss:
        changed = store::entries::dismiss_tag(db, tag.gesture.id);
        break;
      case TagAction::kSet:
        changed = store::entries::set_tag_destination(db, tag.gesture.id, *tag.tag_value, event.ts);
        break;
      case TagAction::kUnknown:
        break;
    }
    if (!changed) return step_error(changed.error());

    // The tag rows follow the gesture as peer sync would rebuild them from this event; without
    // them an accepted tag would never list the entry under it.
    if (value && !*struck) {
      Status rows = tag.action == TagAction::kDismiss
                        ? store::entries::delete_entry_tag(db, tag.gesture.id, *value)
                        : store::entries::upsert_entry_tag(
                              db, tag.gesture.id, *value,
                              tag.action == TagAction::kSet ? "manually_tagged" : "accepted",
                              "pellan", event.ts, tag.facet);
      if (!rows) return step_error(rows.error());
      if (tag.action == TagAction::kDismiss) {
        if (auto settled = store::entries::settle_after_removal(db, tag.gesture.id); !settled) {
          return step_error(settled.error());
        }
      }
    }
    return {};
  };
  auto done = change_with_line(db, tag.gesture.data_root, tag.gesture.id, *dir,
                               LedgerEvent::pellan(verb, tag.gesture.device_id), change);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

struct TagReply {
  std::string tag_state;
  std::optional<std::string> accepted_at;
};

// The row as it stands after the change; any failure reads as no state.
TagReply read_back(const db::DbPool& pool, std::string_view id) {
  TagReply reply;
  auto row = with_conn(
      pool, [&](db::Connection& db) -> Step<db::models::Entry> { return load_entry(db, id); });
  if (!row || !*row) return reply;
  const Json stored = store::entries::parse_or_null((*row)->tag_json.value_or(""));
  reply.tag_state = string_member(stored, "tag_state").value_or("");
  reply.accepted_at = (*row)->tag_accepted_at;
  return reply;
}

}  // namespace

void patch_tag(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const Json& body = *body_object;
  TagGesture tag;
  tag.gesture = Gesture::of(request);
  tag.action_text = body_text(body, "action");
  if (tag.action_text == "accept") tag.action = TagAction::kAccept;
  if (tag.action_text == "dismiss") tag.action = TagAction::kDismiss;
  if (tag.action_text == "set") tag.action = TagAction::kSet;
  tag.tag_value = string_member(body, "tag_value");
  if (!tag.tag_value) tag.tag_value = string_member(body, "destination");
  tag.facet = string_member(body, "facet");

  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return answer_tag(db, tag); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      return map_step_error("patch_tag", outcome->error(),
                            {{"unknown action", 422}, {"required for action=set", 422}});
    }
    const TagReply after = read_back(pool, tag.gesture.id);
    Json reply = Json::object();
    reply["uuid"] = tag.gesture.id;
    reply["tag_state"] = after.tag_state;
    reply["accepted_at"] = after.accepted_at ? Json(*after.accepted_at) : Json(nullptr);
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
