// Proposals, vocabulary and the texts the tagging pass puts into its prompt, derived from the
// state files, the entries' tag columns and their ledgers.
#include "store/tag_learning/tag_learning.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "fsroot.h"
#include "store/entries/entries.h"
#include "store/ledger.h"
#include "store/tag_learning/internal.h"
#include "utils/json.h"
#include "utils/text.h"
#include "utils/time.h"

namespace voruduv_studio::store::tag_learning {
namespace {

using utils::json::Json;
using DestinationSet = std::unordered_set<std::string>;

// Destinations whose `until` parses and lies strictly ahead; one that does not parse is not live.
DestinationSet live_destinations(const std::vector<Suppression>& list) {
  // The clock is read once, so every record in the list is judged against the same instant.
  const auto now = utils::time::now();
  DestinationSet out;
  for (const auto& s : list) {
    auto until = utils::time::parse_rfc3339(s.until);
    // Only live records add to the set, so a destination listed more than once counts as live if
    // at least one of its records is.
    if (until && until->utc > now) out.insert(s.destination);
  }
  return out;
}

// Visits, in ledger order, every event of `verb` in the listed entries' ledgers whose data names
// a destination of at least one byte: visit(destination, ts). Entries whose id or stardate does
// not parse, and ledgers that cannot be read, are passed over.
template <typename Visit>
void scan_ledgers(std::span<const db::models::Entry> entries, const fs::path& data_root,
                  std::string_view verb, Visit visit) {
  for (const auto& entry : entries) {
    auto key = fsroot::EntryKey::parse(entry.id, entry.stardate);
    if (!key) continue;
    auto events = ledger::read(fsroot::entry_dir(*key, data_root));
    if (!events) continue;
    for (const auto& event : *events) {
      // The checks run in this order because data may be absent or some other JSON type, and the
      // lookup below needs an object.
      if (event.verb != verb || !event.data || !event.data->is_object()) continue;
      auto it = event.data->find("suggested_destination");
      if (it == event.data->end() || !it->is_string()) continue;
      // This refers into the event's own JSON, so a visitor must copy what it wants to keep beyond
      // the call.
      const auto& destination = it->get_ref<const std::string&>();
      if (!destination.empty()) visit(destination, event.ts);
    }
  }
}

// The suggestion time of an entry: T4's production time, else the stardate.
std::string suggestion_time(const db::models::Entry& entry) {
  // Each step down to produced_at is checked on its own; broken JSON, a missing key or a wrong
  // type falls through to the stardate instead of failing.
  auto tiers = utils::json::parse(entry.tiers_json);
  if (tiers && tiers->is_object()) {
    auto t4 = tiers->find("t4_tagged");
    if (t4 != tiers->end() && t4->is_object()) {
      auto produced = t4->find("produced_at");
      if (produced != t4->end() && produced->is_string()) return produced->get<std::string>();
    }
  }
  return entry.stardate;
}

}  // namespace

namespace internal {

// Counts dismissals per destination over the ledgers, then filters. Because the filter runs after
// counting, dismissals made while a destination was suppressed are still in its count when the
// suppression ends.
std::vector<TagProposal> detect_proposals(std::span<const db::models::Entry> entries,
                                          const fs::path& data_root, uint64_t min_count) {
  const auto state = read_state(data_root);
  DestinationSet tended;
  for (const auto& t : state.tended)
    tended.insert(t.destination);
  const auto suppressed = live_destinations(state.suppressed);

  std::unordered_map<std::string, TagProposal> found;
  scan_ledgers(entries, data_root, ledger::verb_text(ledger::LedgerVerb::kTagDismissed),
               [&](const std::string& destination, const std::string& ts) {
                 auto [it, fresh] = found.try_emplace(destination);
                 auto& p = it->second;
                 // This counts events, not entries: one entry whose ledger holds two dismissals of
                 // the same destination adds 2.
                 ++p.count;
                 // Keeps the smallest timestamp, compared as text. The fresh test is needed
                 // because a new record starts with an empty string, which no timestamp sorts
                 // below, so the first one would never be stored.
                 if (fresh || ts < p.first_dismissed) p.first_dismissed = ts;
               });

  std::vector<TagProposal> out;
  for (auto& [destination, p] : found) {
    // The threshold is inclusive: with min_count 3, a destination dismissed 3 times passes and one
    // dismissed twice does not.
    if (p.count < min_count || tended.contains(destination) || suppressed.contains(destination)) {
      continue;
    }
    p.destination = destination;
    // The line must be built before p is moved into the result, since it uses p.count.
    p.proposed_line = fmt::format(
        "The pellan has rejected the destination `{}` {} times; do not default to it unless the "
        "entry clearly belongs there.",
        destination, p.count);
    out.push_back(std::move(p));
  }
  // The map yields its items in no fixed order. Destinations are unique here, so breaking ties by
  // name makes the result the same on every call.
  std::sort(out.begin(), out.end(), [](const TagProposal& a, const TagProposal& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.destination < b.destination;
  });
  return out;
}

// Merges two sources: acceptances found in the ledgers and destinations admitted by hand. Live
// prunings are taken out last, so they override both.
std::vector<VocabMember> derive_vocabulary(std::span<const db::models::Entry> entries,
                                           const fs::path& data_root) {
  const auto state = read_vocab_state(data_root);
  const auto pruned = live_destinations(state.pruned);

  std::unordered_map<std::string, VocabMember> found;
  scan_ledgers(entries, data_root, ledger::verb_text(ledger::LedgerVerb::kTagAccepted),
               [&](const std::string& destination, const std::string& ts) {
                 auto [it, fresh] = found.try_emplace(destination);
                 auto& m = it->second;
                 ++m.count;
                 if (fresh || ts > m.last_used) m.last_used = ts;
               });
  // Admission can move last_used forward but never touches count: a destination accepted twice and
  // also admitted stays at 2, and one only admitted stays at 0.
  for (const auto& admitted : state.admitted) {
    auto [it, fresh] = found.try_emplace(admitted.destination);
    auto& m = it->second;
    if (fresh || admitted.ratified_at > m.last_used) m.last_used = admitted.ratified_at;
  }

  std::vector<VocabMember> out;
  for (auto& [destination, m] : found) {
    // Pruning hides a member without erasing its ledger events, so a destination with past
    // acceptances comes back with its full count once the pruning runs out.
    if (pruned.contains(destination)) continue;
    m.destination = destination;
    out.push_back(std::move(m));
  }
  // Most recently used first; render_vocabulary_overlay keeps this order in the prompt text.
  std::sort(out.begin(), out.end(), [](const VocabMember& a, const VocabMember& b) {
    if (a.last_used != b.last_used) return a.last_used > b.last_used;
    return a.destination < b.destination;
  });
  return out;
}

std::vector<TagProposalNew> proposed_tags(std::span<const db::models::Entry> entries,
                                          const std::vector<VocabMember>& vocabulary,
                                          const fs::path& data_root) {
  DestinationSet known;
  for (const auto& m : vocabulary)
    known.insert(m.destination);
  // A pruned destination is absent from the vocabulary, so without this separate check it would
  // come straight back as a new proposal.
  const auto pruned = live_destinations(read_vocab_state(data_root).pruned);

  // Groups in order of first sight, so their entries stay newest first.
  std::vector<TagProposalNew> groups;
  // Maps a destination to its position in groups. Positions stay valid when the vector grows,
  // where pointers or references to its elements would not.
  std::unordered_map<std::string, size_t> index;
  for (const auto& entry : entries) {
    // Only suggestions still open count: an entry already accepted, or one with no tag, is passed
    // over.
    if (entry.tag_accepted_at || !entry.tag_json) continue;
    auto tag = utils::json::parse(*entry.tag_json);
    if (!tag || !tag->is_object()) continue;
    auto state = tag->find("tag_state");
    // Only the exact string "dismissed" excludes an entry; a missing or non-string tag_state
    // leaves it in.
    if (state != tag->end() && state->is_string() && *state == "dismissed") continue;
    auto suggested = tag->find("suggested_destination");
    if (suggested == tag->end() || !suggested->is_string()) continue;
    const auto& destination = suggested->get_ref<const std::string&>();
    if (destination.empty() || known.contains(destination) || pruned.contains(destination)) {
      continue;
    }
    auto time = suggestion_time(entry);
    // The size before the push is the slot a new group will take: with two groups present, a third
    // destination gets index 2 and lands there. For a known destination the stored index is kept
    // and this value is ignored.
    auto [it, fresh] = index.try_emplace(destination, groups.size());
    // The group starts without entries, because the push below adds the current one for new and
    // known groups alike.
    if (fresh) groups.push_back({destination, {}, time});
    auto& group = groups[it->second];
    group.entries.push_back({entry.id, entry.stardate});
    // Entries arrive by their own age, not by suggestion time, so a later one in the loop may
    // carry the earlier time.
    if (time < group.first_suggested) group.first_suggested = time;
  }
  // Groups waiting longest come first, with equal times settled by destination.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const TagProposalNew& a, const TagProposalNew& b) {
                     if (a.first_suggested != b.first_suggested) {
                       return a.first_suggested < b.first_suggested;
                     }
                     return a.destination < b.destination;
                   });
  return groups;
}

}  // namespace internal

