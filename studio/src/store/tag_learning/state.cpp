// The two tag-learning state files: their formats, reads, whole-file writes and the change
// operations, each change serialized per file.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "store/tag_learning/tag_learning.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/time.h"

namespace voruduv_studio::store::tag_learning {
namespace {

using utils::json::Json;
using utils::log::kv;

// What differs between the two files.
struct FileKind {
  // File name inside the overlays directory.
  const char* name;
  const char* parse_warning;
  // Outermost phrase of a failed write's error.
  const char* writing_phrase;
};
// Holds the lists "tended" and "suppressed".
constexpr FileKind kTended{"tagging.tended.json",
                           "tag_learning state parse failed; treating as empty",
                           "writing tag_learning state"};
// Holds the lists "admitted" and "pruned".
constexpr FileKind kVocab{"tagging.vocabulary.json",
                          "tag vocabulary state parse failed; treating as empty",
                          "writing tag vocabulary state"};

fs::path overlays_dir(const fs::path& data_root) {
  return data_root / "overlays";
}
fs::path file_path(const fs::path& data_root, const FileKind& kind) {
  return overlays_dir(data_root) / kind.name;
}

// One mutex per state file for the whole process. The key resolves the path, so two spellings
// of one data root share a lock. Entries are never removed: there is one per file ever changed.
std::mutex& file_lock(const fs::path& file) {
  // Guards only the map. It is released when the function returns, before the caller locks the
  // file's own mutex, so a slow write of one file does not hold up changes to the other.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // weakly_canonical also accepts a file that does not exist yet, as before the first change. If
  // it fails, the key is the absolute path tidied as text, without resolving links.
  fs::path key = fs::weakly_canonical(file, ec);
  if (ec) key = fs::absolute(file, ec).lexically_normal();
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// --- reading ------------------------------------------------------------------------------

// The list under `key` (absent reads as empty), each element read by `read_element`.
template <typename T, typename ReadElement>
Result<std::vector<T>> read_list(const Json& root, const char* key, ReadElement read_element) {
  // All or nothing: one bad element fails the whole list, so a partly read list is never returned.
  // The caller must pass an object as `root`.
  std::vector<T> out;
  auto it = root.find(key);
  if (it == root.end()) return out;
  // Only a missing key reads as empty. A key that is present with null is not a list and fails
  // here.
  if (!it->is_array()) return fail(ErrorKind::kInvalid, fmt::format("`{}` is not a list", key));
  for (const auto& element : *it) {
    if (!element.is_object()) {
      return fail(ErrorKind::kInvalid, fmt::format("an element of `{}` is not an object", key));
    }
    auto value = read_element(element);
    if (!value) return wrap(std::move(value), fmt::format("reading `{}`", key));
    out.push_back(std::move(*value));
  }
  return out;
}

// Serves both "suppressed" and "pruned", which share this element shape. `until` is taken as text;
// its form as a time is not checked here.
Result<Suppression> read_suppression(const Json& element) {
  auto destination = utils::json::required_string(element, "destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto until = utils::json::required_string(element, "until");
  if (!until) return std::unexpected(std::move(until.error()));
  return Suppression{std::move(*destination), std::move(*until)};
}

Result<TendedLine> read_tended_line(const Json& element) {
  auto destination = utils::json::required_string(element, "destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto line = utils::json::required_string(element, "line");
  if (!line) return std::unexpected(std::move(line.error()));
  auto ratified_at = utils::json::required_string(element, "ratified_at");
  if (!ratified_at) return std::unexpected(std::move(ratified_at.error()));
  return TendedLine{std::move(*destination), std::move(*line), std::move(*ratified_at)};
}

Result<AdmittedMember> read_admitted(const Json& element) {
  auto destination = utils::json::required_string(element, "destination");
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto ratified_at = utils::json::required_string(element, "ratified_at");
  if (!ratified_at) return std::unexpected(std::move(ratified_at.error()));
  return AdmittedMember{std::move(*destination), std::move(*ratified_at)};
}

// A failure in either list discards both, so the state never pairs one list from the file with an
// empty other one.
Result<TagLearningState> parse_tended(const Json& root) {
  auto tended = read_list<TendedLine>(root, "tended", read_tended_line);
  if (!tended) return std::unexpected(std::move(tended.error()));
  auto suppressed = read_list<Suppression>(root, "suppressed", read_suppression);
  if (!suppressed) return std::unexpected(std::move(suppressed.error()));
  return TagLearningState{std::move(*tended), std::move(*suppressed)};
}

Result<VocabState> parse_vocab(const Json& root) {
  auto admitted = read_list<AdmittedMember>(root, "admitted", read_admitted);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  auto pruned = read_list<Suppression>(root, "pruned", read_suppression);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return VocabState{std::move(*admitted), std::move(*pruned)};
}

// Never fails: what cannot be read or parsed comes back as an empty record. A file that cannot be
// read, missing ones included, or is not UTF-8 does so without a log line; bad JSON or a wrong
// shape is logged with the kind's warning.
template <typename Record, typename Parse>
Record read_record(const fs::path& data_root, const FileKind& kind, Parse parse) {
  auto text = utils::files::read_file(file_path(data_root, kind));
  if (!text || !utils::files::is_valid_utf8(*text)) return Record{};
  // A member named twice is refused, since keeping one of the two would silently drop the other's
  // list.
  auto root = utils::json::parse(*text, utils::json::Duplicates::kRefuse);
  // Starts as the error for JSON that parses but is not an object, such as "[]"; the branches
  // below replace it in the other two cases.
  Result<Record> record = fail(ErrorKind::kInvalid, "the state is not a JSON object");
  if (!root) {
    record = std::unexpected(std::move(root.error()));
  } else if (root->is_object()) {
    record = parse(*root);
  }
  if (!record) {
    spdlog::warn("{} {}", kind.parse_warning, kv("error", record.error().message()));
    return Record{};
  }
  return std::move(*record);
}

// --- writing ------------------------------------------------------------------------------

Json to_json(const Suppression& s) {
  Json out = Json::object();
  out["destination"] = s.destination;
  out["until"] = s.until;
  return out;
}

Json to_json(const TagLearningState& state) {
  Json out = Json::object();
  // Both lists are written even when empty, so a file written here has both keys. The member names
  // must match those the parser asks for, or the next read would find an empty list or refuse the
  // file.
  out["tended"] = Json::array();
  for (const auto& t : state.tended) {
    Json element = Json::object();
    element["destination"] = t.destination;
    element["line"] = t.line;
    element["ratified_at"] = t.ratified_at;
    out["tended"].push_back(std::move(element));
  }
  out["suppressed"] = Json::array();
  for (const auto& s : state.suppressed)
    out["suppressed"].push_back(to_json(s));
  return out;
}

Json to_json(const VocabState& state) {
  Json out = Json::object();
  out["admitted"] = Json::array();
  for (const auto& a : state.admitted) {
    Json element = Json::object();
    element["destination"] = a.destination;
    element["ratified_at"] = a.ratified_at;
    out["admitted"].push_back(std::move(element));
  }
  out["pruned"] = Json::array();
  for (const auto& s : state.pruned)
    out["pruned"].push_back(to_json(s));
  return out;
}

// The whole file replaced; the caller holds the file's lock. Every failure leads with the
// writing phrase, so a reply that shows only the outermost phrase never shows a path.
Status write_record(const fs::path& data_root, const FileKind& kind, const Json& record) {
  auto dir = overlays_dir(data_root);
  // The first change under a data root finds no overlays directory, and the file cannot be written
  // without one.
  if (auto made = utils::files::create_directories_durably(dir); !made) {
    return std::unexpected(std::move(made.error())
                               .context("creating " + dir.string())
                               .context(kind.writing_phrase));
  }
  auto written = utils::files::write_atomically(dir / kind.name, utils::json::dump_pretty(record));
  if (!written) return wrap(std::move(written), kind.writing_phrase);
  return {};
}

// Each change reads the clock once, for the one time it writes.
std::string now_text() {
  return utils::time::now_iso8601();
}
std::string until_text() {
  auto until = utils::time::now();
  // The end of the suppression is fixed when it is written, so a later change of
  // `kSuppressionSeconds` does not move stored times.
  until.seconds += std::chrono::seconds(kSuppressionSeconds);
  return utils::time::format_rfc3339(until);
}

template <typename T>
void remove_destination(std::vector<T>& list, std::string_view destination) {
  // Removes each match, not just the first, and does nothing when there is none. Calling it before
  // an append keeps a destination from being listed twice.
  std::erase_if(list, [&](const T& element) { return element.destination == destination; });
}

// One read-change-write of the tended file under its lock. `change` may refuse, and then
// nothing is written.
template <typename Change>
Status change_tended(const fs::path& data_root, Change change) {
  // The lock is taken before the read. Otherwise two changes could start from the same list, and
  // the later write would lose the earlier change.
  std::lock_guard guard(file_lock(file_path(data_root, kTended)));
  TagLearningState state = read_state(data_root);
  if (auto changed = change(state); !changed) return changed;
  // Calls write_record, not write_state: the latter locks the same non-recursive mutex and would
  // deadlock here.
  return write_record(data_root, kTended, to_json(state));
}

// The same cycle for the vocabulary file, under that file's own lock. `change` returns nothing
// here, so a vocabulary change cannot refuse; only the write can fail.
template <typename Change>
Status change_vocab(const fs::path& data_root, Change change) {
  std::lock_guard guard(file_lock(file_path(data_root, kVocab)));
  VocabState state = read_vocab_state(data_root);
  change(state);
  return write_record(data_root, kVocab, to_json(state));
}

}  // namespace

// Reads take no lock: a change replaces the file by rename, so a read sees it whole.
TagLearningState read_state(const fs::path& data_root) {
  return read_record<TagLearningState>(data_root, kTended, parse_tended);
}

VocabState read_vocab_state(const fs::path& data_root) {
  return read_record<VocabState>(data_root, kVocab, parse_vocab);
}

// Replaces the whole file without reading it, and the lock covers the write alone. A caller that
// reads, edits and then calls this can overwrite a change made in between; the operations below
// hold the lock across all three steps.
Status write_state(const fs::path& data_root, const TagLearningState& state) {
  std::lock_guard guard(file_lock(file_path(data_root, kTended)));
  return write_record(data_root, kTended, to_json(state));
}

Status write_vocab_state(const fs::path& data_root, const VocabState& state) {
  std::lock_guard guard(file_lock(file_path(data_root, kVocab)));
  return write_record(data_root, kVocab, to_json(state));
}

// Makes the line the destination's only one and lifts its suppression. The cap is checked before
// either list is touched.
Status accept_proposal(const fs::path& data_root, std::string_view destination,
                       std::string_view line) {
  return change_tended(data_root, [&](TagLearningState& state) -> Status {
    // The destination's own line is about to be replaced, so it does not count.
    size_t joined = line.size();
    for (const auto& t : state.tended) {
      // Each other line costs its bytes plus one for a separator. A new line of 100 bytes beside
      // lines of 50 and 60 gives 100 + 51 + 61 = 212; if the 50-byte line belongs to this
      // destination, it is skipped and the sum is 161.
      if (t.destination != destination) joined += t.line.size() + 1;
    }
    // A total equal to the cap still passes. The message spells the number out, so it must change
    // together with the constant.
    if (joined > kTendedCapBytes) {
      return fail(ErrorKind::kInvalid, "tended tier would exceed the 8192-byte cap");
    }
    remove_destination(state.tended, destination);
    remove_destination(state.suppressed, destination);
    // The new line goes to the end, so accepting a destination again also moves it behind the
    // others.
    state.tended.push_back({std::string(destination), std::string(line), now_text()});
    return {};
  });
}

Status deny_proposal(const fs::path& data_root, std::string_view destination) {
  return change_tended(data_root, [&](TagLearningState& state) -> Status {
    // Denying again replaces the old suppression, so the period restarts from now. A line already
    // tended for the destination stays.
    remove_destination(state.suppressed, destination);
    state.suppressed.push_back({std::string(destination), until_text()});
    return {};
  });
}

Status delete_tended(const fs::path& data_root, std::string_view destination) {
  return change_tended(data_root, [&](TagLearningState& state) -> Status {
    // Removing the line and suppressing the destination happen in one write, so a reader never
    // sees one without the other. A destination with no tended line is suppressed all the same.
    remove_destination(state.tended, destination);
    remove_destination(state.suppressed, destination);
    state.suppressed.push_back({std::string(destination), until_text()});
    return {};
  });
}

Status admit_destination(const fs::path& data_root, std::string_view destination) {
  return change_vocab(data_root, [&](VocabState& state) {
    // The destination leaves both lists before it joins one, so it is never both admitted and
    // pruned after this change. Admitting it again renews its time and moves it to the end.
    remove_destination(state.pruned, destination);
    remove_destination(state.admitted, destination);
    state.admitted.push_back({std::string(destination), now_text()});
  });
}

Status prune_destination(const fs::path& data_root, std::string_view destination) {
  return change_vocab(data_root, [&](VocabState& state) {
    // The mirror of admitting: a destination that was never admitted can be pruned too, and
    // pruning again restarts its period.
    remove_destination(state.admitted, destination);
    remove_destination(state.pruned, destination);
    state.pruned.push_back({std::string(destination), until_text()});
  });
}

}  // namespace voruduv_studio::store::tag_learning
