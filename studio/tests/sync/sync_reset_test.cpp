#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/epoch.h"
#include "sync/sync_studio.h"
#include "utils/time.h"

namespace voruduv_studio::reconcile_sync {
namespace {

namespace fs = std::filesystem;
using testing::SyncStudio;

std::string ids_of(SyncStudio& studio) {
  return studio.store().test_db().scalar(
      "SELECT IFNULL(group_concat(id), '') FROM (SELECT id FROM entries ORDER BY id)");
}

// A memo recorded on one studio just after another reset the fleet was never part of the log
// that reset cleared: it stays where it was recorded, with its audio, and travels on.
TEST(SyncReset, AMemoRecordedAfterAFleetResetSurvivesOnEveryStudio) {
  SyncStudio a;
  SyncStudio b;
  testing::seat_each_other(a, b);
  std::string old_entry = a.store().add_entry("2026-05-27T01:15:02+02:00");
  a.store().append(old_entry, a.store().event("captured", "2026-05-26T23:15:03+00:00"));
  a.cycle();
  ASSERT_EQ(ids_of(b), old_entry);

  ASSERT_TRUE(store::epoch::clear_live_log(a.db(), a.root()).has_value());
  ASSERT_TRUE(store::epoch::bump(a.db(), a.id()).has_value());
  // Recorded on B after the reset, before B has heard of it.
  const std::string now = utils::time::now_iso8601();
  std::string memo = b.store().add_entry(now);
  b.store().append(memo, b.store().event("captured", now));
  std::ofstream(b.store().dir(memo) / "audio.ogg") << "the memo's audio";

  b.cycle();
  a.cycle();
  b.cycle();
  EXPECT_EQ(store::epoch::get(b.db()).value(), store::epoch::get(a.db()).value());
  EXPECT_EQ(ids_of(b), memo);
  EXPECT_EQ(ids_of(a), memo);
  EXPECT_TRUE(fs::exists(b.store().dir(memo) / "audio.ogg"));
}

}  // namespace
}  // namespace voruduv_studio::reconcile_sync
