#pragma once

#include <filesystem>
#include <optional>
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

// The events in file order. A missing file gives none; blank lines are skipped silently and
// unreadable (torn) lines with a warning. Fails only when the file cannot be read as UTF-8 text.
Result<std::vector<LedgerEvent>> read(const std::filesystem::path& entry_dir);

}  // namespace voruduv_studio::store::ledger
