/*
 * Tests the pieces that put a model prompt together and judge the reply: the built-in prompt
 * texts, the prompt file override, the overlay of standing knowledge, the choice between machine
 * and hand-written tier files, and the refusal check. The tests call these functions directly,
 * with no model or database. Those that need files write them into a temporary directory and read
 * them back through the function under test. Much of what they pin is the difference between a
 * file that is empty and one that cannot be read.
 */
#include "worker/llm_common.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "first_mate/first_mate.h"
#include "fsroot.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "worker/prompts.h"

namespace voruduv_studio {
namespace {

namespace fs = std::filesystem;

// Adds a write helper to the shared temporary directory. Parent directories are created first, so
// a test can name a nested path such as "overlays/tagging.md" directly.
class TempDir : public testing::TempDir {
 public:
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((path() / rel).parent_path());
    ASSERT_TRUE(utils::files::write_atomically(path() / rel, text).has_value());
  }
};

// Guards the prompt texts against careless edits: one closing line feed, valid UTF-8, and the
// exact number of {context} placeholders that the overlay is put into.
TEST(BuiltInPrompts, HoldTheirPlaceholdersAndEndWithALineFeed) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t contexts;
  };
  const Case cases[] = {{"smell", worker::prompts::kSmellTest, 0},
                        {"t2", worker::prompts::kT2, 0},
                        {"t3", worker::prompts::kT3, 0},
                        {"t4", worker::prompts::kT4, 1},
                        {"action items", worker::prompts::kActionItems, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.text.ends_with("\n"));
    EXPECT_FALSE(c.text.ends_with("\n\n"));
    size_t count = 0;
    for (size_t p = c.text.find("{context}"); p != std::string_view::npos;
         p = c.text.find("{context}", p + 1)) {
      // The slice of 13 characters is two line feeds, the nine of "{context}" and two more line
      // feeds.
      ++count;
      // The placeholder stands on a line of its own between blank lines.
      EXPECT_EQ(c.text.substr(p - 2, 13), "\n\n{context}\n\n");
    }
    EXPECT_EQ(count, c.contexts);
    EXPECT_TRUE(utils::files::is_valid_utf8(c.text));
  }
  // The silence token is written with a backslash and an n, not a line feed.
  EXPECT_NE(worker::prompts::kSmellTest.find(R"("you" or "you\nyou" alone)"),
            std::string_view::npos);
  EXPECT_NE(worker::prompts::kSmellTest.find("\"For more information, visit " +
                                             std::string(worker::prompts::kAgencyAddress) + "\"\n"),
            std::string_view::npos);
  EXPECT_TRUE(worker::prompts::kSmellTest.starts_with("You are a transcript quality classifier."));
  EXPECT_TRUE(
      worker::prompts::kSmellTest.ends_with("\"category\" is null when verdict is \"clean\".\n"));
  EXPECT_TRUE(worker::prompts::kT2.ends_with("the correct response to nothing is nothing.\n"));
  EXPECT_TRUE(worker::prompts::kActionItems.ends_with(
      "most walk-and-talk thoughts are not action items.\n"));
}

// An empty file is a valid prompt and gives "", and text is returned untrimmed. The built-in text
// is used for an empty path, a missing file, a directory and a file that is not UTF-8.
TEST(LoadPrompt, FallsBackOnlyWhenTheFileCannotBeRead) {
  TempDir dir;
  dir.write("empty.txt", "");
  dir.write("mine.txt", "  my prompt\n");
  // The byte E9 opens a three-byte UTF-8 sequence, and nothing follows it here, so the file is not
  // valid UTF-8.
  dir.write("latin1.txt", "caf\xe9");
  EXPECT_EQ(worker::llm_common::load_prompt("", "built", "t2_prompt_file"), "built");
  EXPECT_EQ(worker::llm_common::load_prompt((dir.path() / "mine.txt").string(), "built", "k"),
            "  my prompt\n");
  EXPECT_EQ(worker::llm_common::load_prompt((dir.path() / "empty.txt").string(), "built", "k"), "");
  EXPECT_EQ(worker::llm_common::load_prompt((dir.path() / "missing.txt").string(), "built", "k"),
            "built");
  EXPECT_EQ(worker::llm_common::load_prompt((dir.path() / "latin1.txt").string(), "built", "k"),
            "built");
  EXPECT_EQ(worker::llm_common::load_prompt(dir.path().string(), "built", "k"), "built");
}

