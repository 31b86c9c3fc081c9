/*
 * Checks how a studio names entry directories, lists the event ids it holds, works out what a peer
 * lacks, and compares bucketed digests. Each studio is filled through the fixture, with add_entry
 * for rows and append for ledger lines, and the functions under test then read its database and
 * root directory. The map that local_known_ids returns has the shape delta_for_peer takes for the
 * peer's side, so one test feeds the first into the second. The summary test narrows the
 * comparison to buckets and limits local_known_ids to one of them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "store/reconcile/reconcile.h"
#include "store/reconcile_fixture.h"

namespace voruduv_studio::store::reconcile {
namespace {

using testing::ReconcileStudio;

// Keeps the order of the events, so comparing its result checks order as well as membership.
std::vector<std::string> ids_of(const std::vector<ledger::LedgerEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.id);
  return ids;
}

// The date comes from the UTC instant, not from the digits in the stardate: 23:30 at -02:00 on 1
// June is 01:30 UTC on 2 June, and 00:30 at +02:00 on 2 June is 22:30 UTC on 1 June. The
// 9999-12-31 case would land in the year 10000 and is refused, as is text that is no timestamp.
TEST(EntryDirOf, NamesTheUtcDateOfTheStardate) {
  const char* id = "3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f";
  struct Case {
    const char* stardate;
    const char* dir;  // null: refused
  } cases[] = {
      {"2026-06-01T23:30:00-02:00", "entries/2026/06/02/3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f"},
      {"2026-06-02T00:30:00+02:00", "entries/2026/06/01/3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f"},
      {"2026-06-01T10:00:00Z", "entries/2026/06/01/3f0c2a8e-6a57-4d1c-9a8e-0f1b2c3d4e5f"},
      {"9999-12-31T23:30:00-02:00", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stardate);
    auto dir = entry_dir_of(id, c.stardate, "/root");
    if (c.dir == nullptr) {
      EXPECT_FALSE(dir.has_value());
    } else {
      // The next check dereferences dir, so a failure has to end the test here.
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(*dir, std::filesystem::path("/root") / c.dir);
    }
  }
  // The id becomes a path component, so one that is not a UUID is refused; this one would step up
  // out of the day directory.
  EXPECT_FALSE(entry_dir_of("../../etc", "2026-06-01T10:00:00Z", "/root").has_value());
  // Upper-case ids name the same lower-case directory.
  EXPECT_EQ(entry_dir_of("3F0C2A8E-6A57-4D1C-9A8E-0F1B2C3D4E5F", "2026-06-01T10:00:00Z", "/r").value(),
            entry_dir_of(id, "2026-06-01T10:00:00Z", "/r").value());
}

// gtest constructs a new fixture object for each test, so each starts with its own studio_.
class DeltaForPeer : public ::testing::Test {
 protected:
  ReconcileStudio studio_;
};

TEST_F(DeltaForPeer, AStudioWithoutEntriesHoldsAndSendsNothing) {
  EXPECT_TRUE(local_known_ids(studio_.db(), studio_.root()).value().empty());
  EXPECT_TRUE(delta_for_peer(studio_.db(), studio_.root(), {}).value().empty());
}

TEST_F(DeltaForPeer, SendsEveryEventThePeerDoesNotListUnderItsOwnDevice) {
  // Added out of date order, so the oldest-first check below cannot pass on insertion order.
  std::string later = studio_.add_entry("2026-06-02T09:00:00+00:00");
  std::string earlier = studio_.add_entry("2026-06-01T09:00:00+00:00");
  std::string silent = studio_.add_entry("2026-06-03T09:00:00+00:00");  // no ledger file
  auto a1 = studio_.append(earlier, studio_.event("starred", "t1", {{"value", true}}));
  auto a2 = studio_.append(earlier, studio_.event("flagged", "t2", {{"value", "critical"}}, "dev-b"));
  auto b1 = studio_.append(later, studio_.event("stood_down", "t3"));
  // A struck entry keeps its ledger, and its events travel like any other.
  auto b2 = studio_.append(later, studio_.event("struck", "t4"));
  studio_.test_db().exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, 't4')", later);

  auto known = local_known_ids(studio_.db(), studio_.root()).value();
  // The keys are the devices that wrote events, here studio-a and dev-b, not the three entries.
  ASSERT_EQ(known.size(), 2u);
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Both sides are sorted because the order of one device's ids across entries is not part of what
  // is checked.
  EXPECT_EQ(sorted(known["studio-a"]), sorted({a1.id, b1.id, b2.id}));
  EXPECT_EQ(known["dev-b"], std::vector<std::string>{a2.id});

  // An empty map gets everything, oldest entry first, each event in file order.
  auto all = delta_for_peer(studio_.db(), studio_.root(), {}).value();
  // The entry without a ledger yields no delta at all, rather than one with an empty event list.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].stub.uuid, earlier);
  EXPECT_EQ(ids_of(all[0].events), (std::vector<std::string>{a1.id, a2.id}));
  // The stub names the entry's own device, which differs from the devices that wrote its events.
  EXPECT_EQ(all[0].stub.device_id, "phone-1");
  EXPECT_EQ(all[0].stub.duration_s, 12.5);
  EXPECT_EQ(all[0].stub.client_uuid, "client-" + earlier);
  EXPECT_FALSE(all[0].stub.capture_surface.has_value());
  EXPECT_EQ(all[1].stub.uuid, later);
  EXPECT_EQ(ids_of(all[1].events), (std::vector<std::string>{b1.id, b2.id}));

  // A peer holding one event of each entry gets the rest; one listed under the wrong device
  // does not count as held.
  KnownIds peer{{"studio-a", {a1.id, b1.id}}, {"dev-c", {a2.id}}};
  // The peer lists a1 and b1 under studio-a, so both drop out. It lists a2 under dev-c although
  // dev-b wrote it, so a2 is sent again.
  auto rest = delta_for_peer(studio_.db(), studio_.root(), peer).value();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(ids_of(rest[0].events), std::vector<std::string>{a2.id});
  EXPECT_EQ(ids_of(rest[1].events), std::vector<std::string>{b2.id});

  // A peer holding everything gets nothing.
  EXPECT_TRUE(delta_for_peer(studio_.db(), studio_.root(), known).value().empty());
  (void)silent;
}

// A row whose id is no UUID is passed over without failing either call, and the good entry still
// comes through.
TEST_F(DeltaForPeer, RowsWhoseDirectoryCannotBeNamedTakePartInNeither) {
  std::string good = studio_.add_entry("2026-06-01T09:00:00+00:00");
  studio_.append(good, studio_.event("starred", "t1", {{"value", true}}));
  auto bad = testing::TestDb::new_entry("not-a-uuid", "2026-06-01T09:00:00+00:00");
  studio_.test_db().insert(bad);
  auto delta = delta_for_peer(studio_.db(), studio_.root(), {}).value();
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0].stub.uuid, good);
  // This counts devices: the good entry's single event gives the one key.
  EXPECT_EQ(local_known_ids(studio_.db(), studio_.root()).value().size(), 1u);
}

TEST_F(DeltaForPeer, ManyEntriesKeepTheirStardateOrderAcrossWorkers) {
  std::vector<std::string> ids;
  // Day 28 is the last of February 2026, so each date is valid. Adding them in date order lets ids
  // double as the expected result.
  for (int day = 1; day <= 28; ++day) {
    auto id = studio_.add_entry(fmt::format("2026-02-{:02}T08:00:00+00:00", day));
    studio_.append(id, studio_.event("starred", "t", {{"value", true}}));
    ids.push_back(id);
  }
  auto delta = delta_for_peer(studio_.db(), studio_.root(), {}).value();
  ASSERT_EQ(delta.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(delta[i].stub.uuid, ids[i]);
}


// Two studios holding the same events have the same digests, in whatever order their ledgers hold
// them and however often a line was written twice; one event more changes one bucket only.
TEST(LocalSummary, EqualEventsGiveEqualDigestsAndOneMoreChangesOneBucket) {
  ReconcileStudio here;
  ReconcileStudio there;
  std::vector<std::string> ids;
  std::vector<store::ledger::LedgerEvent> first;
  std::vector<store::ledger::LedgerEvent> second;
  for (int i = 0; i < 20; ++i) {
    std::string stardate = fmt::format("2026-06-{:02}T10:00:00+00:00", i + 1);
    std::string id = here.add_entry(stardate);
    // Reusing the id makes it the same entry in both studios, so it falls into the same bucket on
    // both sides.
    there.add_entry(stardate, id);
    ids.push_back(id);
    first.push_back(here.event("starred", stardate, {{"value", true}}, "studio-a"));
    second.push_back(here.event("stood_down", stardate, nullptr, "studio-b"));
    // The same two event objects go to both ledgers, here as first then second and in the other
    // studio the other way round.
    here.append(id, first.back());
    here.append(id, second.back());
    there.append(id, second.back());
    there.append(id, first.back());
    if (i == 3) there.append(id, first.back());  // a line written twice
  }
  auto mine = local_summary(here.db(), here.root()).value();
  auto theirs = local_summary(there.db(), there.root()).value();
  ASSERT_EQ(mine.size(), kSummaryBuckets);
  EXPECT_TRUE(differing_buckets(mine, theirs).empty());

  there.append(ids[7], there.event("starred", "2026-06-30T10:00:00+00:00", nullptr, "studio-b"));
  // A summary is a snapshot, so it has to be taken again after the append.
  theirs = local_summary(there.db(), there.root()).value();
  EXPECT_EQ(differing_buckets(mine, theirs), std::vector<uint32_t>{bucket_of(ids[7])});
  // Lists that are not one digest a bucket differ everywhere.
  EXPECT_EQ(differing_buckets(mine, {}).size(), kSummaryBuckets);
  // The known ids of a scope cover the entries of its buckets alone.
  auto scoped = local_known_ids(there.db(), there.root(), scope_of(std::vector<uint32_t>{bucket_of(ids[7])}));
  // Summed over devices, because entry 7 holds events from both studio-a and studio-b.
  size_t held = 0;
  for (const auto& [device, known] : scoped.value()) held += known.size();
  size_t expected = 0;
  for (const auto& id : ids) {
    // Other ids may share the bucket of entry 7, so the expected count is gathered from each entry
    // in it instead of being fixed at entry 7's own three events.
    if (bucket_of(id) == bucket_of(ids[7])) expected += there.ledger(id).size();
  }
  EXPECT_EQ(held, expected);
}

}  // namespace
}  // namespace voruduv_studio::store::reconcile
