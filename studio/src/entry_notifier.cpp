/*
 * Tells subscribers what happens in the studio, over one broadcast channel with two kinds of
 * message. Entry notices carry a kind and an entry id and go straight to the channel. Activity
 * events are built by activity, which adds the time and this studio as destination, then pass
 * through record, which stores them through the pool before sending them. to_server_sent_event
 * turns either kind into the form a web client reads.
 */
#include "entry_notifier.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "callsign/callsign.h"
#include "store/activity_log.h"
#include "utils/log.h"
#include "utils/time.h"

namespace voruduv_studio::entry_notifier {
namespace {

using utils::log::kv;

// A writer that holds the database longer than the busy time-out (a large merge) must not cost
// the history a line, so a locked database is waited out a while longer.
constexpr int kPersistAttempts = 12;
// Twelve attempts have eleven pauses between them, so the pauses add at most 2.75 s to the time
// spent inside the appends themselves.
constexpr std::chrono::milliseconds kPersistPause{250};

// Recognises SQLite's two lock messages by their text. Neither contains the other, so both are
// searched for, and a message with context added around it still matches.
bool locked(const Error& error) {
  return error.message().find("database is locked") != std::string::npos ||
         error.message().find("database table is locked") != std::string::npos;
}

// The live broadcast matters more than the history, so a failure here is only logged.
void persist(const db::DbPool& pool, const ActivityEvent& event) {
  std::optional<std::string> source_device_id;
  std::optional<std::string> source_node_kind;
  if (event.source) {
    source_device_id = event.source->device_id;
    source_node_kind = event.source->node_kind;
  }
  for (int attempt = 1;; ++attempt) {
    auto lease = pool.checkout();
    // Not retried: checkout has already waited up to its own limit for a connection.
    if (!lease) {
      spdlog::warn("activity_log: no db conn {}", kv("error", lease.error().message()));
      return;
    }
    // The event keeps the time it was stamped with, so a line stored on a late attempt still shows
    // when the thing happened.
    auto appended = store::activity_log::append(**lease, kind_text(event.kind), event.at,
                                                event.uuid, event.detail, source_device_id,
                                                source_node_kind);
    if (appended) return;
    // Only a lock is worth another try. Any other error falls through to the warning at once, and
    // so does a lock on the twelfth attempt, which logs attempts as 12.
    if (attempt < kPersistAttempts && locked(appended.error())) {
      std::this_thread::sleep_for(kPersistPause);
      continue;
    }
    spdlog::warn("activity_log persist failed {} {} {}", kv("error", appended.error().message()),
                 kv("kind", kind_text(event.kind)), kv("attempts", attempt));
    return;
  }
}

}  // namespace

DeviceRef DeviceRef::phone(std::string_view device_id) {
  return DeviceRef{std::string(device_id), "phone", callsign::derive(callsign::kPhone, device_id)};
}

DeviceRef DeviceRef::studio(std::string_view device_id) {
  return DeviceRef{std::string(device_id), "studio",
                   callsign::derive(callsign::kStudio, device_id)};
}

// These texts are stored in the activity log as well as sent to clients, so a changed text no
// longer matches the rows already written. The switch has no default, which lets a compiler warn
// about a kind left out.
std::string_view kind_text(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::kJobStalled:
      return "job-stalled";
    case ActivityKind::kLogCleared:
      return "log-cleared";
    case ActivityKind::kFleetSynced:
      return "fleet-synced";
    case ActivityKind::kEntryArrived:
      return "entry-arrived";
    case ActivityKind::kTierComplete:
      return "tier-complete";
    case ActivityKind::kTierMaterialized:
      return "tier-materialized";
  }
  return "";
}

// The text becomes the event name a web client listens for, so renaming one here means changing
// the clients too.
std::string_view kind_text(EntryNoticeKind kind) {
  switch (kind) {
    case EntryNoticeKind::kNewEntry:
      return "new-entry";
    case EntryNoticeKind::kEntryUpdated:
      return "entry-updated";
    case EntryNoticeKind::kLogCleared:
      return "log-cleared";
  }
  return "";
}

utils::json::Json to_json(const DeviceRef& device) {
  utils::json::Json out = utils::json::Json::object();
  out["device_id"] = device.device_id;
  out["node_kind"] = device.node_kind;
  out["callsign"] = device.callsign;
  return out;
}

utils::json::Json to_json(const ActivityEvent& event) {
  utils::json::Json out = utils::json::Json::object();
  out["kind"] = kind_text(event.kind);
  out["at"] = event.at;
  if (event.uuid) out["uuid"] = *event.uuid;
  if (event.source) out["source"] = to_json(*event.source);
  out["dest"] = to_json(event.dest);
  if (event.detail) out["detail"] = *event.detail;
  return out;
}

