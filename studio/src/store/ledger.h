#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

// The per-entry append-only event log, "ledger.jsonl" in the entry's directory: one compact JSON
// object a line. Appends are fsynced; there is no lock, as each event leaves in one write of its
// whole line to a file opened for appending.
namespace voruduv_studio::store::ledger {

enum class LedgerVerb {
  kT1Done,
  kT2Done,
  kT3Done,
  kT4Done,
  kReprocessed,
  kReleased,
  kReclaimed,
  kReclaimAuthorized,
  kConfirmed,
  kUnconfirmed,
  kHandLaid,
  kUploaded,
  kUploadFailed,
  kCaptured,
  kFlagged,
  kStarred,
  kTagAccepted,
  kTagDismissed,
  kEnriched,
  kEnrichmentAccepted,
  kEnrichmentDenied,
  kEnrichmentCompleted,
  kJunkConfirmed,
  kKeepAnyway,
  kStoodDown,
  kCalledToWatch,
  kStruck,
};

// "t1_done", "released", ...
std::string_view verb_text(LedgerVerb verb);

struct LedgerEvent {
  std::string id;
  std::string ts;
  std::string actor;  // "studio" or "pellan"
  std::string device_id;
  std::string verb;  // kept as read: a peer may send a verb this studio does not know
  std::optional<std::string> tier;
  std::optional<utils::json::Json> data;

  // A new event: fresh v4 id, the current time, no tier, no data.
  static LedgerEvent studio(LedgerVerb verb, std::string device_id);
  static LedgerEvent pellan(LedgerVerb verb, std::string device_id);
};

LedgerEvent with_data(LedgerEvent event, utils::json::Json data);
LedgerEvent with_tier(LedgerEvent event, std::string tier);

// The event as a JSON object, keys id, ts, actor, device_id, verb, then tier and data when set.
utils::json::Json to_json(const LedgerEvent& event);

// Reads one event from a JSON value: the five required keys must be strings, tier a string or
// null, data anything; unknown keys are dropped.
Result<LedgerEvent> from_json(const utils::json::Json& value);

// One line of a ledger file: a single JSON object, no repeated key, nothing after it.
Result<LedgerEvent> parse_line(std::string_view line);

// Appends the event to <entry_dir>/ledger.jsonl and fsyncs it. The directory is not created.
Status append(const std::filesystem::path& entry_dir, const LedgerEvent& event);

// As `append`, unless the ledger holds an event with the same id already: a stage run again
// after a crash gives its events the ids of the first run's, and each lands once.
Status append_once(const std::filesystem::path& entry_dir, const LedgerEvent& event);

// The merge order of events: the later instant first (a time that does not parse counts as
// earlier than any that does), then the greater id. Every studio holding the same events picks
// the same latest one, whatever order its file holds them in.
bool is_later(const LedgerEvent& a, const LedgerEvent& b);

// The time of an event recorded now after `events`: the current time, or 1 ms past the latest
// event's when that is not earlier (another studio's clock ahead of ours), so the new event is
// the latest in merge order and the owner's last gesture wins on every studio.
std::string next_event_time(std::span<const LedgerEvent> events);

// An owner's event stamped with next_event_time over the entry's ledger (an unreadable ledger
// counts as empty, as it does for a merge), ready to append.
LedgerEvent stamped_after_ledger(const std::filesystem::path& entry_dir, LedgerEvent event);

// The ledger's size in bytes (0 when it does not exist), to take a line back to with `cut_back`.
uint64_t byte_size(const std::filesystem::path& entry_dir);
// Cuts the ledger back to `size` bytes: a line appended for a change that was then refused.
Status cut_back(const std::filesystem::path& entry_dir, uint64_t size);

// As `append`, with the event stamped first; returns the event as written.
Result<LedgerEvent> append_after_latest(const std::filesystem::path& entry_dir, LedgerEvent event);

// Held by the sync apply around each entry it merges, and by the owner's gestures from the
// ledger read that stamps their event to the projection write that follows it, so no projection
// is computed from a ledger that another writer is extending. Process-wide; never held across a
// network call.
[[nodiscard]] std::unique_lock<std::mutex> hold_merge_lock();

// The events in file order. A missing file gives none; blank lines are skipped silently and
// unreadable (torn) lines with a warning. Fails only when the file cannot be read as UTF-8 text.
Result<std::vector<LedgerEvent>> read(const std::filesystem::path& entry_dir);

}  // namespace voruduv_studio::store::ledger
