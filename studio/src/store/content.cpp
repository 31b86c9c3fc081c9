/*
 * Fills in the files and database columns that entries still lack, mostly for entries marked
 * "remote". The planning side compares each entry's directory, row and ledger with a peer's
 * listing, or with the ledger alone when there is none, and names what to fetch. The materializing
 * side takes bytes from a lookup callback, writes them into the entry directory, then updates
 * tiers, projections, body pin and search index. Audio takes its own path: chunks grow a partial
 * file until the known length is reached, and only then does it get its real name and its mark in
 * the row.
 */
#include "store/content.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/entries/entries.h"
#include "store/entries/modify.h"
#include "store/entries/update.h"
#include "store/ledger.h"
#include "store/reconcile/reconcile.h"
#include "store/search.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "utils/sha256.h"
#include "utils/text.h"
#include "utils/time.h"

namespace voruduv_studio::store::content {
namespace {

using db::models::Entry;
using utils::log::kv;

// Unreadable JSON becomes null, which tier_present() takes as no tier present, so a damaged column
// makes the entry look incomplete instead of failing the pass.
Json read_tiers(std::string_view text) {
  auto parsed = utils::json::parse(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// An absent column, empty text and the exact text "{}" all count as not yet projected.
bool enrichments_set(const std::optional<std::string>& column) {
  return column && !column->empty() && *column != "{}";
}

// The error_code overload does not throw on a filesystem error; a file that cannot be examined
// counts as absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A member of an object, null when the value is not an object or lacks it.
Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? Json(nullptr) : *found;
}

// Creates the entry directory first, since an entry may so far exist only as a database row.
Status write_fetched(const fs::path& dir, std::string_view file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("creating {}: {}", dir.string(), ec.message()));
  return utils::files::write_atomically(dir / std::string(file), bytes);
}

// The index into this array is also used on HandLedger::latest and kHandFiles, so all three must
// keep the same order and length.
constexpr std::string_view kTiersOfHand[] = {"t1_transcript", "t2_punctuated", "t3_structured"};

// The latest hand correction per text tier and overall, by (ts, id), so every studio orders the
// same events alike whatever order its ledger file holds them in.
struct HandLedger {
  // These pointers, and those in by_age, refer into the vector given to hand_ledger(), which must
  // outlive this struct and must not be resized meanwhile.
  const ledger::LedgerEvent* latest[3] = {nullptr, nullptr, nullptr};
  std::vector<const ledger::LedgerEvent*> by_age;  // oldest first
};

// Equal timestamps fall back to the id, so two different events never tie.
bool later(const ledger::LedgerEvent& a, const ledger::LedgerEvent& b) {
  return a.ts != b.ts ? a.ts > b.ts : a.id > b.id;
}

// The position in kTiersOfHand of the tier a hand correction names; none for other verbs and for
// tiers not in that array. The event's own tier field wins, and the "tier" member of its data is
// read only when that field is unset.
std::optional<size_t> hand_index(const ledger::LedgerEvent& event) {
  if (event.verb != ledger::verb_text(ledger::LedgerVerb::kHandLaid)) return std::nullopt;
  std::optional<std::string> tier = event.tier;
  if (!tier && event.data && event.data->is_object()) {
    auto found = event.data->find("tier");
    if (found != event.data->end() && found->is_string()) tier = found->get<std::string>();
  }
  if (!tier) return std::nullopt;
  for (size_t i = 0; i < std::size(kTiersOfHand); ++i) {
    if (kTiersOfHand[i] == *tier) return i;
  }
  return std::nullopt;
}

// Collects the hand corrections in one walk. Each one enters by_age, while latest keeps only the
// winner of each tier whatever order the events come in.
HandLedger hand_ledger(const std::vector<ledger::LedgerEvent>& events) {
  HandLedger out;
  for (const auto& event : events) {
    auto index = hand_index(event);
    if (!index) continue;
    out.by_age.push_back(&event);
    if (out.latest[*index] == nullptr || later(event, *out.latest[*index])) out.latest[*index] = &event;
  }
  // The arguments are swapped on purpose: a goes first when b is the later one, which gives oldest
  // first.
  std::sort(out.by_age.begin(), out.by_age.end(),
            [](const auto* a, const auto* b) { return later(*b, *a); });
  return out;
}

// The digest the latest correction of a tier recorded, when it recorded one.
std::optional<std::string> hand_digest(const HandLedger& hands, size_t index) {
  // Only the latest correction is asked. If it recorded no digest, an older correction's digest is
  // not used in its place.
  const auto* event = hands.latest[index];
  if (event == nullptr || !event->data || !event->data->is_object()) return std::nullopt;
  auto found = event->data->find("sha256");
  if (found == event->data->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Whether the local hand file of a tier is the latest correction (or, without a recorded digest,
// merely present).
bool hand_current(const fs::path& dir, const HandLedger& hands, size_t index) {
  const fs::path file = dir / std::string(kHandFiles[index].second);
  if (!file_exists(file)) return false;
  auto digest = hand_digest(hands, index);
  if (!digest) return true;
  // A file that cannot be read, or that still holds an older correction, is not current, and
  // work_for() then lists it as missing.
  auto bytes = utils::files::read_file(file);
  return bytes && utils::sha256_hex(*bytes) == *digest;
}

// The body pin the ledger's latest correction held here asks for; without corrections in the
// ledger, the first hand file present when nothing is pinned yet.
std::optional<std::string_view> wanted_pin(const fs::path& dir, const HandLedger& hands,
                                           const std::optional<std::string>& pinned) {
  // Walks from the newest correction back to the first whose file is current here. While the
  // newest one's file has not arrived, an older correction of another tier can hold the pin, and a
  // later pass moves it on.
  for (auto it = hands.by_age.rbegin(); it != hands.by_age.rend(); ++it) {
    // Each event in by_age passed hand_index() in hand_ledger(), so this dereference always has a
    // value.
    size_t index = *hand_index(**it);
    if (hand_current(dir, hands, index)) return kHandFiles[index].first;
  }
  // With corrections in the ledger but none of their files current here, or with a pin already
  // set, the pin stays as it is.
  if (!hands.by_age.empty() || pinned) return std::nullopt;
  for (const auto& [pin, file] : kHandFiles) {
    if (file_exists(dir / std::string(file))) return pin;
  }
  return std::nullopt;
}

// Where the speech starts and ends, as the recording studio took them from the first and last
// timed word, so the player on a copy starts where the original's does. None for a transcript
// that has its bounds already, or no timings to take them from.
std::optional<std::pair<int64_t, int64_t>> speech_bounds(const fs::path& dir, const Json& tiers) {
  if (!tiers.is_object()) return std::nullopt;
  auto t1 = tiers.find("t1_transcript");
  if (t1 != tiers.end() && t1->is_object() && t1->contains("speech_start_ms")) return std::nullopt;
  auto text = utils::files::read_file(dir / std::string(kWordTimings));
  if (!text) return std::nullopt;
  auto timings = utils::json::parse(*text);
  if (!timings || !timings->is_object()) return std::nullopt;
  auto words = timings->find("words");
  if (words == timings->end() || !words->is_array() || words->empty()) return std::nullopt;
  // The file gives seconds; the result is whole milliseconds, cut toward zero, so 1.2345 becomes
  // 1234.
  auto millis = [](const Json& word, const char* key) -> std::optional<int64_t> {
    if (!word.is_object()) return std::nullopt;
    auto at = word.find(key);
    if (at == word.end() || !at->is_number()) return std::nullopt;
    const double ms = at->get<double>() * 1000.0;
    // Casting a double outside the int64_t range is undefined, so NaN, infinities and values near
    // the limit of about 9.22e18 are refused first.
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return std::nullopt;
    return static_cast<int64_t>(ms);
  };
  auto start = millis(words->front(), "start");
  auto end = millis(words->back(), "end");
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

// Everything one candidate gains this pass; nothing is reported when nothing changed.
Result<std::optional<Materialized>> materialize_entry(db::Connection& db, const fs::path& data_root,
                                                    const Candidate& candidate,
                                                    const Lookup& lookup) {
  const std::string& id = candidate.id;
  auto dir = reconcile::entry_dir_of(id, candidate.stardate, data_root);
  if (!dir) return wrap(std::move(dir), "locating the entry");
  // A working copy. rebuild_console_projection() may put a fresh t4_tagged into it, while the
  // stored column changes only through modify_json_column() near the end.
  Json tiers = candidate.tiers;
  Materialized done{id, {}};
  std::vector<std::string_view> marked;
  bool changed = false;
  for (const auto& row : kContentTable) {
    // The mark decides, not the disk: a tier already marked present is not looked up again here.
    if (tier_present(tiers, row.key)) continue;
    // The file is already here and only its mark is missing. No pass is reported, since nothing
    // was fetched.
    if (file_exists(*dir / std::string(row.file))) {
      marked.push_back(row.key);
      changed = true;
      continue;
    }
    auto bytes = lookup(id, row.file);
    if (!bytes) continue;
    if (auto written = write_fetched(*dir, row.file, *bytes); !written) {
      return wrap(std::move(written), fmt::format("writing {}", row.file));
    }
    marked.push_back(row.key);
    done.passes.emplace_back(row.pass);
    changed = true;
  }

  bool t4_rebuilt = false;
  for (std::string_view file : kSidecars) {
    std::string_view pass = file == "t4.json" ? "t4" : "action_items";
    std::optional<std::string> bytes;
    // Three cases follow. A missing sidecar is fetched and projected, one on disk with an empty
    // column is projected from the disk, and one whose column is filled is left alone.
    if (!file_exists(*dir / std::string(file))) {
      bytes = lookup(id, file);
      if (!bytes) continue;
      if (auto written = write_fetched(*dir, file, *bytes); !written) {
        return wrap(std::move(written), fmt::format("writing {}", file));
      }
    } else {
      auto missing = console_projection_missing(db, id, file);
      if (!missing) return wrap(std::move(missing), fmt::format("testing {}", file));
      if (!*missing) continue;
      auto local = utils::files::read_file(*dir / std::string(file));
      if (!local) return wrap(std::move(local), fmt::format("reading {}", file));
      bytes = std::move(*local);
    }
    if (auto rebuilt = rebuild_console_projection(db, id, tiers, file, *bytes); !rebuilt) {
      return wrap(std::move(rebuilt), fmt::format("projecting {}", file));
    }
    if (file == "t4.json") t4_rebuilt = true;
    done.passes.emplace_back(pass);
    changed = true;
  }

  // Missing word timings are no error. Fetched ones count as a change but name no pass, so a
  // result can come back with an empty pass list.
  if (!file_exists(*dir / std::string(kWordTimings))) {
    if (auto bytes = lookup(id, kWordTimings)) {
      if (auto written = write_fetched(*dir, kWordTimings, *bytes); !written) {
        return wrap(std::move(written), fmt::format("writing {}", kWordTimings));
      }
      changed = true;
    }
  }
  // Must follow the fetch above, so that timings which arrived in this pass already give the
  // bounds.
  const auto bounds = speech_bounds(*dir, tiers);
  if (bounds) changed = true;

  // The decisions in the ledger outrank whatever state the sidecars recorded. Read and projected
  // under the merge lock, so an owner's gesture cannot land between the two. What follows is
  // written in one transaction: one commit an entry.
  auto merge = ledger::hold_merge_lock();
  // The lock above is taken first and therefore released last, after the transaction has ended, on
  // every return path.
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return wrap(std::move(transaction), "opening the transaction");
  auto events = ledger::read(*dir);
  // An unreadable ledger counts as an empty one: neither projection is recomputed, and the hand
  // files follow the rule for entries without corrections.
  if (!events) events = std::vector<ledger::LedgerEvent>{};
  if (!events->empty()) {
    if (auto tags = reconcile::recompute_tag_projection(db, id, *events); !tags) {
      return wrap(std::move(tags), "rebuilding tags");
    }
    if (auto items = reconcile::recompute_enrichment_projection(db, id, *events); !items) {
      return wrap(std::move(items), "rebuilding action items");
    }
  }

  // A correction replaces an older one; a copy that is not the latest correction is not taken.
  const HandLedger hands = hand_ledger(*events);
  bool hand_changed = false;
  for (size_t i = 0; i < std::size(kHandFiles); ++i) {
    std::string_view file = kHandFiles[i].second;
    auto bytes = lookup(id, file);
    if (!bytes) continue;
    auto digest = hand_digest(hands, i);
    // With a recorded digest the bytes must hash to it, and may then replace an older local file.
    // Without one nothing ranks two copies, so a file already here stays.
    if (digest ? utils::sha256_hex(*bytes) != *digest : file_exists(*dir / std::string(file))) {
      continue;
    }
    if (auto written = write_fetched(*dir, file, *bytes); !written) {
      return wrap(std::move(written), fmt::format("writing {}", file));
    }
    hand_changed = true;
  }
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), "reading the body pin");
  const std::optional<std::string> pinned = *row ? (*row)->body_tier_pin : std::nullopt;
  // Has to come after the hand files are written, because wanted_pin() looks at what is on disk.
  auto pin = wanted_pin(*dir, hands, pinned);
  if (pin && pinned != std::string(*pin)) {
    if (auto set = entries::set_body_tier_pin(db, id, *pin); !set) {
      return wrap(std::move(set), "pinning the body tier");
    }
    // A moved pin alone is enough to index again, since another tier has become the body.
    hand_changed = true;
  }
  if (hand_changed) {
    // Search finds the body the owner now reads.
    auto now = entries::get_by_id(db, id);
    // The row was read again after the pin was written, so the index is built from the tier pinned
    // now.
    if (now && *now) {
      if (auto indexed = search::reindex_from_files(db, id, *dir, (**now).body_tier_pin);
          !indexed) {
        return wrap(std::move(indexed), "indexing the corrected body");
      }
    }
    done.passes.emplace_back("pellan_hand");
    changed = true;
  }

  // The commit is needed even without a reported change, because the tag and action item
  // projections may have been recomputed above.
  if (!changed) {
    if (auto committed = transaction->commit(); !committed) return wrap(std::move(committed), "committing");
    return std::nullopt;
  }
  // Only the members this call changed, on the row as it is now.
  Json t4 = t4_rebuilt ? member_or_null(tiers, "t4_tagged") : Json(nullptr);
  // The edit runs on the stored column and not on candidate.tiers, which may be older; members
  // that this pass did not touch survive.
  auto stored = entries::modify_json_column(
      db, id, entries::JsonColumn::kTiers, [&](Json& column) {
        if (!column.is_object()) column = Json::object();
        for (std::string_view key : marked) {
          Json& tier = column[std::string(key)];
          if (!tier.is_object()) tier = Json::object();
          tier["present"] = true;
        }
        // A rebuilt t4 replaces the whole member, unlike the marks above, which set "present" and
        // keep the tier's other fields.
        if (!t4.is_null()) column["t4_tagged"] = t4;
        if (bounds) {
          Json& t1 = column["t1_transcript"];
          if (!t1.is_object()) t1 = Json::object();
          // Tested again on the stored column, because speech_bounds() judged by the candidate's
          // copy and the row may have gained its bounds since.
          if (!t1.contains("speech_start_ms")) {
            t1["speech_start_ms"] = bounds->first;
            t1["speech_end_ms"] = bounds->second;
          }
        }
      });
  if (!stored) return wrap(std::move(stored), "marking tiers present");
  if (auto committed = transaction->commit(); !committed) return wrap(std::move(committed), "committing");
  return done;
}

// The bytes received so far. The file beside it from size_path() holds the expected total as
// decimal text, and remove_part() drops both together.
fs::path part_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".part");
}

fs::path size_path(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".part.size");
}

void remove_part(const fs::path& dir, std::string_view name) {
  // Errors are ignored: either file may be absent, and removing nothing is fine.
  std::error_code ec;
  fs::remove(part_path(dir, name), ec);
  fs::remove(size_path(dir, name), ec);
}

}  // namespace

