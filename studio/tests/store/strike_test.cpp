/*
 * Strikes an entry and checks what goes and what stays. destroy_content_keep_scar records the
 * strike in `struck_entries`, drops the search text and clears the marks before it turns to the
 * files, of which it keeps `ledger.jsonl` alone. A failure in between leaves the entry struck with
 * its files in place, and a repeated strike does the file work again. The fixture provides the
 * row, the search text and the paths, but creates no entry directory.
 */
#include "store/strike.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "fsroot.h"
#include "store/entries/entries.h"
#include "store/entries/tags.h"
#include "store/entries/update.h"
#include "store/search.h"
#include "support/captured_log.h"
#include "support/test_db.h"

namespace voruduv_studio::store::strike {
namespace {

namespace fs = std::filesystem;
using testing::TestDb;

constexpr const char* kId = "6f1c2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
// 23:30 at two hours behind UTC is 01:30 on the next day, so mixing up the local and the UTC date
// shows as the 26th against the 27th.
constexpr const char* kStardate = "2026-05-26T23:30:00-02:00";  // UTC date 2026-05-27

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the next step runs.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Names the direct children only. The directory must exist, or the iterator throws.
std::set<std::string> children(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& child : fs::directory_iterator(dir)) names.insert(child.path().filename());
  return names;
}

class Strike : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.insert(TestDb::new_entry(kId, kStardate));
    // Sets both marks so that the strike has something to clear.
    db_.exec("UPDATE entries SET is_starred = 1, watch_state = 'on_watch' WHERE id = ?", kId);
    ASSERT_TRUE(search::reindex_entry(db_.db(), kId, "river walk", std::nullopt, std::nullopt));
    // The paths are only computed here. A test that writes no file therefore strikes an entry
    // without a directory.
    auto key = fsroot::EntryKey::parse(kId, kStardate);
    ASSERT_TRUE(key.has_value());
    dir_ = fsroot::entry_dir(*key, root());
    markdown_ = fsroot::entry_markdown_path(key->id, key->time, root());
  }
  fs::path root() const { return db_.dir().path(); }
  // The id is fixed; a test passes another stardate to reach the failure path.
  Status strike(const char* stardate = kStardate) {
    return destroy_content_keep_scar(db_.db(), root(), kId, stardate);
  }

  TestDb db_;
  fs::path dir_;
  fs::path markdown_;
};

TEST_F(Strike, KeepsOnlyTheLedgerAndTheRow) {
  write(dir_ / "ledger.jsonl", "{}\n");
  write(dir_ / "t1.txt", "river walk");
  write(dir_ / "audio.ogg", "OggS");
  write(dir_ / "nested" / "deep" / "x.bin", "x");
  write(markdown_, "# note");
  // A link to a directory outside: the link goes, what it points at stays.
  const fs::path outside = root() / "outside";
  write(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, dir_ / "link");
  fs::create_symlink(outside / "keep.txt", dir_ / "file-link");

  ASSERT_TRUE(strike().has_value());

  // Comparing the whole set shows that the nested directory and both links went too.
  EXPECT_EQ(children(dir_), std::set<std::string>{"ledger.jsonl"});
  EXPECT_FALSE(fs::exists(markdown_));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  auto found = search::search_entries(db_.db(), "river", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  auto row = entries::get_by_id(db_.db(), kId);
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The marks are cleared to null, not to 0.
  EXPECT_FALSE((*row)->is_starred.has_value());
  EXPECT_FALSE((*row)->watch_state.has_value());
  // The row still names the audio tier although the file is gone: it keeps the record of what
  // there was.
  EXPECT_NE((*row)->tiers_json.find("t0_audio"), std::string::npos);
  EXPECT_EQ(entries::is_struck(db_.db(), kId).value_or(false), true);
  // A struck entry can be fetched by its id, as above, but is left out of lists.
  auto listed = entries::list_entries(db_.db(), {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// A struck entry counts under no tag, on this studio as on any that strikes its copy.
TEST_F(Strike, TheEntryLeavesTheTagCounts) {
  const char* other = "7a1c2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  db_.insert(TestDb::new_entry(other, kStardate));
  for (const char* id : {kId, other}) {
    ASSERT_TRUE(entries::upsert_entry_tag(db_.db(), id, "garden", "accepted", "pellan", "t1",
                                          std::nullopt));
  }
  ASSERT_TRUE(strike().has_value());
  auto counts = entries::tag_frequencies(db_.db());
  ASSERT_TRUE(counts.has_value());
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].tag_value, "garden");
  EXPECT_EQ((*counts)[0].present_count, 1);
  // The tag row of the struck entry is gone from the table itself and not just passed over when
  // counting.
  EXPECT_EQ(db_.scalar("SELECT group_concat(entry_id) FROM entry_tag"), other);
}

TEST_F(Strike, RepeatedStrikeKeepsTheFirstTimeAndFinishesTheWork) {
  ASSERT_TRUE(strike().has_value());  // no directory yet: the tombstone alone
  const std::string first = db_.scalar("SELECT struck_at FROM struck_entries WHERE uuid = ?", kId);
  ASSERT_FALSE(first.empty());
  // These files appear after the first strike. Returning early because the entry is already struck
  // would leave t2.md in place.
  write(dir_ / "ledger.jsonl", "{}\n");
  write(dir_ / "t2.md", "late pass output");
  ASSERT_TRUE(strike().has_value());
  EXPECT_EQ(db_.scalar("SELECT struck_at FROM struck_entries WHERE uuid = ?", kId), first);
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM struck_entries"), "1");
  EXPECT_EQ(children(dir_), std::set<std::string>{"ledger.jsonl"});
}

TEST_F(Strike, BadStardateFailsAfterTheDatabaseStepsAndTouchesNoFile) {
  write(dir_ / "t1.txt", "river walk");
  // No directory can be worked out from this text, so the call fails when it comes to the files,
  // with the database already changed.
  auto struck = strike("yesterday");
  ASSERT_FALSE(struck.has_value());
  EXPECT_TRUE(entries::is_struck(db_.db(), kId).value_or(false));
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM entries_fts"), "0");
  // COALESCE turns SQL null into a text, which tells a cleared mark from a stored 0. The table has
  // only the fixture's row, so no id is needed.
  EXPECT_EQ(db_.scalar("SELECT COALESCE(is_starred, 'null') FROM entries"), "null");
  EXPECT_TRUE(fs::exists(dir_ / "t1.txt"));
}

TEST_F(Strike, UnremovableContentIsAWarningNotAFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes anything";
  write(dir_ / "locked" / "inner.txt", "x");
  // The directory can still be listed and entered, but removing a name from it needs write
  // permission on the directory itself.
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  testing::CapturedLog log;
  auto struck = strike();
  // Permissions come back before the first check: an ASSERT that returned early would leave a
  // directory that cannot be cleared away.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(struck.has_value());
  // The call reports success, so the log is where the leftover shows.
  EXPECT_NE(log.text().find("warning strike: removing content " + (dir_ / "locked").string()),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace voruduv_studio::store::strike