// For example, notify_entry_updated("e1") arrives as event "entry-updated" with data "e1", while a
// completed tier arrives as event "activity" with its kind, "tier-complete", inside the JSON.
ServerSentEvent to_server_sent_event(const Notice& notice) {
  if (const auto* entry = std::get_if<EntryNotice>(&notice)) {
    return ServerSentEvent{std::string(kind_text(entry->kind)), entry->entry_id};
  }
  return ServerSentEvent{"activity", utils::json::dump(to_json(std::get<ActivityEvent>(notice)))};
}

EntryNotifier EntryNotifier::with_pool(db::DbPool pool, std::string studio_id) {
  return EntryNotifier(std::move(pool), std::move(studio_id));
}

EntryNotifier::EntryNotifier(db::DbPool pool, std::string studio_id)
    : studio_id_(std::move(studio_id)), sender_(kCapacity), pool_(std::move(pool)) {}

utils::Broadcast<Notice>::Receiver EntryNotifier::subscribe() const {
  return sender_.subscribe();
}

void EntryNotifier::notify_new_entry(std::string_view entry_id) const {
  sender_.send(EntryNotice{EntryNoticeKind::kNewEntry, std::string(entry_id)});
}

void EntryNotifier::notify_entry_updated(std::string_view entry_id) const {
  sender_.send(EntryNotice{EntryNoticeKind::kEntryUpdated, std::string(entry_id)});
}

void EntryNotifier::notify_log_cleared() const {
  // Sent before record, which can block on the database, so subscribers learn of the clearing
  // without waiting for the history line.
  sender_.send(EntryNotice{EntryNoticeKind::kLogCleared, ""});
  record(activity(ActivityKind::kLogCleared, std::nullopt, std::nullopt, std::nullopt));
}

void EntryNotifier::notify_job_stalled(std::string_view entry_id, std::string_view stage,
                                       int32_t retry_count) const {
  record(activity(ActivityKind::kJobStalled, std::string(entry_id), std::nullopt,
                  std::string(stage) + "|" + std::to_string(retry_count)));
}

void EntryNotifier::notify_entry_arrived(std::string_view entry_id, DeviceRef source) const {
  record(activity(ActivityKind::kEntryArrived, std::string(entry_id), std::move(source),
                  std::nullopt));
}

void EntryNotifier::notify_entries_arrived(const std::vector<std::string>& ids,
                                           const DeviceRef& source) const {
  // A list of exactly kFeedPage ids still gets a line each, and an empty list records nothing.
  // Each line is a separate record call, with its own checkout and append.
  if (ids.size() <= static_cast<size_t>(store::activity_log::kFeedPage)) {
    for (const auto& id : ids) notify_entry_arrived(id, source);
    return;
  }
  record(activity(ActivityKind::kEntryArrived, std::nullopt, source,
                  std::to_string(ids.size()) + " entries"));
}

void EntryNotifier::notify_tier_complete(std::string_view entry_id, std::string_view tier) const {
  record(activity(ActivityKind::kTierComplete, std::string(entry_id), std::nullopt,
                  std::string(tier)));
}

void EntryNotifier::notify_tier_materialized(std::string_view entry_id, std::string_view tier,
                                             std::optional<DeviceRef> source) const {
  record(activity(ActivityKind::kTierMaterialized, std::string(entry_id), std::move(source),
                  std::string(tier)));
}

void EntryNotifier::notify_fleet_synced(DeviceRef peer, uint64_t entry_count) const {
  // Only a count of 1 takes the singular; a sync of nothing is still recorded, as "0 entries".
  std::string detail =
      entry_count == 1 ? std::string("1 entry") : std::to_string(entry_count) + " entries";
  record(activity(ActivityKind::kFleetSynced, std::nullopt, std::move(peer), std::move(detail)));
}

ActivityEvent EntryNotifier::activity(ActivityKind kind, std::optional<std::string> uuid,
                                      std::optional<DeviceRef> source,
                                      std::optional<std::string> detail) const {
  ActivityEvent event;
  event.kind = kind;
  // A clock set before 1970 would give a negative time, which the feed cannot order.
  event.at = std::max<int64_t>(0, utils::time::now_unix_millis());
  event.uuid = std::move(uuid);
  event.source = std::move(source);
  event.dest = DeviceRef::studio(studio_id_);
  event.detail = std::move(detail);
  return event;
}

void EntryNotifier::record(ActivityEvent event) const {
  // Storing comes first because the send moves the event away and leaves nothing reliable to
  // store. It also means that a subscriber who reads the log on hearing of the event finds the
  // line there, unless storing failed.
  persist(pool_, event);
  sender_.send(std::move(event));
}

}  // namespace voruduv_studio::entry_notifier