Result<std::optional<Materialized>> materialize_one(db::Connection& db, const fs::path& data_root,
                                                    const Candidate& candidate,
                                                    const Lookup& lookup) {
  // Hands an error to the caller, where materialize_from_peer() logs it and goes on to the next
  // entry.
  return materialize_entry(db, data_root, candidate, lookup);
}

std::vector<std::string> present_files(const fs::path& entry_dir) {
  std::vector<std::string> out;
  // Offers each known name and keeps those on disk. The order is fixed: tier files, sidecars, word
  // timings, hand files, audio.
  auto offer = [&](std::string_view name) {
    if (file_exists(entry_dir / std::string(name))) out.emplace_back(name);
  };
  for (const auto& row : kContentTable) offer(row.file);
  for (std::string_view file : kSidecars) offer(file);
  offer(kWordTimings);
  for (const auto& [pin, file] : kHandFiles) offer(file);
  for (std::string_view name : kAudioNames) offer(name);
  return out;
}

reconcile::AudioSizes audio_sizes(const fs::path& entry_dir) {
  reconcile::AudioSizes out;
  for (std::string_view name : kAudioNames) {
    std::error_code ec;
    auto size = fs::file_size(entry_dir / std::string(name), ec);
    // Names without a readable size are left out, so an empty map means that no audio is held;
    // work_for() relies on this.
    if (!ec) out.emplace(std::string(name), size);
  }
  return out;
}

