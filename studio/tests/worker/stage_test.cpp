/*
 * Checks that stage names and Stage values map onto each other exactly, and which notices a
 * finished stage gives rise to. A name goes in through from_str and must come back unchanged from
 * text(), while success_notices is compared with a table that has one row for each of seven kinds.
 */
#include "worker/stage.h"

#include <gtest/gtest.h>

namespace voruduv_studio::worker {
namespace {

TEST(Stage, ParsesExactNamesOnly) {
  for (std::string_view name : {"transcribe", "clean", "clean_t2", "clean_t3", "clean_t4",
                                "pass_action_items", "smell_test"}) {
    auto stage = Stage::from_str(name);
    ASSERT_TRUE(stage.has_value()) << name;
    EXPECT_EQ(stage->text(), name);
  }
  // Matching is exact: a capital letter, a trailing space, an empty name and an unlisted tier
  // number are each refused, and the error quotes the rejected text as it came.
  for (std::string_view bad : {"Transcribe", "transcribe ", "", "clean_t5"}) {
    auto stage = Stage::from_str(bad);
    ASSERT_FALSE(stage.has_value());
    EXPECT_EQ(stage.error().message(), "unknown job stage: " + std::string(bad));
  }
}

TEST(Stage, AnnouncesWhatEachStageChanged) {
  struct Case {
    Stage::Kind kind;
    bool transcription;
    bool entry_updated;
    std::optional<std::string_view> tier;
  };
  const Case cases[] = {
      {Stage::Kind::kTranscribe, true, true, "t1"},
      {Stage::Kind::kClean, false, false, std::nullopt},
      {Stage::Kind::kCleanT2, false, false, "t2"},
      {Stage::Kind::kCleanT3, false, false, "t3"},
      {Stage::Kind::kCleanT4, false, false, "t4"},
      {Stage::Kind::kPassActionItems, false, true, std::nullopt},
      {Stage::Kind::kSmellTest, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const Stage stage{c.kind};
    SCOPED_TRACE(stage.text());
    const SuccessNotices n = success_notices(stage);
    EXPECT_EQ(n.transcription, c.transcription);
    EXPECT_EQ(n.entry_updated, c.entry_updated);
    EXPECT_EQ(n.tier, c.tier);
  }
}

}  // namespace
}  // namespace voruduv_studio::worker
