#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "utils/broadcast.h"
#include "utils/json.h"

namespace voruduv_studio::entry_notifier {

// A device as the activity feed names it; the callsign is derived from the id, never stored.
struct DeviceRef {
  std::string device_id;
  std::string node_kind;  // "phone" or "studio"
  std::string callsign;

  static DeviceRef phone(std::string_view device_id);
  static DeviceRef studio(std::string_view device_id);
  friend bool operator==(const DeviceRef&, const DeviceRef&) = default;
};

enum class ActivityKind {
  kJobStalled,
  kLogCleared,
  kFleetSynced,
  kEntryArrived,
  kTierComplete,
  kTierMaterialized,
};
// "job-stalled", "log-cleared", "fleet-synced", "entry-arrived", "tier-complete",
// "tier-materialized".
std::string_view kind_text(ActivityKind kind);

// A short record of something the studio did, for the activity view.
struct ActivityEvent {
  ActivityKind kind = ActivityKind::kLogCleared;
  int64_t at = 0;  // Unix milliseconds
  std::optional<std::string> uuid;
  std::optional<DeviceRef> source;
  DeviceRef dest;  // always this studio
  std::optional<std::string> detail;
};

enum class EntryNoticeKind { kNewEntry, kEntryUpdated, kLogCleared };
// "new-entry", "entry-updated", "log-cleared".
std::string_view kind_text(EntryNoticeKind kind);

// An entry appeared, changed, or the whole log was cleared (entry id empty).
struct EntryNotice {
  EntryNoticeKind kind = EntryNoticeKind::kNewEntry;
  std::string entry_id;
};

using Notice = std::variant<EntryNotice, ActivityEvent>;

// {"device_id", "node_kind", "callsign"}.
utils::json::Json to_json(const DeviceRef& device);
// {"kind", "at"[, "uuid"][, "source"], "dest"[, "detail"]}: the live form, absent members left out.
utils::json::Json to_json(const ActivityEvent& event);

// How a notice reaches a web client: the event name and its data line.
struct ServerSentEvent {
  std::string event;
  std::string data;
};
// An entry notice is named by its kind and carries the entry id; an activity is named "activity"
// and carries its compact JSON.
ServerSentEvent to_server_sent_event(const Notice& notice);

// Entry notices and activity events waiting for a slow subscriber before the oldest are lost.
inline constexpr size_t kCapacity = 128;

// The studio's channel of entry notices and activity events. Copies share the channel and the
// pool; every operation is safe from any thread and none fails toward its caller: a notice nobody
// is listening for is dropped, and an activity that cannot be stored is logged and still sent.
class EntryNotifier {
 public:
  // Activity events are stored through `pool` and addressed to `studio_id`.
  static EntryNotifier with_pool(db::DbPool pool, std::string studio_id);

  // Sees what is sent from now on, not what was sent before.
  utils::Broadcast<Notice>::Receiver subscribe() const;

  void notify_new_entry(std::string_view entry_id) const;
  void notify_entry_updated(std::string_view entry_id) const;
  // The entry notice first, then the activity.
  void notify_log_cleared() const;
  // Detail "<stage>|<retry_count>".
  void notify_job_stalled(std::string_view entry_id, std::string_view stage,
                          int32_t retry_count) const;
  void notify_entry_arrived(std::string_view entry_id, DeviceRef source) const;
  // Arrivals of `ids` from `source`: a line each, or, past one page of the feed, a single line
  // (no entry, detail "<count> entries") so a large first sync leaves the rest of the feed.
  void notify_entries_arrived(const std::vector<std::string>& ids, const DeviceRef& source) const;
  void notify_tier_complete(std::string_view entry_id, std::string_view tier) const;
  void notify_tier_materialized(std::string_view entry_id, std::string_view tier,
                                std::optional<DeviceRef> source) const;
  // Detail "1 entry" or "<count> entries".
  void notify_fleet_synced(DeviceRef peer, uint64_t entry_count) const;

  // An event stamped now, addressed to this studio.
  ActivityEvent activity(ActivityKind kind, std::optional<std::string> uuid,
                         std::optional<DeviceRef> source, std::optional<std::string> detail) const;
  // Appends the event to the activity log, then broadcasts it. Blocks the calling thread for
  // the checkout and the statements; a failure there is logged at warn level.
  void record(ActivityEvent event) const;

 private:
  EntryNotifier(db::DbPool pool, std::string studio_id);

  std::string studio_id_;
  utils::Broadcast<Notice> sender_;
  db::DbPool pool_;
};

}  // namespace voruduv_studio::entry_notifier