// None when the entry or the name is unknown, in which case work_for() has no size to compare and
// leaves the local audio alone.
std::optional<uint64_t> PeerFiles::size_of(const std::string& id, const std::string& name) const {
  auto entry = sizes.find(id);
  if (entry == sizes.end()) return std::nullopt;
  auto found = entry->second.find(name);
  if (found == entry->second.end()) return std::nullopt;
  return found->second;
}

Result<PeerFiles> list_files(db::Connection& db, const fs::path& data_root,
                             const std::vector<std::string>& ids, size_t limit,
                             std::stop_token stop) {
  PeerFiles out;
  // The limit counts ids examined, not entries found: with a limit of 2 and an unknown first id,
  // at most one entry is listed.
  for (size_t i = 0; i < ids.size() && i < limit; ++i) {
    if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
    auto row = entries::get_by_id(db, ids[i]);
    if (!row) return wrap(std::move(row), "reading an entry to list");
    if (!*row) continue;
    auto dir = reconcile::entry_dir_of((*row)->id, (*row)->stardate, data_root);
    if (!dir) continue;
    // An entry without files still gets an empty list, which differs from an id that is missing
    // from the map.
    out.files[ids[i]] = present_files(*dir);
    if (auto sizes = audio_sizes(*dir); !sizes.empty()) out.sizes[ids[i]] = std::move(sizes);
  }
  return out;
}

