/*
 * Keeps one entry's history as a file of JSON lines, one event to a line, in the entry's
 * directory. An event is built with a fresh id and time, turned into a line by to_json and flushed
 * to disk by append, which first repairs an unfinished last line; read takes the lines back
 * through parse_line and leaves out those that do not parse. Events are ordered by time and then
 * id (is_later), and next_event_time picks a time that follows those already there. No function
 * here takes the lock of hold_merge_lock itself, so a caller that needs a read and an append to be
 * one step must see to that.
 */
#include "store/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::store::ledger {
namespace {

using utils::json::Json;

// Indexed by the numeric value of LedgerVerb, so the order must follow the enum exactly: a verb
// added in one place only shifts the text of those after it. These texts are stored in ledger
// files, so changing one does not change lines already written.
constexpr std::array<std::string_view, 27> kVerbs = {
    "t1_done",           "t2_done",
    "t3_done",           "t4_done",
    "reprocessed",       "released",
    "reclaimed",         "reclaim_authorized",
    "confirmed",         "unconfirmed",
    "hand_laid",         "uploaded",
    "upload_failed",     "captured",
    "flagged",           "starred",
    "tag_accepted",      "tag_dismissed",
    "enriched",          "enrichment_accepted",
    "enrichment_denied", "enrichment_completed",
    "junk_confirmed",    "keep_anyway",
    "stood_down",        "called_to_watch",
    "struck",
};

// Each call draws a new id, so a caller that tries again through append_once must pass the same
// event, not build another.
LedgerEvent make(LedgerVerb verb, std::string actor, std::string device_id) {
  LedgerEvent event;
  event.id = utils::new_uuid_v4();
  event.ts = utils::time::now_iso8601();
  event.actor = std::move(actor);
  event.device_id = std::move(device_id);
  event.verb = std::string(verb_text(verb));
  return event;
}

std::filesystem::path ledger_path(const std::filesystem::path& entry_dir) {
  return entry_dir / "ledger.jsonl";
}

// The line feed is left out because it separates events; the carriage return is included so that
// lines ending in CR LF still parse.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which must outlive it; text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A crash can leave the last line without its line end. Gluing the next event onto it would make
// one unreadable line of two events, so a tail that reads as an event is ended and one that does
// not (torn mid-write) is cut back to the last whole line.
Status end_last_line(const std::filesystem::path& path) {
  {
    // Only the last byte is read while the ledger ends as it should.
    utils::files::UniqueFd reading(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    char last = '\n';
    // A file that is empty or cannot be opened or read here counts as having nothing to repair;
    // append's own open then reports a real problem.
    if (!reading.valid() || ::fstat(reading.get(), &st) != 0 || st.st_size == 0 ||
        ::pread(reading.get(), &last, 1, st.st_size - 1) != 1 || last == '\n') {
      return {};
    }
  }
  auto text = utils::files::read_file(path);
  if (!text) return wrap(std::move(text), fmt::format("reading ledger at {}", path.string()));
  if (text->empty() || text->back() == '\n') return {};
  // The offset just after the last line end. If that line end is byte 119, cut is 120 and
  // truncating to 120 keeps it; with no line end at all the whole file is the tail and cut is 0.
  const size_t cut = text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1;
  const std::string_view tail = trim(std::string_view(*text).substr(cut));
  // Uses the same parser as read, so what is cut away is only what read would not have returned as
  // an event.
  if (tail.empty() || !parse_line(tail)) {
    spdlog::warn("cutting back a torn last ledger line {} {}", utils::log::kv("ledger", path.string()),
                 utils::log::kv("bytes", text->size() - cut));
    if (::truncate(path.c_str(), static_cast<off_t>(cut)) != 0) {
      return wrap(Error(ErrorKind::kIo, errno_text(errno)), "cutting back a torn ledger line");
    }
    return {};
  }
  auto fd = utils::files::open_for_append(path);
  if (!fd) return wrap(std::move(fd), fmt::format("opening ledger at {}", path.string()));
  // The event was whole and lacked only its line end. Nothing is synced here or after the
  // truncation, because append syncs the same file once its own line is written.
  return utils::files::write_all(fd->get(), "\n");
}

}  // namespace

// There is no range check: the verb must be one of the enumerators the table covers.
std::string_view verb_text(LedgerVerb verb) { return kVerbs[static_cast<size_t>(verb)]; }

LedgerEvent LedgerEvent::studio(LedgerVerb verb, std::string device_id) {
  return make(verb, "studio", std::move(device_id));
}

LedgerEvent LedgerEvent::pellan(LedgerVerb verb, std::string device_id) {
  return make(verb, "pellan", std::move(device_id));
}

LedgerEvent with_data(LedgerEvent event, Json data) {
  event.data = std::move(data);
  return event;
}

LedgerEvent with_tier(LedgerEvent event, std::string tier) {
  event.tier = std::move(tier);
  return event;
}

Json to_json(const LedgerEvent& event) {
  Json out = Json::object();
  out["id"] = event.id;
  out["ts"] = event.ts;
  out["actor"] = event.actor;
  out["device_id"] = event.device_id;
  out["verb"] = event.verb;
  if (event.tier) out["tier"] = *event.tier;
  if (event.data) out["data"] = *event.data;
  return out;
}

// Stops at the first required field that is missing or not a string. The values of `ts` and `verb`
// are not checked, so is_later and next_event_time have to cope with a time that does not parse.
// Unknown keys are dropped, and a null tier or data reads as absent.
Result<LedgerEvent> from_json(const Json& value) {
  if (!value.is_object()) return fail(ErrorKind::kInvalid, "ledger event is not a JSON object");
  LedgerEvent event;
  struct Required {
    const char* key;
    std::string* field;
  };
  for (const auto& [key, field] :
       {Required{"id", &event.id}, Required{"ts", &event.ts}, Required{"actor", &event.actor},
        Required{"device_id", &event.device_id}, Required{"verb", &event.verb}}) {
    auto found = value.find(key);
    if (found == value.end()) return fail(ErrorKind::kInvalid, fmt::format("missing field `{}`", key));
    if (!found->is_string()) {
      return fail(ErrorKind::kInvalid, fmt::format("field `{}` is not a string", key));
    }
    *field = found->get<std::string>();
  }
  // A ledger file keeps the ids an earlier build wrote; they are compared in the one form.
  event.id = utils::canonical_id(event.id);
  event.device_id = utils::canonical_id(event.device_id);
  if (auto tier = value.find("tier"); tier != value.end() && !tier->is_null()) {
    if (!tier->is_string()) return fail(ErrorKind::kInvalid, "field `tier` is not a string");
    event.tier = tier->get<std::string>();
  }
  if (auto data = value.find("data"); data != value.end() && !data->is_null()) {
    event.data = *data;
  }
  return event;
}

// Refusing repeated keys means that a line with, say, two ids is rejected instead of being read as
// one of them.
Result<LedgerEvent> parse_line(std::string_view line) {
  auto value = utils::json::parse(line, utils::json::Duplicates::kRefuse);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_json(*value);
}

// Success is returned only after the fsync. An error does not prove the line absent, since the
// write may have gone through before the sync failed; append_once with the same event avoids a
// second copy.
Status append(const std::filesystem::path& entry_dir, const LedgerEvent& event) {
  const std::string line = utils::json::dump(to_json(event)) + "\n";
  auto path = ledger_path(entry_dir);
  std::error_code code;
  // Asked before the file is opened, since afterwards a new ledger could not be told from an old
  // one.
  const bool created = !std::filesystem::exists(path, code);
  if (!created) {
    if (auto ended = end_last_line(path); !ended) return wrap(std::move(ended), "writing ledger event");
  }
  auto fd = utils::files::open_for_append(path);
  if (!fd) return wrap(std::move(fd), fmt::format("opening ledger at {}", path.string()));
  if (auto written = utils::files::write_all(fd->get(), line); !written) {
    return wrap(std::move(written), "writing ledger event");
  }
  if (::fsync(fd->get()) != 0) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)), "fsyncing ledger");
  }
  // A new ledger's name in its directory must be durable too, or the line goes with it.
  if (created) {
    if (auto synced = utils::files::sync_directory(entry_dir); !synced) {
      return wrap(std::move(synced), "fsyncing ledger directory");
    }
  }
  return {};
}

