/*
 * Exercises the tag-learning store against a temporary root: dismissals counted into proposals,
 * acceptances and admissions merged into a vocabulary, suggestions outside it grouped, and the
 * overlay texts composed. Tag events reach the code under test through ledgers on disk, which Log
 * writes, while entry rows are handed over in memory and the suppressed, tended and pruned lists
 * are saved as state under the same root. Ledgers and state must therefore be written before the
 * call that reads them. Each test has its own root, so nothing carries over.
 */
#include "store/tag_learning/tag_learning.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsroot.h"
#include "store/ledger.h"
#include "store/tag_learning/internal.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace voruduv_studio::store::tag_learning {
namespace {

using db::models::Entry;
using testing::TempDir;
using utils::json::Json;

// Expiry times far on either side of the clock: a suppression or pruning until kPast has lapsed,
// one until kFuture is live.
constexpr const char* kPast = "2001-01-01T00:00:00+00:00";
constexpr const char* kFuture = "2999-01-01T00:00:00+00:00";

// Entry rows in memory and their ledgers on disk, newest first as the listing gives them.
class Log {
 public:
  explicit Log(const fs::path& root) : root_(root) {}

  // The returned row can still be filled in by the test, but entries() copies the rows, so changes
  // must come before that call.
  Entry& add(std::string stardate) {
    Entry e;
    e.id = utils::new_uuid_v4();
    e.stardate = std::move(stardate);
    e.tiers_json = "{}";
    added_.push_back(std::move(e));
    return added_.back();
  }

  // Appends a tag event whose data is `data` to the entry's ledger, at time `ts`.
  void event(const Entry& entry, ledger::LedgerVerb verb, Json data, std::string ts) {
    // value() needs a key that parses, so events go only to entries with a real stardate;
    // "yesterday" and "not a stardate" below get none.
    auto key = fsroot::EntryKey::parse(entry.id, entry.stardate).value();
    auto dir = fsroot::entry_dir(key, root_);
    fs::create_directories(dir);
    auto e = ledger::with_data(ledger::LedgerEvent::pellan(verb, "studio"), std::move(data));
    // Replaces the event's own time, so that the tests can expect exact first and last times.
    e.ts = std::move(ts);
    // A failed assertion leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(ledger::append(dir, e).has_value());
  }
  void dismissed(const Entry& entry, const std::string& destination, std::string ts) {
    event(entry, ledger::LedgerVerb::kTagDismissed, {{"suggested_destination", destination}},
          std::move(ts));
  }
  void accepted(const Entry& entry, const std::string& destination, std::string ts) {
    event(entry, ledger::LedgerVerb::kTagAccepted, {{"suggested_destination", destination}},
          std::move(ts));
  }

  std::vector<Entry> entries() const { return {added_.rbegin(), added_.rend()}; }

 private:
  fs::path root_;
  std::deque<Entry> added_;  // oldest first; a deque keeps references to its elements valid
};

// Reads nothing but `destination`, so one helper serves proposals, vocabulary members and proposed
// tags.
std::vector<std::string> destinations_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list)
    out.push_back(item.destination);
  return out;
}

TEST(TagProposals, NeedTheMinimumCountAndNameItInTheLine) {
  TempDir root;
  Log log(root.path());
  auto& a = log.add("2026-06-01T10:00:00+02:00");
  auto& b = log.add("2026-06-02T10:00:00Z");
  log.dismissed(a, "garden", "2026-06-03T00:00:00+00:00");
  log.dismissed(b, "garden", "2026-06-02T00:00:00+00:00");
  EXPECT_TRUE(internal::detect_proposals(log.entries(), root.path(), 3).empty());

  log.dismissed(b, "garden", "2026-06-04T00:00:00+00:00");  // twice on one entry counts twice
  auto proposals = internal::detect_proposals(log.entries(), root.path(), 3);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].destination, "garden");
  EXPECT_EQ(proposals[0].count, 3u);
  // The newer entry b holds the oldest dismissal, so this is the least event time, not the time
  // found on the oldest entry.
  EXPECT_EQ(proposals[0].first_dismissed, "2026-06-02T00:00:00+00:00");
  EXPECT_EQ(proposals[0].proposed_line,
            "The pellan has rejected the destination `garden` 3 times; do not default to it "
            "unless the entry clearly belongs there.");
}