namespace {

// The files the ledger says some studio made: tier and sidecar files by their done events, hand
// files by their corrections.
std::vector<std::string_view> made_files(const std::vector<ledger::LedgerEvent>& events) {
  using ledger::LedgerVerb;
  using ledger::verb_text;
  std::vector<std::string_view> out;
  // A tier can be done or corrected several times, so each name is added once.
  auto add = [&](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const auto& event : events) {
    if (event.verb == verb_text(LedgerVerb::kT1Done)) add("t1.txt");
    if (event.verb == verb_text(LedgerVerb::kT2Done)) add("t2.md");
    if (event.verb == verb_text(LedgerVerb::kT3Done)) add("t3.md");
    if (event.verb == verb_text(LedgerVerb::kT4Done)) add("t4.json");
    if (event.verb == verb_text(LedgerVerb::kEnriched)) add("pass.action_items.json");
    if (auto index = hand_index(event)) add(kHandFiles[*index].second);
  }
  return out;
}

// What one entry needs; none when nothing.
// An earlier build kept the first flush of a stream without a length as the whole file: a copy
// of about this size may be cut short.
constexpr uint64_t kCutFlush = uint64_t{1} << 20;
// Sizes from 1048576 up to but not including 1114112 bytes fall under suspicion. The margin allows
// for a flush that ran somewhat past the 1 MiB mark.
constexpr uint64_t kCutMargin = uint64_t{64} << 10;

// Plans one entry without touching the database. Absent files are collected first, then kept only
// if the peer lists them or, without a listing, if the ledger says they were made. `mend` records
// a gap that local files can fill, so such an entry is returned even with nothing to fetch.
std::optional<Work> work_for(const Entry& row, const fs::path& data_root, bool audio,
                             const PeerFiles* listing) {
  auto dir = reconcile::entry_dir_of(row.id, row.stardate, data_root);
  if (!dir) return std::nullopt;
  const bool remote = row.upload_status == "remote";
  auto events = ledger::read(*dir).value_or(std::vector<ledger::LedgerEvent>{});
  const HandLedger hands = hand_ledger(events);
  Work work{{row.id, row.stardate, read_tiers(row.tiers_json)}, {}, false, events.size()};
  bool mend = false;
  std::vector<std::string_view> missing;
  // Tiers and sidecars are checked only for entries marked "remote"; any other entry can still
  // need newer hand corrections, which are handled below.
  if (remote) {
    for (const auto& tier : kContentTable) {
      if (tier_present(work.entry.tiers, tier.key)) continue;
      // File here, mark missing: materialize_entry() can repair that without a fetch. The two
      // sidecars below follow the same rule, with their database column in place of the mark.
      if (file_exists(*dir / std::string(tier.file))) {
        mend = true;
      } else {
        missing.push_back(tier.file);
      }
    }
    if (!file_exists(*dir / "t4.json")) {
      missing.push_back("t4.json");
    } else if (!row.tag_json || row.tag_json->empty()) {
      mend = true;
    }
    if (!file_exists(*dir / "pass.action_items.json")) {
      missing.push_back("pass.action_items.json");
    } else if (!enrichments_set(row.enrichments_json)) {
      mend = true;
    }
  }
  for (size_t i = 0; i < std::size(kHandFiles); ++i) {
    if (!hand_current(*dir, hands, i)) {
      // A remote entry asks for each hand file that is not current, since the peer may hold one
      // the ledger here does not mention. Other entries ask only when a correction is recorded.
      if (remote || hands.latest[i] != nullptr) missing.push_back(kHandFiles[i].second);
    }
  }
  // The files already here call for a different pin than the row has, which materialize_entry()
  // can set without fetching.
  if (auto pin = wanted_pin(*dir, hands, row.body_tier_pin); pin && row.body_tier_pin != std::string(*pin)) {
    mend = true;
  }

  // Stays null both without a listing and when the listing does not know the entry, so the code
  // below tests `listing` itself to tell the two apart.
  const std::vector<std::string>* listed = nullptr;
  if (listing != nullptr) {
    auto found = listing->files.find(row.id);
    if (found != listing->files.end()) listed = &found->second;
  }
  auto held = [&](std::string_view name) {
    return listed != nullptr && std::find(listed->begin(), listed->end(), name) != listed->end();
  };
  const auto made = made_files(events);
  for (std::string_view name : missing) {
    // A listing is the final word on what can be fetched. Only without one does the ledger's
    // record stand in for it.
    bool wanted = listing != nullptr ? held(name)
                                     : std::find(made.begin(), made.end(), name) != made.end();
    if (wanted) work.fetch.emplace_back(name);
  }
  // Word timings go with a transcript. A listing of an older build never names them, so there an
  // entry with a transcript asks for them whatever the listing says (the pass remembers a 404).
  if (remote && !file_exists(*dir / std::string(kWordTimings))) {
    // A transcript about to be fetched counts too, so its timings can come in the same pass.
    const bool transcript =
        file_exists(*dir / "t1.txt") ||
        std::find(work.fetch.begin(), work.fetch.end(), "t1.txt") != work.fetch.end();
    // With a listing, the entry itself must be listed before anything is asked for; without one,
    // the transcript alone decides.
    const bool ask =
        listing != nullptr
            ? listed != nullptr && (held(kWordTimings) || (transcript && !listing->names_word_timings))
            : transcript;
    if (ask) work.fetch.emplace_back(kWordTimings);
  }
  if (audio && remote) {
    const auto sizes = audio_sizes(*dir);
    if (!sizes.empty()) {
      mend = mend || !tier_present(work.entry.tiers, "t0_audio");
      for (const auto& [name, size] : sizes) {
        if (listing == nullptr) {
          // Nothing states the true length here, so a suspicious size asks for a check and not yet
          // for a fetch.
          work.check_audio = work.check_audio || (size >= kCutFlush && size < kCutFlush + kCutMargin);
        } else if (auto stated = listing->size_of(row.id, name); stated && *stated != size) {
          // The two lengths differ, so the local copy is not the peer's file. Holding 1048576
          // bytes against a stated 5000000 asks for the audio again.
          work.fetch.push_back(name);
        }
      }
    } else {
      for (std::string_view name : kAudioNames) {
        // Without a listing it is unknown which of the audio names exists, so all are asked for.
        if (listing == nullptr || held(name)) work.fetch.emplace_back(name);
      }
    }
  }
  if (work.fetch.empty() && !mend && !work.check_audio) return std::nullopt;
  return work;
}

}  // namespace

