/*
 * Checks how entry files are laid out and moved below a data root, using a temporary directory for
 * the tests that write. An upload starts in staging/<client id>, is promoted to
 * entries/<year>/<month>/<day>/<entry id>, and tier files are written beside it, with the entry's
 * markdown next to that directory. Failures are compared by their whole message in most tests,
 * which pins the paths and the Linux error numbers in the text. Rename failures are simulated by
 * passing a replacement rename function to the internal variant.
 */
#include "fsroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "fsroot_internal.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_studio::fsroot {
namespace {

using testing::TempDir;

const char* kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

utils::Uuid id() { return utils::Uuid::parse(kId).value(); }

// Keeps the UTC instant and drops the written offset, which is why the day directories below can
// differ from the date in the text.
utils::time::Instant at(std::string_view stardate) {
  return utils::time::parse_rfc3339(stardate).value().utc;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) { return utils::files::read_file(path).value(); }

// The directory follows the UTC day: 23:30 at -07:00 is 06:30 UTC the next day, so June 1 files
// under 06/02, and 00:30 at +01:00 on January 1 falls back into the previous year. Month and day
// are padded to two digits, but the year is not, so 0999 becomes "999".
TEST(EntryDir, UsesUtcDateOfStardate) {
  struct Case {
    const char* stardate;
    const char* day;
  } cases[] = {
      {"2026-06-05T09:15:00Z", "2026/06/05"},
      {"2026-06-01T23:30:00-07:00", "2026/06/02"},
      {"2026-01-01T00:30:00+01:00", "2025/12/31"},
      {"2027-01-01T00:00:00Z", "2027/01/01"},
      {"2028-02-29T12:00:00+00:00", "2028/02/29"},
      {"0999-03-04T05:06:07Z", "999/03/04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stardate);
    fs::path day = fs::path("/d/entries") / c.day;
    EXPECT_EQ(entry_dir(id(), at(c.stardate), "/d"), day / kId);
    EXPECT_EQ(entry_markdown_path(id(), at(c.stardate), "/d"), day / (std::string(kId) + ".md"));
  }
  // The upper-case id leads to the lower-case directory, so both spellings name one entry. Text
  // that is not a UUID is refused at parsing, which keeps "../../etc" from becoming a path
  // component.
  auto key = EntryKey::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301", "2026-06-05T09:15:00Z");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(entry_dir(*key, "/d"), fs::path("/d/entries/2026/06/05") / kId);
  EXPECT_FALSE(EntryKey::parse("../../etc", "2026-06-05T09:15:00Z").has_value());
  EXPECT_FALSE(EntryKey::parse(kId, "yesterday").has_value());
}

// The path depends just on the root and the client id, so a second call finds the existing
// directory and succeeds with the same result.
TEST(StageEntry, CreatesTheSameDirectoryTwice) {
  TempDir root;
  auto client = utils::Uuid::generate_v4();
  auto first = stage_entry(root.path(), client);
  auto second = stage_entry(root.path(), client);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, root / "staging" / client.to_string());
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));
}

TEST(TierFile, CreatesEveryMissingDirectoryAndReplacesWhole) {
  TempDir root;
  auto time = at("2026-06-05T09:15:00Z");
  auto path = write_tier_file(id(), time, root.path(), TierFile::kT2, "first text, longer");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, entry_dir(id(), time, root.path()) / "t2.md");
  // The second text is shorter, 6 bytes against 18, so any remains of the first would show in the
  // comparison.
  ASSERT_TRUE(write_tier_file(id(), time, root.path(), TierFile::kT2, "second").has_value());
  EXPECT_EQ(read_text(*path), "second");
  // Only the file itself is left: the temporary sibling went with the rename.
  size_t files = 0;
  for (const auto& child : fs::directory_iterator(path->parent_path())) {
    EXPECT_EQ(child.path().filename(), "t2.md");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(TierFile, ReportsTheEntryDirectoryThatCouldNotBeMade) {
  TempDir root;
  // A regular file named "entries" blocks the directory tree, so creation fails with ENOTDIR,
  // which is error 20 on Linux.
  write_text(root / "entries", "a file where the tree should be");
  auto time = at("2026-06-05T09:15:00Z");
  auto written = write_tier_file(id(), time, root.path(), TierFile::kT1Text, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "creating entry dir " + entry_dir(id(), time, root.path()).string() + ": Not a directory (os error 20)");
}

TEST(EntryMarkdown, RoundTripsAndReportsAMissingFile) {
  TempDir root;
  auto time = at("2026-06-01T23:30:00-07:00");
  auto missing = read_entry_markdown(id(), time, root.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "reading entry markdown " + entry_markdown_path(id(), time, root.path()).string() +
                ": No such file or directory (os error 2)");

  auto path = write_entry_markdown(id(), time, root.path(), "# Ünïcode memo\n");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(path->parent_path(), root / "entries/2026/06/02");
  EXPECT_EQ(read_entry_markdown(id(), time, root.path()).value(), "# Ünïcode memo\n");
}

// The staging directory is named after client_ and the destination after id(), two unrelated ids.
// The file name "audio.ogg" is carried over from the staged path.
class Promote : public ::testing::Test {
 protected:
  fs::path staged_file(std::string_view content) {
    auto dir = stage_entry(root_.path(), client_).value();
    write_text(dir / "audio.ogg", content);
    return dir / "audio.ogg";
  }
  fs::path expected() const { return entry_dir(id(), time_, root_.path()) / "audio.ogg"; }

  TempDir root_;
  utils::Uuid client_ = utils::Uuid::generate_v4();
  utils::time::Instant time_ = at("2026-06-05T09:15:00Z");
};

TEST_F(Promote, RenamesIntoTheEntryDirectoryReplacingAnOldFile) {
  auto staged = staged_file("new audio");
  // create_directories returns true only when it made something, so this also confirms that
  // staging had not already created the entry directory.
  ASSERT_TRUE(fs::create_directories(expected().parent_path()));
  write_text(expected(), "old audio");
  auto moved = promote_to_entries(staged, id(), time_, root_.path());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, expected());
  EXPECT_EQ(read_text(expected()), "new audio");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::is_directory(staged.parent_path()));  // the emptied staging directory stays
}