TEST(TagProposals, SkipTendedSuppressedAndUnusableEventsAndSortByCountThenBytes) {
  TempDir root;
  Log log(root.path());
  auto& e = log.add("2026-06-01T10:00:00+00:00");
  // A row whose stardate is no time must not stop the other entries from being counted.
  log.add("yesterday");
  for (const char* d : {"alpha", "Zeta", "tended", "hushed", "lapsed"}) {
    log.dismissed(e, d, "2026-06-05T00:00:00+00:00");
  }
  log.dismissed(e, "alpha", "2026-06-05T00:00:00+00:00");
  // None of these five may raise Zeta above its one dismissal: the key is missing, the destination
  // is empty or a number, the verb is an acceptance, or the data is no object.
  log.event(e, ledger::LedgerVerb::kTagDismissed, {{"other", "Zeta"}}, "t");
  log.event(e, ledger::LedgerVerb::kTagDismissed, {{"suggested_destination", ""}}, "t");
  log.event(e, ledger::LedgerVerb::kTagDismissed, {{"suggested_destination", 5}}, "t");
  log.event(e, ledger::LedgerVerb::kTagAccepted, {{"suggested_destination", "Zeta"}}, "t");
  log.event(e, ledger::LedgerVerb::kTagDismissed, "Zeta", "t");

  TagLearningState state;
  state.tended.push_back({"tended", "line", "t"});
  // Only hushed is held back: lapsed has run out, and a time that can't be read suppresses
  // nothing, so Zeta is still proposed.
  state.suppressed.push_back({"hushed", kFuture});
  state.suppressed.push_back({"lapsed", kPast});
  state.suppressed.push_back({"Zeta", "not a time"});
  ASSERT_TRUE(write_state(root.path(), state).has_value());

  auto proposals = internal::detect_proposals(log.entries(), root.path(), 1);
  // alpha leads with 2. Zeta and lapsed tie at 1 and go by bytes, where "Z" comes before "l";
  // ignoring case would swap them.
  EXPECT_EQ(destinations_of(proposals), (std::vector<std::string>{"alpha", "Zeta", "lapsed"}));
  EXPECT_EQ(proposals[0].count, 2u);
  EXPECT_EQ(proposals[1].count, 1u);
}

TEST(TagVocabulary, MergesAcceptancesWithAdmissionsLessLivePrunings) {
  TempDir root;
  Log log(root.path());
  auto& e = log.add("2026-06-01T10:00:00+00:00");
  log.accepted(e, "garden", "2026-06-02T00:00:00+00:00");
  log.accepted(e, "garden", "2026-06-04T00:00:00+00:00");
  log.accepted(e, "errands", "2026-06-03T00:00:00+00:00");
  log.accepted(e, "pruned", "2026-06-09T00:00:00+00:00");
  log.accepted(e, "was-pruned", "2026-06-01T00:00:00+00:00");
  // A dismissal alone makes no member.
  log.dismissed(e, "dismissed-only", "2026-06-01T00:00:00+00:00");

  VocabState vocab;
  vocab.admitted.push_back({"hand", "2026-06-03T00:00:00+00:00"});
  vocab.admitted.push_back({"errands", "2026-06-08T00:00:00+00:00"});
  // The live pruning outweighs even the latest acceptance, 06-09, while the lapsed one lets
  // was-pruned back in.
  vocab.pruned.push_back({"pruned", kFuture});
  vocab.pruned.push_back({"was-pruned", kPast});
  ASSERT_TRUE(write_vocab_state(root.path(), vocab).has_value());

  auto members = internal::derive_vocabulary(log.entries(), root.path());
  // Down this list last_used falls from 06-08 to 06-01 while the counts run 1, 2, 0, 1, so count
  // does not rank it.
  ASSERT_EQ(destinations_of(members),
            (std::vector<std::string>{"errands", "garden", "hand", "was-pruned"}));
  EXPECT_EQ(members[0].count, 1u);  // accepted once and admitted: the greater time
  EXPECT_EQ(members[0].last_used, "2026-06-08T00:00:00+00:00");
  EXPECT_EQ(members[1].count, 2u);
  EXPECT_EQ(members[1].last_used, "2026-06-04T00:00:00+00:00");
  EXPECT_EQ(members[2].count, 0u);  // only admitted
  EXPECT_EQ(members[2].last_used, "2026-06-03T00:00:00+00:00");

  EXPECT_FALSE(vocabulary_new(members, root.path(), "garden"));
  // pruned is absent from members yet not new: the live pruning is read from the state under the
  // root. Names match by exact case, so Garden is new.
  EXPECT_FALSE(vocabulary_new(members, root.path(), "pruned"));
  EXPECT_FALSE(vocabulary_new(members, root.path(), "was-pruned"));
  EXPECT_TRUE(vocabulary_new(members, root.path(), "Garden"));
  EXPECT_TRUE(vocabulary_new(members, root.path(), "dismissed-only"));
}