Result<std::vector<Work>> work_list(db::Connection& db, const fs::path& data_root, bool audio,
                                    const PeerFiles* listing, std::stop_token stop) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  std::vector<Entry> live;
  for (auto& row : *rows) {
    if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
    auto struck = entries::is_struck(db, row.id);
    if (!struck) return wrap(std::move(struck), fmt::format("testing strike of {}", row.id));
    // Struck entries drop out here, before any of their files are looked at.
    if (!*struck) live.push_back(std::move(row));
  }
  // work_for() uses only the row and the files, so entries can be examined in parallel. The
  // strikes were tested beforehand, one at a time, on the single connection.
  auto found = utils::parallel_map(std::span<const Entry>(live), [&](const Entry& row) {
    return stop.stop_requested() ? std::nullopt : work_for(row, data_root, audio, listing);
  });
  // After a stop the remaining entries came back empty, so the list is given up instead of being
  // returned as if it were complete.
  if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
  std::vector<Work> out;
  // Newest first: what the owner just recorded arrives before the back catalogue.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (*it) out.push_back(std::move(**it));
  }
  return out;
}

// Only a JSON true counts. Null tiers, a tier that is not an object and {"present": 1} all read as
// absent.
bool tier_present(const Json& tiers, std::string_view key) {
  if (!tiers.is_object()) return false;
  auto tier = tiers.find(key);
  if (tier == tiers.end() || !tier->is_object()) return false;
  auto present = tier->find("present");
  return present != tier->end() && present->is_boolean() && present->get<bool>();
}