TEST_F(Promote, CopiesSyncsAndDeletesAcrossDevices) {
  auto staged = staged_file("audio bytes");
  // Stands in for rename(2), returning -1 with errno set as the real call would. EXDEV is what the
  // system reports when source and target are on different filesystems, so the copy path runs
  // without needing two of them.
  auto cross_device = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto moved = internal::promote_to_entries_with(cross_device, staged, id(), time_, root_.path());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, expected());
  EXPECT_EQ(read_text(expected()), "audio bytes");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(Promote, ReportsOtherRenameFailuresAndKeepsTheSource) {
  auto staged = staged_file("audio bytes");
  // EACCES is not a cross-device error, so there must be no fallback to copying: the error is
  // reported and the staged file stays for another attempt.
  auto refused = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  auto moved = internal::promote_to_entries_with(refused, staged, id(), time_, root_.path());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(),
            "rename " + staged.string() + " → " + expected().string() + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(staged));

  // std::filesystem gives ".." as the filename of this path, not an empty one, so a check for
  // emptiness alone would let it through.
  auto no_name = promote_to_entries(staged.parent_path() / "..", id(), time_, root_.path());
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().message(), "staging path has no filename");
}

TEST_F(Promote, CrossDeviceCopyFailureKeepsTheSource) {
  // Nothing was staged, so after the simulated EXDEV the copy has no source to read and fails.
  auto staged = root_ / "staging" / "missing.ogg";
  auto cross_device = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto moved = internal::promote_to_entries_with(cross_device, staged, id(), time_, root_.path());
  ASSERT_FALSE(moved.has_value());
  // Compares the first link of the error chain, which names the step and both paths; the
  // underlying cause is left unchecked.
  EXPECT_EQ(moved.error().chain().front(),
            "cross-device copy " + staged.string() + " → " +
                (entry_dir(id(), time_, root_.path()) / "missing.ogg").string());
}

// Containment goes by path components, not by text: "/data/rootless" begins with the same
// characters as the root but lies outside it. Dots are resolved first, so in
// "entries/../../etc/passwd" the first ".." cancels "entries" and the second leaves the root. The
// root itself is refused as well, and an empty string or "remote" means there is no local file.
TEST(AudioFile, StaysUnderTheDataRoot) {
  const fs::path root = "/data/root";
  struct Case {
    const char* stored;
    const char* file;   // empty: refused
    const char* error;
  } cases[] = {
      {"entries/2026/06/05/x/audio.wav", "/data/root/entries/2026/06/05/x/audio.wav", ""},
      {"audio.wav", "/data/root/audio.wav", ""},
      {"/data/root/entries/x/audio.ogg", "/data/root/entries/x/audio.ogg", ""},  // stored whole by an older build
      {"/elsewhere/audio.ogg", "", "audio path leaves the data root"},
      {"/data/rootless/audio.ogg", "", "audio path leaves the data root"},
      {"/data/root", "", "audio path leaves the data root"},
      {"remote", "", "no local audio file"},
      {"", "", "no local audio file"},
      {"../outside.wav", "", "audio path leaves the data root"},
      {"entries/../../etc/passwd", "", "audio path leaves the data root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto file = audio_file(c.stored, root);
    // Tests the first character: an empty expected path selects the refusal branch, where the
    // message is compared instead.
    if (*c.file) {
      ASSERT_TRUE(file.has_value()) << file.error().message();
      EXPECT_EQ(*file, fs::path(c.file));
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().message(), c.error);
    }
  }
}

TEST(FsyncPath, NamesTheFileItCouldNotOpen) {
  // The path does not exist, so the failure comes from the open that precedes the sync, and the
  // message says so.
  auto synced = fsync_path("/nonexistent/ostrelle/file");
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().message(),
            "opening for fsync: /nonexistent/ostrelle/file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voruduv_studio::fsroot
