/*
 * Checks the two JSON files under `overlays` that keep decisions about tag destinations: one holds
 * tended lines and suppressed proposals, the other admitted and pruned destinations. Each change
 * reads its file, edits the lists and rewrites the file whole, so the next read_state or
 * read_vocab_state sees it. Reading reports no error: a missing or unusable file counts as empty,
 * with a logged warning if its content does not parse. Changes can fail, and their error then
 * names the step.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/tag_learning/tag_learning.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/time.h"

namespace voruduv_studio::store::tag_learning {
namespace {

using testing::CapturedLog;
using testing::TempDir;

fs::path tended_file(const TempDir& root) {
  return root / "overlays" / "tagging.tended.json";
}
fs::path vocab_file(const TempDir& root) {
  return root / "overlays" / "tagging.vocabulary.json";
}

std::string read_text(const fs::path& path) {
  return utils::files::read_file(path).value();
}

// An ASSERT needs a function returning void, and it leaves only this helper: the calling test is
// marked as failed but goes on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(utils::files::write_atomically(path, text).has_value());
}

// Sorted because a directory has no fixed order. It lists everything present, so a leftover
// temporary file would show in the comparisons.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Seconds from now until the RFC 3339 time.
int64_t seconds_ahead(const std::string& until) {
  auto parsed = utils::time::parse_rfc3339(until);
  EXPECT_TRUE(parsed.has_value()) << until;
  return (parsed->utc.seconds - utils::time::now().seconds).count();
}

TEST(TagLearningState, MissingFilesReadEmptyAndTheFirstChangeCreatesThem) {
  TempDir root;
  auto state = read_state(root.path());
  auto vocab = read_vocab_state(root.path());
  EXPECT_TRUE(state.tended.empty() && state.suppressed.empty());
  EXPECT_TRUE(vocab.admitted.empty() && vocab.pruned.empty());
  // Reading must not create the directory.
  EXPECT_FALSE(fs::exists(root / "overlays"));

  // A denial goes to the tended file and an admission to the vocabulary file; each makes the
  // directory if needed and touches only its own file.
  ASSERT_TRUE(deny_proposal(root.path(), "garden").has_value());
  EXPECT_EQ(files_in(root / "overlays"), std::vector<std::string>{"tagging.tended.json"});
  ASSERT_TRUE(admit_destination(root.path(), "errands").has_value());
  EXPECT_EQ(files_in(root / "overlays"),
            (std::vector<std::string>{"tagging.tended.json", "tagging.vocabulary.json"}));
}

TEST(TagLearningState, WritesPrettyJsonInFieldOrderWithoutTrailingNewline) {
  TempDir root;
  TagLearningState state;
  state.tended.push_back(
      {"garden", "File \"plants\" under garden — always.", "2026-06-01T09:30:00+00:00"});
  ASSERT_TRUE(write_state(root.path(), state).has_value());
  // The dash is written as it is and the quotes are escaped. An empty list is still written, so
  // both names are in the file.
  EXPECT_EQ(read_text(tended_file(root)),
            "{\n"
            "  \"tended\": [\n"
            "    {\n"
            "      \"destination\": \"garden\",\n"
            "      \"line\": \"File \\\"plants\\\" under garden — always.\",\n"
            "      \"ratified_at\": \"2026-06-01T09:30:00+00:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"suppressed\": []\n"
            "}");

  VocabState vocab;
  // The time is kept as text: its microseconds are written exactly as given.
  vocab.pruned.push_back({"Errands", "2026-07-01T09:30:00.123456+00:00"});
  ASSERT_TRUE(write_vocab_state(root.path(), vocab).has_value());
  EXPECT_EQ(read_text(vocab_file(root)),
            "{\n"
            "  \"admitted\": [],\n"
            "  \"pruned\": [\n"
            "    {\n"
            "      \"destination\": \"Errands\",\n"
            "      \"until\": \"2026-07-01T09:30:00.123456+00:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // No temporary file is left beside them.
  EXPECT_EQ(files_in(root / "overlays"),
            (std::vector<std::string>{"tagging.tended.json", "tagging.vocabulary.json"}));

  auto back = read_state(root.path());
  ASSERT_EQ(back.tended.size(), 1u);
  EXPECT_EQ(back.tended[0].line, state.tended[0].line);
}

TEST(TagLearningState, UnreadableFilesReadEmptyWarningOnlyOnParseFailure) {
  const char* kWarning = "tag_learning state parse failed; treating as empty";
  // The cases fall into three groups. Missing lists and unknown members are accepted without a
  // word, bytes that are not UTF-8 read as empty, also without a word, and JSON that is broken,
  // has the wrong shape or repeats a name reads as empty with a warning. One bad element empties
  // the whole state, not just its own list.
  struct Case {
    std::string text;
    size_t tended;  // lines read back
    bool warns;
  } cases[] = {
      {"{}", 0, false},
      {"\xff\xfe{}", 0, false},  // not UTF-8
      {R"({"tended":[{"destination":"a","line":"l","ratified_at":"t","extra":1}],"more":[]})", 1,
       false},
      {R"({"suppressed":[{"destination":"a"}]})", 0, true},  // no "until"
      {R"({"tended":[{"destination":"a","line":7,"ratified_at":"t"}]})", 0, true},
      {R"({"tended":{}})", 0, true},
      {R"({"tended":[],"tended":[]})", 0, true},
      {R"({"suppressed":[{"destination":"a","until":"x","until":"y"}]})", 0, true},
      {"[]", 0, true},
      {R"({"tended":[)", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir root;
    write_text(tended_file(root), c.text);
    CapturedLog log;
    EXPECT_EQ(read_state(root.path()).tended.size(), c.tended);
    auto text = log.text();
    if (c.warns) {
      // First and last position are equal if the warning occurs once, but also if it never does;
      // the next check rules out the second.
      EXPECT_EQ(text.find(kWarning), text.rfind(kWarning));  // once per read
      EXPECT_NE(text.find(std::string("warning ") + kWarning + " error="), std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }

  TempDir root;
  write_text(vocab_file(root), R"({"pruned":[{"until":"x"}]})");
  CapturedLog log;
  EXPECT_TRUE(read_vocab_state(root.path()).pruned.empty());
  EXPECT_NE(log.text().find("tag vocabulary state parse failed; treating as empty"),
            std::string::npos);
}

TEST(TagLearningState, AcceptEnforcesTheCapWithoutCountingTheReplacedLine) {
  TempDir root;
  // One byte over the cap, with no other line stored.
  auto refused = accept_proposal(root.path(), "big", std::string(8193, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "tended tier would exceed the 8192-byte cap");
  // The cap is checked before anything is written, so a refusal does not even create the file.
  EXPECT_FALSE(fs::exists(tended_file(root)));

  // One byte is counted between two lines and none after the last. Two lines of 4000 make 8001,
  // and with one more separator 8192 - 8001 - 1 = 190 bytes are left for a third.
  ASSERT_TRUE(accept_proposal(root.path(), "a", std::string(4000, 'a')).has_value());
  ASSERT_TRUE(accept_proposal(root.path(), "b", std::string(4000, 'b')).has_value());
  const std::string before = read_text(tended_file(root));
  // 4000 + 1 + 4000 + 1 + 192 = 8194
  EXPECT_FALSE(accept_proposal(root.path(), "c", std::string(192, 'c')).has_value());
  EXPECT_EQ(read_text(tended_file(root)), before);
  // 4000 + 1 + 4000 + 1 + 190 = 8192 exactly
  ASSERT_TRUE(accept_proposal(root.path(), "c", std::string(190, 'c')).has_value());
  // Replacing b's line: its old 4000 bytes do not count.
  ASSERT_TRUE(accept_proposal(root.path(), "b", std::string(4000, 'B')).has_value());

  // The replaced line moved to the end, so b now follows c. The total is again 4000 + 1 + 190 + 1
  // + 4000 = 8192; had the old line of b counted too, it would have been 12193 and refused.
  auto state = read_state(root.path());
  ASSERT_EQ(state.tended.size(), 3u);
  EXPECT_EQ(state.tended[0].destination, "a");
  EXPECT_EQ(state.tended[1].destination, "c");
  EXPECT_EQ(state.tended[2].destination, "b");
  EXPECT_EQ(state.tended[2].line, std::string(4000, 'B'));
}

TEST(TagLearningState, TendedChangesKeepOneElementPerDestinationAtTheEnd) {
  TempDir root;
  const auto& r = root.path();
  ASSERT_TRUE(deny_proposal(r, "garden").has_value());
  ASSERT_TRUE(deny_proposal(r, "errands").has_value());
  auto first_until = read_state(r).suppressed[0].until;
  ASSERT_TRUE(deny_proposal(r, "garden").has_value());
  auto state = read_state(r);
  ASSERT_EQ(state.suppressed.size(), 2u);
  // The second denial of garden dropped its old element and added a new one at the end, which puts
  // errands first.
  EXPECT_EQ(state.suppressed[0].destination, "errands");
  EXPECT_EQ(state.suppressed[1].destination, "garden");
  // The times are compared as texts, which follows their order in time because they are written in
  // one format with one offset. Equal is allowed, as both denials may fall on the same instant.
  EXPECT_GE(state.suppressed[1].until, first_until);
  // The allowance of 5 seconds covers the time that passes between the change and this check.
  EXPECT_NEAR(seconds_ahead(state.suppressed[1].until), kSuppressionSeconds, 5);

  // Accept lifts the suppression; deny then leaves the tended line alone.
  ASSERT_TRUE(accept_proposal(r, "garden", "Garden line.").has_value());
  state = read_state(r);
  ASSERT_EQ(state.suppressed.size(), 1u);
  EXPECT_EQ(state.suppressed[0].destination, "errands");
  ASSERT_EQ(state.tended.size(), 1u);
  EXPECT_TRUE(state.tended[0].ratified_at.ends_with("+00:00"));
  ASSERT_TRUE(deny_proposal(r, "garden").has_value());
  state = read_state(r);
  // One destination can thus be tended and suppressed at once: a denial holds back new proposals
  // and does not undo an accepted line.
  EXPECT_EQ(state.tended.size(), 1u);
  EXPECT_EQ(state.suppressed.back().destination, "garden");

  // Delete removes the line and suppresses, also for a destination without a line.
  ASSERT_TRUE(delete_tended(r, "garden").has_value());
  ASSERT_TRUE(delete_tended(r, "never-tended").has_value());
  state = read_state(r);
  EXPECT_TRUE(state.tended.empty());
  // garden was suppressed already and keeps a single element; with errands before it and
  // never-tended added after it, that makes three.
  ASSERT_EQ(state.suppressed.size(), 3u);
  EXPECT_EQ(state.suppressed[1].destination, "garden");
  EXPECT_EQ(state.suppressed[2].destination, "never-tended");
}

TEST(TagLearningState, AdmitAndPruneMoveADestinationBetweenLists) {
  TempDir root;
  const auto& r = root.path();
  ASSERT_TRUE(prune_destination(r, "garden").has_value());
  ASSERT_TRUE(admit_destination(r, "Garden").has_value());  // another destination: case counts
  auto vocab = read_vocab_state(r);
  ASSERT_EQ(vocab.pruned.size(), 1u);
  ASSERT_EQ(vocab.admitted.size(), 1u);

  // Admitting takes garden out of the pruned list and appends it to the admitted one, after
  // "Garden".
  ASSERT_TRUE(admit_destination(r, "garden").has_value());
  vocab = read_vocab_state(r);
  EXPECT_TRUE(vocab.pruned.empty());
  ASSERT_EQ(vocab.admitted.size(), 2u);
  EXPECT_EQ(vocab.admitted[1].destination, "garden");

  ASSERT_TRUE(prune_destination(r, "garden").has_value());
  vocab = read_vocab_state(r);
  ASSERT_EQ(vocab.admitted.size(), 1u);
  // Pruning "garden" must leave "Garden" admitted, since names are matched exactly.
  EXPECT_EQ(vocab.admitted[0].destination, "Garden");
  ASSERT_EQ(vocab.pruned.size(), 1u);
  EXPECT_NEAR(seconds_ahead(vocab.pruned[0].until), kSuppressionSeconds, 5);
}

TEST(TagLearningState, AnUnparsableFileIsReplacedByTheNextChange) {
  TempDir root;
  write_text(vocab_file(root), "not json");
  // Takes in the parse warning that the change is expected to log.
  CapturedLog quiet;
  // The change reads the broken file as empty and writes its own result over it, so nothing of the
  // old content is kept.
  ASSERT_TRUE(admit_destination(root.path(), "garden").has_value());
  auto vocab = read_vocab_state(root.path());
  ASSERT_EQ(vocab.admitted.size(), 1u);
  EXPECT_EQ(vocab.admitted[0].destination, "garden");
}

TEST(TagLearningState, AFailedWriteNamesItsStep) {
  TempDir root;
  // A plain file in the directory's place makes the very first step fail, the creation of
  // `overlays`.
  write_text(root / "overlays", "a file where the directory should be");
  auto failed = admit_destination(root.path(), "garden");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("writing tag vocabulary state: creating " +
                                                   (root / "overlays").string()))
      << failed.error().message();

  TempDir other;
  fs::create_directories(vocab_file(other));  // the target is a directory: the rename fails
  failed = prune_destination(other.path(), "garden");
  ASSERT_FALSE(failed.has_value());
  // The front of the chain is the outermost step, the same text that opens the joined message
  // above.
  EXPECT_EQ(failed.error().chain().front(), "writing tag vocabulary state");
}

// Every change is a read, an edit and a rewrite; without one lock per file around the three,
// one thread's rewrite would drop the other's edit.
TEST(TagLearningState, ConcurrentChangesToOneFileAllSurvive) {
  TempDir root;
  // The directory has to exist beforehand, because the path overlays/.. used below resolves only
  // through an existing directory.
  fs::create_directories(root / "overlays");
  constexpr int kEach = 60;
  // An ASSERT in here ends only its own thread's loop. The counts at the end then come out short
  // as well.
  auto run = [&](char prefix, bool admit) {
    for (int i = 0; i < kEach; ++i) {
      // Each thread has its own prefix, so no two changes concern the same destination and a
      // missing element can only be a lost edit.
      auto d = std::string(1, prefix) + std::to_string(i);
      auto done = admit ? admit_destination(root.path(), d) : prune_destination(root.path(), d);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
  };
  // These two threads share the vocabulary file, one adding to each list, so either rewrite could
  // drop the other's addition.
  std::thread a(run, 'a', true);
  std::thread b(run, 'b', false);
  // The tended file at the same time, through another spelling of the same data root.
  std::thread c([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(deny_proposal(root / "overlays" / "..", "c" + std::to_string(i)).has_value());
    }
  });
  // None of these destinations has a line, so each deletion just adds a suppression, to the same
  // list that the denials fill.
  std::thread d([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(delete_tended(root.path(), "d" + std::to_string(i)).has_value());
    }
  });
  // All threads must be finished before the files are read, and before `root`, which they use by
  // reference, goes away.
  a.join();
  b.join();
  c.join();
  d.join();
  auto vocab = read_vocab_state(root.path());
  EXPECT_EQ(vocab.admitted.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(vocab.pruned.size(), static_cast<size_t>(kEach));
  // 60 denials and 60 deletions give 120. A lock chosen by the path as spelled would let the two
  // threads overwrite each other here.
  EXPECT_EQ(read_state(root.path()).suppressed.size(), static_cast<size_t>(2 * kEach));
}

}  // namespace
}  // namespace voruduv_studio::store::tag_learning