// Judges by the row alone and never looks at the disk. Word timings, hand files and audio play no
// part, so an entry counted as complete here can still appear in work_list().
Result<std::vector<Candidate>> fetch_candidates(db::Connection& db) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  std::vector<Candidate> out;
  for (auto& row : *rows) {
    if (row.upload_status != "remote") continue;
    auto struck = entries::is_struck(db, row.id);
    if (!struck) return wrap(std::move(struck), fmt::format("testing strike of {}", row.id));
    if (*struck) continue;
    Json tiers = read_tiers(row.tiers_json);
    bool complete = tier_present(tiers, "t1_transcript") &&
                    tier_present(tiers, "t2_punctuated") &&
                    tier_present(tiers, "t3_structured") && tier_present(tiers, "t4_tagged") &&
                    enrichments_set(row.enrichments_json);
    if (!complete) out.push_back({row.id, row.stardate, std::move(tiers)});
  }
  return out;
}

// Lists live remote entries whether or not their audio is already here.
Result<std::vector<AudioCandidate>> heavy_fetch_candidates(db::Connection& db) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  std::vector<AudioCandidate> out;
  for (auto& row : *rows) {
    if (row.upload_status != "remote") continue;
    auto struck = entries::is_struck(db, row.id);
    if (!struck) return wrap(std::move(struck), fmt::format("testing strike of {}", row.id));
    if (!*struck) out.push_back({row.id, row.stardate});
  }
  return out;
}

Result<std::vector<Materialized>> materialize_from_peer(db::Connection& db,
                                                        const fs::path& data_root,
                                                        const std::vector<Candidate>& candidates,
                                                        const Lookup& lookup) {
  std::vector<Materialized> out;
  for (const auto& candidate : candidates) {
    auto done = materialize_entry(db, data_root, candidate, lookup);
    // One failing entry is logged and passed over, so the others still get their files. Entries
    // that gained nothing are left out of the result as well.
    if (!done) {
      spdlog::warn("materialize: skipping entry {} {}", kv("entry", candidate.id),
                   kv("error", done.error().message()));
      continue;
    }
    if (*done) out.push_back(std::move(**done));
  }
  return out;
}

// Changes only the JSON passed in; storing it is left to the caller. Tiers that are not an object
// become one only when there is a file to mark.
bool adopt_present_files(const fs::path& entry_dir, Json& tiers) {
  bool changed = false;
  for (const auto& row : kContentTable) {
    if (tier_present(tiers, row.key) || !file_exists(entry_dir / std::string(row.file))) continue;
    if (!tiers.is_object()) tiers = Json::object();
    Json& tier = tiers[std::string(row.key)];
    if (!tier.is_object()) tier = Json::object();
    tier["present"] = true;
    changed = true;
  }
  return changed;
}