// A ledger that cannot be read stops the append, because a duplicate could not be ruled out. Ids
// from the file are in canonical form, so event.id must be too for the comparison to find it.
Status append_once(const std::filesystem::path& entry_dir, const LedgerEvent& event) {
  auto events = read(entry_dir);
  if (!events) return std::unexpected(std::move(events.error()));
  for (const auto& present : *events) {
    if (present.id == event.id) return {};
  }
  return append(entry_dir, event);
}

// A ledger that is missing or cannot be measured gives 0, the same as an empty one.
uint64_t byte_size(const std::filesystem::path& entry_dir) {
  std::error_code code;
  const auto size = std::filesystem::file_size(ledger_path(entry_dir), code);
  return code ? 0 : static_cast<uint64_t>(size);
}

Status cut_back(const std::filesystem::path& entry_dir, uint64_t size) {
  const auto path = ledger_path(entry_dir);
  // `size` should fall just after a line end and not exceed the present length: a smaller value
  // inside a line leaves it torn, and a larger one makes truncate extend the file with zero bytes.
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)),
                fmt::format("taking back a ledger line at {}", path.string()));
  }
  // Opened only to have a descriptor for fsync, so that the shorter length is durable as well;
  // nothing is written.
  auto fd = utils::files::open_for_append(path);
  if (!fd) return wrap(std::move(fd), fmt::format("opening ledger at {}", path.string()));
  if (::fsync(fd->get()) != 0) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)), "fsyncing ledger");
  }
  return {};
}

