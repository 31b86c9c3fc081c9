/*
 * Checks the order of fleet epochs and what a studio does on meeting a peer's epoch. An equal or
 * smaller epoch changes nothing, a greater one is adopted and clears the live log, and one whose
 * counter leaps too far is refused. An epoch that carries its time clears only what is older than
 * that time, after the time has been moved into local terms by the peer's measured clock skew. The
 * adoption tests fill a studio, call reconcile_peer_epoch, then read back the outcome and what is
 * left in the tables, on disk and in the stored epoch.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "store/entries/entries.h"
#include "store/epoch.h"
#include "store/jobs.h"
#include "store/opinions.h"
#include "store/reconcile/reconcile.h"
#include "store/reconcile_fixture.h"
#include "store/search.h"
#include "support/captured_log.h"

namespace voruduv_studio::store::reconcile {
namespace {

using epoch::FleetEpoch;
using testing::ReconcileStudio;

// The counter decides first, so {5, "b"} is below {6, ""} although its origin is greater. On equal
// counters the origins are compared as unsigned bytes: a prefix comes first, "Z" (0x5A) precedes
// "a" (0x61), and 0xC3 follows ASCII. Comparing signed chars would make 0xC3 negative and turn the
// last case round.
TEST(EpochOrder, CounterFirstThenOriginAsBytes) {
  struct Case {
    FleetEpoch smaller;
    FleetEpoch greater;
  } cases[] = {
      {{5, "a"}, {5, "b"}},
      {{5, "b"}, {6, ""}},
      {{5, "a"}, {5, "ab"}},
      {{-1, "zz"}, {0, ""}},
      {{5, "Z"}, {5, "a"}},
      {{5, "a"}, {5, "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smaller.origin + " < " + c.greater.origin);
    EXPECT_TRUE(epoch_less(c.smaller, c.greater));
    EXPECT_FALSE(epoch_less(c.greater, c.smaller));
    // The order is strict: a less-or-equal comparison would pass the first check and fail here.
    EXPECT_FALSE(epoch_less(c.smaller, c.smaller));
  }
}

TEST(ReconcilePeerEpoch, SameAndBehindChangeNothing) {
  ReconcileStudio studio;
  studio.add_entry("2026-06-01T09:00:00+00:00");
  ASSERT_TRUE(epoch::set(studio.db(), {4, "m"}).has_value());
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {4, "m"}).value(), EpochOutcome::kSame);
  // Behind by origin alone, since the counters are equal. The next peer is behind by counter,
  // although its origin "z" is greater than "m".
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {4, "a"}).value(),
            EpochOutcome::kPeerBehind);
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {-9, "z"}).value(),
            EpochOutcome::kPeerBehind);
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM entries"), "1");
  EXPECT_EQ(epoch::get(studio.db()).value(), (FleetEpoch{4, "m"}));
}

TEST(ReconcilePeerEpoch, AdoptionClearsTheLiveLogAndKeepsOpinionsAndPeers) {
  ReconcileStudio studio;
  std::string kept = studio.add_entry("2026-06-01T09:00:00+00:00");
  // This entry keeps its row in entries beside its tombstone, so adoption has two entry rows to
  // clear.
  std::string struck = studio.add_entry("2026-06-02T09:00:00+00:00");
  studio.test_db().exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, 'now')", struck);
  ASSERT_TRUE(search::reindex_entry(studio.db(), kept, "words", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(jobs::enqueue(studio.db(), kept, "transcribe").has_value());
  ASSERT_TRUE(opinions::record_local_edit(studio.db(), "overlay:tagging", "# t", "me").has_value());
  studio.test_db().exec("INSERT INTO peers (device_id, status, node_kind) VALUES ('p', 'active', 'studio')");
  std::filesystem::create_directories(studio.root() / "staging/x");
  std::filesystem::create_directories(studio.root() / "overlays");

  testing::CapturedLog log;
  // No epoch was set on this studio, and the log line below shows it starting from counter 0, so 1
  // is ahead. The epoch carries no time, so the whole live log goes, whatever its age.
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {1, "peer"}).value(),
            EpochOutcome::kAdopted);
  for (const char* table : {"entries", "struck_entries", "entries_fts", "jobs"}) {
    EXPECT_EQ(studio.test_db().scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM opinions"), "1");
  EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM peers"), "1");
  // The entries and staging trees go with the rows; overlays stays on disk as the opinions stay in
  // the database.
  EXPECT_FALSE(std::filesystem::exists(studio.root() / "entries"));
  EXPECT_FALSE(std::filesystem::exists(studio.root() / "staging"));
  EXPECT_TRUE(std::filesystem::exists(studio.root() / "overlays"));
  EXPECT_EQ(epoch::get(studio.db()).value(), (FleetEpoch{1, "peer"}));
  EXPECT_NE(log.text().find("warning reconcile: adopted higher fleet epoch — live log cleared "
                            "(re-genesis, §18.6) from_counter=0 to_counter=1 cleared_entries=2"),
            std::string::npos)
      << log.text();
  // The adopted epoch is now this studio's: the same peer epoch clears nothing again.
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {1, "peer"}).value(),
            EpochOutcome::kSame);
}

// A memo captured after the reset that made the epoch was never part of the log it cleared.
TEST(ReconcilePeerEpoch, AnEpochWithItsTimeClearsOnlyWhatWasCapturedBefore) {
  ReconcileStudio studio;
  // The two entries sit close around the cut at 10:00:00 UTC, one a millisecond before it and the
  // other half a second after, so fractions and offsets both count.
  std::string before = studio.add_entry("2026-06-01T09:59:59.999+00:00");
  std::string after = studio.add_entry("2026-06-01T12:00:00.500+02:00");  // 10:00:00.5 UTC
  // Both tombstones get the same struck_at, yet only one survives below: where the entry still has
  // a row, the tombstone follows the entry's capture time.
  for (const auto& id : {before, after}) {
    ASSERT_TRUE(jobs::enqueue(studio.db(), id, "transcribe").has_value());
    studio.test_db().exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, 'now')", id);
  }
  // Tombstones without rows, struck before and after the reset.
  studio.test_db().exec(
      "INSERT INTO struck_entries (uuid, struck_at) VALUES ('junk-old', "
      "'2026-06-01T09:00:00+00:00'), ('junk-new', '2026-06-01T11:00:00+00:00')");
  std::filesystem::create_directories(studio.root() / "staging" / after);
  std::filesystem::create_directories(studio.root() / "staging" / before);
  std::ofstream(studio.dir(after) / "audio.ogg") << "kept audio";

  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(),
                                 {2, "peer", "2026-06-01T10:00:00+00:00"})
                .value(),
            EpochOutcome::kAdopted);
  // group_concat joins the ids into one string, so equality also shows that no other row is left.
  EXPECT_EQ(studio.test_db().scalar("SELECT group_concat(id) FROM entries"), after);
  EXPECT_EQ(studio.test_db().scalar("SELECT group_concat(entry_id) FROM jobs"), after);
  // Rows are ordered inside the subquery to make the joined string predictable; a UUID starts with
  // a hex digit and so sorts before "junk-new". For tombstones without rows struck_at decides:
  // 09:00 goes, 11:00 stays.
  EXPECT_EQ(studio.test_db().scalar(
                "SELECT group_concat(uuid) FROM (SELECT uuid FROM struck_entries ORDER BY uuid)"),
            after + ",junk-new");
  EXPECT_TRUE(std::filesystem::exists(studio.dir(after) / "audio.ogg"));
  EXPECT_TRUE(std::filesystem::exists(studio.root() / "staging" / after));
  EXPECT_FALSE(std::filesystem::exists(studio.root() / "staging" / before));
  // Both entries belong to 1 June in UTC, so files have to be removed per entry and not per day
  // directory.
  EXPECT_FALSE(std::filesystem::exists(studio.root() / "entries/2026/06/01" / before));
  EXPECT_EQ(epoch::get(studio.db()).value().made_at, "2026-06-01T10:00:00+00:00");
}

// A counter handed near the ceiling would make every later reset fail; a real run of resets
// steps it by one at a time.
TEST(ReconcilePeerEpoch, ACounterThatLeapsIsRefusedAndLogged) {
  // The limit is on the step, not on the counter: from 5, a step of exactly kMaxEpochStep is
  // adopted and one more is refused. From -9 the step to 9223372036854775806 is
  // 9223372036854775815, more than int64_t holds, so a plain signed subtraction would overflow.
  const struct {
    int64_t local;
    int64_t peer;
    EpochOutcome outcome;
  } cases[] = {
      {0, 9223372036854775806, EpochOutcome::kRefused},
      {5, 5 + kMaxEpochStep + 1, EpochOutcome::kRefused},
      {-9, 9223372036854775806, EpochOutcome::kRefused},
      {5, 5 + kMaxEpochStep, EpochOutcome::kAdopted},
      {0, 1, EpochOutcome::kAdopted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + " -> " + std::to_string(c.peer));
    // Each case needs its own studio, because adoption clears the entry and replaces the epoch.
    ReconcileStudio studio;
    std::string id = studio.add_entry("2026-06-01T09:00:00+00:00");
    ASSERT_TRUE(epoch::set(studio.db(), {c.local, "m"}).has_value());
    testing::CapturedLog log;
    EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {c.peer, "z"}, {}, "peer-9").value(),
              c.outcome);
    const bool refused = c.outcome == EpochOutcome::kRefused;
    // A refusal leaves both the stored counter and the entry as they were.
    EXPECT_EQ(epoch::get(studio.db()).value().counter, refused ? c.local : c.peer);
    EXPECT_EQ(studio.test_db().scalar("SELECT COUNT(*) FROM entries"), refused ? "1" : "0");
    // Comparing the search result with refused checks both ways: the line must appear on refusal
    // and be absent on adoption.
    EXPECT_EQ(log.text().find("refused a fleet epoch that jumps past any run of resets peer=peer-9") !=
                  std::string::npos,
              refused)
        << log.text();
  }
}

// The reset's time is on the resetting studio's clock; the exchange measured how far that clock
// runs from this one, so the cut falls where the reset really was, whichever way the clock is off.
TEST(ReconcilePeerEpoch, TheResetTimeIsTakenInTheAdoptersTerms) {
  using std::chrono::hours;
  // Ten minutes back leaves room for an entry 16 seconds after the reset to lie in the past, and
  // keeps the corrected reset time from being capped at now.
  const auto reset = utils::time::shifted(utils::time::now(), -std::chrono::minutes(10));
  for (const auto skew : {hours(2), hours(-2)}) {
    SCOPED_TRACE(skew.count());
    ReconcileStudio studio;
    // Formats a time on this studio's clock, given as an offset from the reset.
    const auto at = [&](std::chrono::seconds from_reset) {
      return utils::time::format_rfc3339(utils::time::shifted(reset, from_reset));
    };
    // Taken uncorrected, a time two hours ahead would clear both entries and one two hours behind
    // would keep both, so only the corrected cut can part them.
    std::string before = studio.add_entry(at(-std::chrono::seconds(16)));
    std::string after = studio.add_entry(at(std::chrono::seconds(16)));
    const utils::time::PeerClock clock{skew};
    // A positive skew means the peer's clock runs ahead: a reset at 10:00 here is stamped 12:00 by
    // a peer two hours ahead, and taking the skew off gives 10:00 again.
    const std::string made_at = utils::time::format_rfc3339(utils::time::shifted(reset, skew));
    EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {1, "r", made_at}, clock).value(),
              EpochOutcome::kAdopted);
    EXPECT_EQ(studio.test_db().scalar("SELECT group_concat(id) FROM entries"), after);
    // Kept in this studio's terms, so it is handed on on this studio's clock.
    EXPECT_EQ(epoch::get(studio.db()).value().made_at, utils::time::format_rfc3339(reset));
  }
  // No reset lies past now: a time years ahead is kept as now, so a studio handing it on does
  // not make others clear what they capture meanwhile.
  ReconcileStudio studio;
  EXPECT_EQ(reconcile_peer_epoch(studio.db(), studio.root(), {1, "r", "9999-01-01T00:00:00Z"})
                .value(),
            EpochOutcome::kAdopted);
  const auto stored = utils::time::parse_rfc3339(*epoch::get(studio.db()).value().made_at);
  ASSERT_TRUE(stored.has_value());
  // This now is read after the call, so a time capped during the call can be equal or earlier, but
  // not later.
  EXPECT_LE(stored->utc, utils::time::now());
}

}  // namespace
}  // namespace voruduv_studio::store::reconcile
