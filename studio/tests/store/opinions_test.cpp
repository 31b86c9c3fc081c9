#include "store/opinions.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_db.h"
#include "utils/files.h"

namespace voruduv_studio::store::opinions {
namespace {

namespace fs = std::filesystem;
using testing::TestDb;

class OpinionsTest : public ::testing::Test {
 protected:
  std::vector<std::string> merge(const std::vector<OpinionCell>& cells) {
    auto changed = merge_incoming(t_.db(), t_.dir().path(), cells);
    EXPECT_TRUE(changed.has_value()) << changed.error().message();
    return changed.value_or(std::vector<std::string>{"<failed>"});
  }

  std::optional<OpinionCell> stored(const std::string& key) {
    auto cell = get(t_.db(), key);
    EXPECT_TRUE(cell.has_value()) << cell.error().message();
    return cell.value_or(std::nullopt);
  }

  fs::path overlays() const { return t_.dir().path() / "overlays"; }

  TestDb t_;
};

TEST_F(OpinionsTest, LatestEditWinsAndTheDeviceBreaksTies) {
  const OpinionCell a{"k", "from a", "2026-05-26T09:00:00+00:00", "A"};
  EXPECT_EQ(merge({a}), std::vector<std::string>{"k"});
  EXPECT_EQ(merge({a}), std::vector<std::string>{});  // the same cell again changes nothing

  struct Case {
    const char* name;
    OpinionCell incoming;
    bool wins;
  };
  const Case cases[] = {
      {"same time, greater device", {"k", "b", "2026-05-26T09:00:00+00:00", "B"}, true},
      {"same time, smaller device", {"k", "a2", "2026-05-26T09:00:00+00:00", "A"}, false},
      {"older time, any device", {"k", "z", "2026-05-26T08:59:59+00:00", "ZZZ"}, false},
      {"a proper prefix of the time is older", {"k", "p", "2026-05-26T09:00:00", "ZZZ"}, false},
      {"newer time, smaller device", {"k", "n", "2026-05-26T09:00:00.5+00:00", "0"}, true},
  };
  OpinionCell current = a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supersedes(c.incoming, current), c.wins);
    EXPECT_EQ(merge({c.incoming}).size(), c.wins ? 1u : 0u);
    if (c.wins) current = c.incoming;
    EXPECT_EQ(stored("k"), current);
  }
}

TEST_F(OpinionsTest, AWinningOverlayCellIsMirroredIntoItsFile) {
  const OpinionCell cell{overlay_key("tagging"), "# tags\n", "2026-05-26T09:00:00+00:00", "A"};
  ASSERT_FALSE(fs::exists(overlays()));
  EXPECT_EQ(merge({cell, {"other", "x", "2026-05-26T09:00:00+00:00", "A"}}),
            (std::vector<std::string>{"overlay:tagging", "other"}));
  auto text = utils::files::read_file(overlays() / "tagging.md");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "# tags\n");
  // Only the overlay file is there: no temporary left behind, nothing for the other key.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(overlays())) {
    names.push_back(item.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tagging.md"});

  // A losing cell leaves the file alone.
  std::ofstream(overlays() / "tagging.md") << "edited here";
  EXPECT_TRUE(merge({cell}).empty());
  EXPECT_EQ(utils::files::read_file(overlays() / "tagging.md").value_or(""), "edited here");
}

TEST_F(OpinionsTest, UnsafeOrNonOverlayKeysAreStoredWithoutTouchingFiles) {
  const std::string names[] = {"", ".", "..", "a/b", "../escape", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_mirrorable_overlay_name(name));
    const OpinionCell cell{overlay_key(name), "text", "2026-05-26T09:00:00+00:00", "A"};
    EXPECT_EQ(merge({cell}), std::vector<std::string>{cell.key});
    EXPECT_EQ(stored(cell.key), cell);
  }
  EXPECT_TRUE(is_mirrorable_overlay_name("tagging"));
  EXPECT_TRUE(is_mirrorable_overlay_name(".hidden"));
  EXPECT_FALSE(fs::exists(overlays()));
  EXPECT_FALSE(fs::exists(t_.dir().path() / "escape.md"));
}

TEST_F(OpinionsTest, AFailedMirrorFailsAfterStoringTheRow) {
  std::ofstream(overlays()) << "a file where the directory should be";
  const OpinionCell cell{overlay_key("tagging"), "text", "2026-05-26T09:00:00+00:00", "A"};
  auto changed = merge_incoming(t_.db(), t_.dir().path(), std::vector<OpinionCell>{cell});
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().message().starts_with("mirroring opinion overlay:tagging: "))
      << changed.error().message();
  EXPECT_EQ(stored(cell.key), cell);
}

TEST_F(OpinionsTest, LocalEditsAndReadingAll) {
  auto none = get_all(t_.db());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stored("overlay:tagging"), std::nullopt);

  ASSERT_TRUE(put(t_.db(), {"overlay:tagging", "old", "2000-01-01T00:00:00+00:00", "B"}));
  ASSERT_TRUE(record_local_edit(t_.db(), "overlay:tagging", "new", "me").has_value());
  auto cell = stored("overlay:tagging");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->content, "new");
  EXPECT_EQ(cell->origin_device, "me");
  EXPECT_GT(cell->edited_at, "2026-01-01");
  EXPECT_TRUE(cell->edited_at.ends_with("+00:00"));
  EXPECT_FALSE(fs::exists(overlays()));  // the caller wrote the file already

  auto all = get_all(t_.db());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::vector<OpinionCell>{*cell});
}

TEST(OpinionCellJson, RoundTripsAndRequiresEveryKey) {
  const OpinionCell cell{"overlay:t", "c", "2026-05-26T09:00:00+00:00", "A"};
  EXPECT_EQ(utils::json::dump(to_json(cell)),
            R"({"key":"overlay:t","content":"c","edited_at":"2026-05-26T09:00:00+00:00",)"
            R"("origin_device":"A"})");
  struct Case {
    const char* text;
    const char* error;  // empty: reads as `cell`
  };
  const Case cases[] = {
      {R"({"key":"overlay:t","content":"c","edited_at":"2026-05-26T09:00:00+00:00",)"
       R"("origin_device":"A","extra":1})",
       ""},
      {R"(["overlay:t","c","2026-05-26T09:00:00+00:00","A"])", ""},
      {R"({"key":"overlay:t","content":"c","edited_at":"x"})", "missing field `origin_device`"},
      {R"({"content":"c","edited_at":"x","origin_device":"A"})", "missing field `key`"},
      {R"({"key":1,"content":"c","edited_at":"x","origin_device":"A"})",
       "invalid type for key: number, expected a string"},
      {R"(["a","b","c"])", "invalid length 3, expected struct OpinionCell with 4 elements"},
      {R"("cell")", "invalid type: string, expected struct OpinionCell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto json = utils::json::parse(c.text, utils::json::Duplicates::kRefuse);
    ASSERT_TRUE(json.has_value());
    auto read = from_json(*json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, cell);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::store::opinions