Result<bool> console_projection_missing(db::Connection& db, std::string_view id,
                                        std::string_view file) {
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  // Without a row there is no projection, so it counts as missing whatever the file name.
  if (!*row) return true;
  if (file == "t4.json") return !(*row)->tag_json || (*row)->tag_json->empty();
  if (file == "pass.action_items.json") return !enrichments_set((*row)->enrichments_json);
  return false;
}

// Writes the column that a sidecar feeds. For t4.json it also sets t4_tagged in `tiers`, in memory
// only, and materialize_entry() stores that member later. Other file names succeed without doing
// anything.
Status rebuild_console_projection(db::Connection& db, std::string_view id, Json& tiers,
                                  std::string_view file, std::string_view bytes) {
  if (file == "pass.action_items.json") {
    auto document = utils::json::parse(bytes);
    if (!document) return wrap(std::move(document), "reading pass.action_items.json");
    // A document without an "items" array gives an empty list. The block is stored all the same,
    // so the column is no longer "{}" and the sidecar is not projected again on the next pass.
    Json items = Json::array();
    if (document->is_object() && document->contains("items") && (*document)["items"].is_array()) {
      for (const auto& element : (*document)["items"]) {
        Json item = Json::object();
        for (std::string_view key : {"id", "text", "source", "source_excerpt"}) {
          // Only these four members are carried over, and one the sidecar lacks becomes null.
          item[std::string(key)] = member_or_null(element, key);
        }
        // Each item starts undecided. When the ledger has events, materialize_entry() has the
        // projection recomputed from them afterwards.
        item["state"] = "proposed";
        item["source_event"] = nullptr;
        items.push_back(std::move(item));
      }
    }
    Json block = Json::object();
    block["present"] = true;
    block["path"] = "pass.action_items.json";
    block["produced_at"] = member_or_null(*document, "produced_at");
    block["model"] = member_or_null(*document, "model");
    block["items"] = std::move(items);
    Json column = Json::object();
    column["action_items"] = std::move(block);
    return entries::update_enrichments(db, id, utils::json::dump(column));
  }
  if (file == "t4.json") {
    // The bytes go into a text column as they are, so they must be UTF-8.
    if (!utils::files::is_valid_utf8(bytes)) {
      return fail(ErrorKind::kInvalid, "t4.json is not UTF-8");
    }
    if (auto stored = entries::update_tag_json(db, id, bytes); !stored) return stored;
    auto document = utils::json::parse(bytes);
    // Text that is not JSON is kept in tag_json, but `tiers` stays unchanged because there is
    // nothing to read its fields from.
    if (!document) return {};
    if (!tiers.is_object()) tiers = Json::object();
    Json tier = Json::object();
    tier["present"] = true;
    tier["path"] = "t4.json";
    tier["suggested_destination"] = member_or_null(*document, "suggested_destination");
    tier["confidence"] = member_or_null(*document, "confidence");
    tier["accepted_at"] = nullptr;
    // The time of this projection, not a value taken from t4.json.
    tier["produced_at"] = utils::time::now_iso8601();
    tiers["t4_tagged"] = std::move(tier);
    return {};
  }
  return {};
}

void discard_part(const fs::path& entry_dir, std::string_view audio_name) {
  remove_part(entry_dir, audio_name);
}

PartState part_state(const fs::path& entry_dir, std::string_view audio_name) {
  PartState state;
  std::error_code ec;
  auto size = fs::file_size(part_path(entry_dir, audio_name), ec);
  // Without a partial file nothing is held, and a size file left behind is not even read.
  if (ec) return state;
  state.have = size;
  // A 64-bit number has at most 20 decimal digits, so a short prefix is enough.
  if (auto text = utils::files::read_file_prefix(size_path(entry_dir, audio_name), 64)) {
    state.total = utils::text::parse_u64(utils::text::trim(*text));
  }
  return state;
}