// A strict order for sorting and for choosing the latest event. Instants are compared in UTC, so
// 12:00+02:00 is earlier than 11:00Z. A time that parses beats one that does not, two that do not
// are compared as text, and the id settles ties.
bool is_later(const LedgerEvent& a, const LedgerEvent& b) {
  auto ta = utils::time::parse_rfc3339(a.ts);
  auto tb = utils::time::parse_rfc3339(b.ts);
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  if (ta && ta->utc != tb->utc) return ta->utc > tb->utc;
  if (!ta && a.ts != b.ts) return a.ts > b.ts;
  return a.id > b.id;
}

std::string next_event_time(std::span<const LedgerEvent> events) {
  using utils::time::Instant;
  Instant at = utils::time::now();
  std::optional<Instant> latest;
  for (const auto& event : events) {
    auto ts = utils::time::parse_rfc3339(event.ts);
    if (ts && (!latest || ts->utc > *latest)) latest = ts->utc;
  }
  // The clock is behind or level with the ledger, perhaps because an event came from a device
  // whose clock runs ahead. One millisecond past the latest event keeps the new one after it.
  if (latest && *latest >= at) {
    at = *latest;
    at.nanos += 1'000'000;
    // Carries into the seconds: 999,500,000 ns plus a millisecond is 1,000,500,000, which becomes
    // 500,000 ns of the next second. One carry is enough, since the step is far below a second.
    if (at.nanos >= 1'000'000'000) {
      at.nanos -= 1'000'000'000;
      at.seconds += std::chrono::seconds(1);
    }
    // Past year 9999 the text form ends; the id then settles the tie with the latest event.
    if (std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at.seconds)).year() >
        std::chrono::year(9999)) {
      at = *latest;
    }
  }
  return utils::time::format_rfc3339(at);
}

// A ledger that cannot be read is treated as empty here, so the event then simply gets the current
// time.
LedgerEvent stamped_after_ledger(const std::filesystem::path& entry_dir, LedgerEvent event) {
  auto events = read(entry_dir).value_or(std::vector<LedgerEvent>{});
  event.ts = next_event_time(events);
  return event;
}

// Returns the event as written, with its new `ts`; the one the caller passed in may carry an older
// time.
Result<LedgerEvent> append_after_latest(const std::filesystem::path& entry_dir, LedgerEvent event) {
  event = stamped_after_ledger(entry_dir, std::move(event));
  if (auto appended = append(entry_dir, event); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return event;
}

// One mutex for the whole process, shared by all entries. Keep the returned lock in a named
// variable, as a discarded one releases at once. The mutex is not recursive, so a thread that
// holds it must not call this again.
std::unique_lock<std::mutex> hold_merge_lock() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

// Events come back in file order, not sorted by is_later. A missing ledger is an empty history.
Result<std::vector<LedgerEvent>> read(const std::filesystem::path& entry_dir) {
  auto path = ledger_path(entry_dir);
  std::error_code code;
  if (!std::filesystem::exists(path, code) || code) return std::vector<LedgerEvent>{};
  auto text = utils::files::read_file(path);
  if (!text) return wrap(std::move(text), fmt::format("reading ledger at {}", path.string()));
  // Checked for the whole file, so one invalid byte fails the read instead of costing a single
  // line.
  if (!utils::files::is_valid_utf8(*text)) {
    return wrap(Error(ErrorKind::kInvalid, "stream did not contain valid UTF-8"),
                fmt::format("reading ledger at {}", path.string()));
  }
  std::vector<LedgerEvent> events;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    auto event = parse_line(piece);
    if (!event) {
      spdlog::warn("discarding torn ledger line; prior lines intact {}",
                   utils::log::kv("ledger", path.string()));
      // Reading goes on after a bad line, so events that follow it are kept too.
      continue;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace voruduv_studio::store::ledger