namespace {

// Only the newest entries are ever looked at, which bounds the work of every derivation.
constexpr int64_t kScanLimit = 10000;

Result<std::vector<db::models::Entry>> list_newest(db::Connection& connection,
                                                   std::string_view phrase) {
  entries::ListQuery query;
  query.ascending = false;
  query.limit = kScanLimit;
  auto listed = entries::list_entries(connection, query);
  // The phrase tells the caller which derivation the failed listing belonged to.
  if (!listed) return wrap(std::move(listed), std::string(phrase));
  return listed;
}

}  // namespace

Result<std::vector<TagProposal>> detect_proposals(db::Connection& connection,
                                                  const fs::path& data_root, uint64_t min_count) {
  auto listed = list_newest(connection, "listing entries for tag-dismissal detection");
  if (!listed) return std::unexpected(std::move(listed.error()));
  return internal::detect_proposals(*listed, data_root, min_count);
}

Result<std::vector<VocabMember>> derive_vocabulary(db::Connection& connection,
                                                   const fs::path& data_root) {
  auto listed = list_newest(connection, "listing entries for vocabulary derivation");
  if (!listed) return std::unexpected(std::move(listed.error()));
  return internal::derive_vocabulary(*listed, data_root);
}

Result<std::vector<TagProposalNew>> proposed_tags(db::Connection& connection,
                                                  const fs::path& data_root) {
  // This makes its own listing, so a failure here carries the vocabulary phrase rather than the
  // one below.
  auto vocabulary = derive_vocabulary(connection, data_root);
  if (!vocabulary) return std::unexpected(std::move(vocabulary.error()));
  auto listed = list_newest(connection, "listing entries for tag proposals");
  if (!listed) return std::unexpected(std::move(listed.error()));
  return internal::proposed_tags(*listed, *vocabulary, data_root);
}