// Adds one chunk to the partial file and completes the audio once the total is reached. Progress
// is read from the disk on each call, so a transfer can resume in another process. kRestarted
// means that the partial file was dropped and this chunk not kept, so fetching has to begin again
// at 0.
Result<ChunkOutcome> store_audio_chunk(db::Connection& db, const fs::path& data_root,
                                       const AudioCandidate& entry, std::string_view audio_name,
                                       const AudioChunk& chunk) {
  auto dir = reconcile::entry_dir_of(entry.id, entry.stardate, data_root);
  if (!dir) return wrap(std::move(dir), "locating the entry");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("creating {}: {}", dir->string(), ec.message()));
  PartState state = part_state(*dir, audio_name);
  // Two different totals belong to two different files, and bytes of one must not be joined to the
  // other.
  if (state.total && chunk.total && *state.total != *chunk.total) {
    remove_part(*dir, audio_name);
    return ChunkOutcome::kRestarted;
  }
  // The chunk's own total comes first; the noted one serves chunks that state none.
  const std::optional<uint64_t> total = chunk.total ? chunk.total : state.total;
  if (total && state.have > *total) {
    remove_part(*dir, audio_name);
    return ChunkOutcome::kRestarted;
  }
  // Neither gaps nor overlaps are accepted: with 4096 bytes held, a chunk starting at 0 or at 8192
  // fails and the partial file stays as it was.
  if (chunk.start != state.have) {
    return fail(ErrorKind::kInvalid,
                fmt::format("audio range starts at {} but the partial file holds {} bytes",
                            chunk.start, state.have));
  }
  const fs::path part = part_path(*dir, audio_name);
  const fs::path audio = *dir / std::string(audio_name);
  // Runs once the audio has its final name: drops the size file, then records the path and the
  // mark. If the database step fails, the error is returned and the audio stays in place.
  auto complete = [&]() -> Result<ChunkOutcome> {
    fs::remove(size_path(*dir, audio_name), ec);
    if (auto flipped = flip_t0_local(db, entry.id, data_root, audio); !flipped) {
      return std::unexpected(std::move(flipped.error()));
    }
    return ChunkOutcome::kComplete;
  };
  if (state.have == 0 && total && chunk.bytes.size() == *total) {
    // The whole file in one chunk: written through its temporary sibling under its own name,
    // with no partial file to keep.
    if (auto written = utils::files::write_atomically(audio, chunk.bytes); !written) {
      return wrap(std::move(written), "writing the audio");
    }
    // An empty partial file also reads as 0 bytes held, so one may still be lying here.
    fs::remove(part, ec);
    return complete();
  }
  if (state.have == 0) {
    // The total is noted before the bytes, so an interruption between the two cannot leave bytes
    // whose known total was lost.
    if (total) {
      auto sized = utils::files::write_atomically(size_path(*dir, audio_name), std::to_string(*total));
      if (!sized) return wrap(std::move(sized), "writing the partial audio size");
    }
    if (auto written = utils::files::write_atomically(part, chunk.bytes); !written) {
      return wrap(std::move(written), "writing the partial audio");
    }
  } else {
    // The total became known only after the first chunk. Noting it lets later chunks that state
    // none complete the file.
    if (total && !state.total) {
      auto sized = utils::files::write_atomically(size_path(*dir, audio_name), std::to_string(*total));
      if (!sized) return wrap(std::move(sized), "writing the partial audio size");
    }
    // An empty chunk may bring only the total. With 5000 bytes held, a chunk starting at 5000 with
    // total 5000 and no bytes goes on to complete the file.
    if (!chunk.bytes.empty()) {
      if (auto appended = utils::files::append_synced(part, chunk.bytes); !appended) {
        return wrap(std::move(appended), "appending to the partial audio");
      }
    }
  }
  auto size = fs::file_size(part, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("sizing the partial audio: {}", ec.message()));
  // With 2000 bytes held of 3000, a chunk of 1500 makes 3500; the surplus shows that the pieces do
  // not belong together, so all of them go.
  if (total && size > *total) {
    remove_part(*dir, audio_name);
    return ChunkOutcome::kRestarted;
  }
  // No total known: the stream gave no length and has not ended cleanly, so more may follow.
  if (!total || size < *total) return ChunkOutcome::kPartial;
  // Both names lie in the same directory, so this is a plain rename, and an older copy under the
  // final name is replaced.
  fs::rename(part, audio, ec);
  if (ec) return fail(ErrorKind::kIo, fmt::format("completing the audio: {}", ec.message()));
  return complete();
}

// Records where the audio lies and marks t0_audio present. Returns false when the row already says
// both, true when it was changed.
Result<bool> flip_t0_local(db::Connection& db, std::string_view id, const fs::path& data_root,
                           const fs::path& audio) {
  auto relative = audio.lexically_relative(data_root);
  // With root /data, /data/e/a.ogg is stored as e/a.ogg. For /other/a.ogg the relative form starts
  // with "..", so the path is stored as given. The comparison is on text alone and follows no
  // symbolic links.
  bool under = !relative.empty() && *relative.begin() != "..";
  std::string stored = under ? relative.generic_string() : audio.generic_string();
  auto row = entries::get_by_id(db, id);
  if (!row) return wrap(std::move(row), fmt::format("reading entry {}", id));
  if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found during materialize_t0", id));
  bool was_present = tier_present(read_tiers((*row)->tiers_json), "t0_audio");
  if ((*row)->audio_path == stored && was_present) return false;
  // The path and the mark share one transaction, so neither is stored without the other.
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return wrap(std::move(transaction), "opening the transaction");
  if (auto updated = entries::update_audio_path(db, id, stored); !updated) {
    return wrap(std::move(updated), "storing the audio path");
  }
  auto marked = entries::modify_json_column(db, id, entries::JsonColumn::kTiers, [](Json& column) {
    if (!column.is_object()) column = Json::object();
    Json& tier = column["t0_audio"];
    if (!tier.is_object()) tier = Json::object();
    tier["present"] = true;
  });
  if (!marked) return wrap(std::move(marked), "marking T0 present");
  if (auto committed = transaction->commit(); !committed) return wrap(std::move(committed), "committing");
  return true;
}

}  // namespace voruduv_studio::store::content