TEST(Overlay, ReadAndPlace) {
  TempDir dir;
  EXPECT_EQ(first_mate::read_overlay(dir.path(), "tagging"), "");
  dir.write("overlays/tagging.md", "boats are sloops\n");
  EXPECT_EQ(first_mate::read_overlay(dir.path(), "tagging"), "boats are sloops\n");
  // A directory stands where the overlay file would be. It reads as no overlay, the same as a
  // missing file.
  fs::create_directories(dir.path() / "overlays" / "action-items.md");
  EXPECT_EQ(first_mate::read_overlay(dir.path(), "action-items"), "");

  // The overlay is trimmed before it replaces every placeholder, so " \n know \n" goes in as
  // "know" both times.
  EXPECT_EQ(first_mate::with_overlay("a\n\n{context}\n\nb {context}", " \n know \n"),
            "a\n\nknow\n\nb know");
  // A blank overlay still removes the placeholder, so the model never sees "{context}". The line
  // feeds on both sides stay, which leaves four in a row.
  EXPECT_EQ(first_mate::with_overlay("a\n\n{context}\n\nb", " \n\t \n"), "a\n\n\n\nb");
  // A prompt without a placeholder gets the overlay in front, between marker lines that set it
  // apart from the instructions.
  EXPECT_EQ(first_mate::with_overlay("prompt", "know"),
            "=== The pellan's standing knowledge (reference; not the entry) ===\nknow\n"
            "=== End standing knowledge ===\n\nprompt");
}

// The cap is 8192 bytes, not characters. In the third case the check mark takes bytes 8191 to
// 8193, so the cut moves back to 8191 instead of splitting it. In the fourth, the first 8192 bytes
// end in two spaces, and trimming them leaves 8190.
TEST(Overlay, CapCutsOnCharacterBoundary) {
  struct Case {
    std::string overlay;
    size_t want;
  };
  const Case cases[] = {
      {std::string(8192, 'a'), 8192},
      {std::string(8193, 'a'), 8192},
      {std::string(8191, 'a') + "\xE2\x9C\x93" + "tail", 8191},      // ✓ straddles the cap
      {std::string(8190, 'a') + "  " + std::string(10, 'b'), 8190},  // cut text is trimmed again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(first_mate::with_overlay("{context}", c.overlay).size(), c.want);
  }
}

// A pin changes the choice for its own tier alone: "t2_pellan" leaves T1 on the machine text. A
// missing hand file falls back to the machine text, but an empty one counts as read and gives "".
// With neither file the result is nullopt.
TEST(TierKernel, PinSelectsTheHandFileWhenItReads) {
  TempDir dir;
  dir.write("t1.txt", "machine");
  const fsroot::TextTier& t1 = fsroot::kTextTiers[0];
  const fsroot::TextTier& t2 = fsroot::kTextTiers[1];
  using fsroot::read_tier_body;
  EXPECT_EQ(read_tier_body(dir.path(), t1, "t1_pellan"), "machine");  // hand file missing
  dir.write("t1-pellan.md", "");
  EXPECT_EQ(read_tier_body(dir.path(), t1, "t1_pellan"), "");
  EXPECT_EQ(read_tier_body(dir.path(), t1, "t2_pellan"), "machine");
  EXPECT_EQ(read_tier_body(dir.path(), t1, std::nullopt), "machine");
  EXPECT_EQ(read_tier_body(dir.path(), t2, std::nullopt), std::nullopt);
}

// Some phrases count alone, whatever their case. The pair rule matches parts of words: "credit"
// contains "edit" and "t3x" contains "t3", so an ordinary sentence about a credit limit is taken
// for a refusal. An empty reply is not one.
TEST(Refusal, PhrasesAndThePairRule) {
  struct Case {
    const char* reply;
    bool refusal;
  };
  const Case cases[] = {
      {"I'm sorry, there is nothing here.", true},
      {"I\xE2\x80\x99m sorry, there is nothing here.", false},  // typographic apostrophe
      {"Please PROVIDE the transcript.", true},
      {"I have edited T2 as asked.", true},
      {"We discussed the credit limit on account t3x.", true},
      {"I need to edit the t3 notes tomorrow.", true},
      {"No text is available.", true},
      {"Remember to call the vet.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(worker::llm_common::is_refusal(c.reply), c.refusal);
  }
}

}  // namespace
}  // namespace voruduv_studio