bool vocabulary_new(const std::vector<VocabMember>& vocabulary, const fs::path& data_root,
                    std::string_view destination) {
  for (const auto& m : vocabulary) {
    // A member settles the answer before the state file is read.
    if (m.destination == destination) return false;
  }
  // The set is keyed by std::string and has no lookup by string_view, hence the temporary copy.
  return !live_destinations(read_vocab_state(data_root).pruned).contains(std::string(destination));
}

std::string composed_tended_overlay(const fs::path& data_root) {
  const auto state = read_state(data_root);
  std::string out;
  for (size_t i = 0; i < state.tended.size(); ++i) {
    // The separator goes before every line but the first, so three lines give two newlines and
    // none at the end. This is the same joined form that kTendedCapBytes limits.
    if (i > 0) out.push_back('\n');
    out.append(state.tended[i].line);
  }
  return out;
}

std::string render_vocabulary_overlay(const std::vector<VocabMember>& vocabulary) {
  // Without this return an empty vocabulary would still produce the header, telling the model to
  // prefer tags that are not there.
  if (vocabulary.empty()) return {};
  std::string out =
      "Existing tags \u2014 prefer one of these; propose a new tag only when none fit:\n";
  for (const auto& m : vocabulary) {
    out.append("- ");
    out.append(m.destination);
    out.push_back('\n');
  }
  // The header starts the text, so trimming both ends only trims the end.
  return std::string(utils::text::trim(out));
}

}  // namespace voruduv_studio::store::tag_learning