TEST(TagProposalsNew, GroupSuggestionsOutsideTheVocabulary) {
  TempDir root;
  Log log(root.path());
  auto tag = [](const std::string& destination, const std::string& state) {
    return utils::json::dump(
        Json{{"suggested_destination", destination}, {"tag_state", state}, {"confidence", 0.5}});
  };
  auto t4_at = [](const std::string& time) {
    return utils::json::dump(Json{{"t4_tagged", {{"present", true}, {"produced_at", time}}}});
  };
  auto& old_ = log.add("2026-06-01T00:00:00+00:00");
  old_.tag_json = tag("boats", "proposed");
  old_.tiers_json = t4_at("2026-06-01T05:00:00+00:00");
  auto& odd = log.add("not a stardate");
  odd.tag_json = tag("boats", "proposed");  // no T4 time: its stardate stands in
  auto& newer = log.add("2026-06-03T00:00:00+00:00");
  newer.tag_json = tag("boats", "proposed");
  // Tiers that don't parse must not drop the row from the boats group.
  newer.tiers_json = "not json";
  auto& accepted = log.add("2026-06-04T00:00:00+00:00");
  accepted.tag_json = tag("accepted", "proposed");
  // The acceptance time rules the row out although its tag_state still says proposed.
  accepted.tag_accepted_at = "2026-06-04T01:00:00+00:00";
  auto& dismissed = log.add("2026-06-05T00:00:00+00:00");
  dismissed.tag_json = tag("dismissed", "dismissed");
  auto& known = log.add("2026-06-06T00:00:00+00:00");
  known.tag_json = tag("garden", "proposed");
  auto& pruned = log.add("2026-06-07T00:00:00+00:00");
  pruned.tag_json = tag("pruned", "proposed");
  auto& single = log.add("2026-06-08T00:00:00+00:00");
  single.tag_json = tag("apples", "proposed");
  // Gives apples the same first time as boats; apples still comes first against three entries, so
  // group size does not rank the list.
  single.tiers_json = t4_at("2026-06-01T05:00:00+00:00");
  log.add("2026-06-09T00:00:00+00:00").tag_json = "{broken";
  log.add("2026-06-10T00:00:00+00:00").tag_json = R"({"suggested_destination":""})";

  VocabState vocab;
  vocab.pruned.push_back({"pruned", kFuture});
  ASSERT_TRUE(write_vocab_state(root.path(), vocab).has_value());
  // The vocabulary is handed in and suggestions come from tag_json, so this test writes no ledger.
  std::vector<VocabMember> members{{"garden", 1, "t"}};

  auto proposed = internal::proposed_tags(log.entries(), members, root.path());
  ASSERT_EQ(destinations_of(proposed), (std::vector<std::string>{"apples", "boats"}));
  EXPECT_EQ(proposed[0].first_suggested, "2026-06-01T05:00:00+00:00");
  ASSERT_EQ(proposed[0].entries.size(), 1u);
  EXPECT_EQ(proposed[0].entries[0].entry_id, single.id);
  // The least time in the group is old_'s T4 time, 05:00, not its stardate at midnight.
  EXPECT_EQ(proposed[1].first_suggested, "2026-06-01T05:00:00+00:00");
  ASSERT_EQ(proposed[1].entries.size(), 3u);
  EXPECT_EQ(proposed[1].entries[0].entry_id, newer.id);
  EXPECT_EQ(proposed[1].entries[0].stardate, "2026-06-03T00:00:00+00:00");
  EXPECT_EQ(proposed[1].entries[1].stardate, "not a stardate");
  EXPECT_EQ(proposed[1].entries[2].entry_id, old_.id);
}

TEST(TaggingTexts, TendedLinesAndTheExistingTagsBlock) {
  TempDir root;
  EXPECT_EQ(composed_tended_overlay(root.path()), "");
  ASSERT_TRUE(accept_proposal(root.path(), "garden", "Plants go to garden.").has_value());
  ASSERT_TRUE(accept_proposal(root.path(), "errands", "Shops go to errands.").has_value());
  ASSERT_TRUE(deny_proposal(root.path(), "boats").has_value());
  // Lines keep the order of acceptance, garden before errands, with no newline at the end; the
  // denied boats adds none.
  EXPECT_EQ(composed_tended_overlay(root.path()), "Plants go to garden.\nShops go to errands.");

  const std::string header =
      "Existing tags \u2014 prefer one of these; propose a new tag only when none fit:";
  // Counted in bytes: the dash takes three in UTF-8, giving 76, and the newline after the header
  // makes 77.
  EXPECT_EQ(header.size() + 1, 77u);
  EXPECT_EQ(render_vocabulary_overlay({}), "");
  EXPECT_EQ(render_vocabulary_overlay({{"garden", 2, "t"}}), header + "\n- garden");
  // Members keep the order given, quotes pass through unescaped, and the trailing ideographic
  // space is trimmed.
  EXPECT_EQ(render_vocabulary_overlay({{"b \"q\"", 0, "t"}, {"a\u3000", 1, "t"}}),
            header + "\n- b \"q\"\n- a");
}

}  // namespace
}  // namespace voruduv_studio::store::tag_learning
