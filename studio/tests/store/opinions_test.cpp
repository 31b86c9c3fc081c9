/*
 * Checks how opinion cells are merged by edit time and device, and how a winning overlay cell
 * reaches its file. Cells go through merge_incoming, which returns the keys it changed; the tests
 * then compare that list with the stored row and with the overlays directory, because the three
 * can part ways. Peer merges also carry a measured clock and a peer name, used to bring times into
 * local terms and to label the warning. The last test covers the JSON form alone and needs no
 * database.
 */
#include "store/opinions.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/time.h"

namespace voruduv_studio::store::opinions {
namespace {

namespace fs = std::filesystem;
using testing::TestDb;

// Holds one database and its directory per test. The helpers record a failure and still return a
// value, so a test runs on and its own comparison has something to show.
class OpinionsTest : public ::testing::Test {
 protected:
  std::vector<std::string> merge(const std::vector<OpinionCell>& cells) {
    auto changed = merge_incoming(t_.db(), t_.dir().path(), cells);
    EXPECT_TRUE(changed.has_value()) << changed.error().message();
    // A failed merge comes back as a key that no cell uses, so it cannot pass for a merge that
    // changed nothing.
    return changed.value_or(std::vector<std::string>{"<failed>"});
  }

  // Returns nullopt for a key with no row. A failed lookup gives the same value, but has already
  // been recorded as a test failure.
  std::optional<OpinionCell> stored(const std::string& key) {
    auto cell = get(t_.db(), key);
    EXPECT_TRUE(cell.has_value()) << cell.error().message();
    return cell.value_or(std::nullopt);
  }

  fs::path overlays() const { return t_.dir().path() / "overlays"; }

  TestDb t_;
};

TEST_F(OpinionsTest, LatestEditWinsAndTheDeviceBreaksTies) {
  const std::string k = overlay_key("action-items");
  const OpinionCell a{k, "from a", "2026-05-26T09:00:00+00:00", "A"};
  EXPECT_EQ(merge({a}), std::vector<std::string>{k});
  EXPECT_EQ(merge({a}), std::vector<std::string>{});  // the same cell again changes nothing

  // The cases form a chain: a winner becomes the cell that the next case must beat. Device B wins
  // the first by its tie-break, so the second, from device A at the same time, loses to B and not
  // to the original cell.
  struct Case {
    const char* name;
    OpinionCell incoming;
    bool wins;
  };
  const Case cases[] = {
      {"same time, greater device", {k, "b", "2026-05-26T09:00:00+00:00", "B"}, true},
      {"same time, smaller device", {k, "a2", "2026-05-26T09:00:00+00:00", "A"}, false},
      {"older time, any device", {k, "z", "2026-05-26T08:59:59+00:00", "ZZZ"}, false},
      {"a proper prefix of the time is older", {k, "p", "2026-05-26T09:00:00", "ZZZ"}, false},
      {"newer time, smaller device", {k, "n", "2026-05-26T09:00:00.5+00:00", "0"}, true},
      {"an instant later, though its text sorts first", {k, "o", "2026-05-26T09:00:01Z", "0"}, true},
  };
  OpinionCell current = a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is checked twice, once on the bare cells and once through the database, so the two
    // cannot drift apart.
    EXPECT_EQ(supersedes(c.incoming, current), c.wins);
    EXPECT_EQ(merge({c.incoming}).size(), c.wins ? 1u : 0u);
    if (c.wins) current = c.incoming;
    // A winning time is stored in this studio's one form.
    if (c.wins) current.edited_at = utils::time::format_rfc3339(
                    utils::time::parse_rfc3339(current.edited_at)->utc);
    // The whole cell is compared, so a losing cell must leave the content, the time and the device
    // all as they were.
    EXPECT_EQ(stored(k), current);
  }
}

TEST_F(OpinionsTest, AWinningOverlayCellIsMirroredIntoItsFile) {
  // The overlay prefix is dropped and .md added, so overlay:tagging becomes overlays/tagging.md.
  // The directory does not exist yet, so the merge has to create it. The cell with the key other
  // is neither reported nor written.
  const OpinionCell cell{overlay_key("tagging"), "# tags\n", "2026-05-26T09:00:00+00:00", "A"};
  ASSERT_FALSE(fs::exists(overlays()));
  EXPECT_EQ(merge({cell, {"other", "x", "2026-05-26T09:00:00+00:00", "A"}}),
            (std::vector<std::string>{"overlay:tagging"}));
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
  // The cell equals the stored row in time and device, and a full tie loses. The file is therefore
  // not written again, even though its text now differs from the row.
  EXPECT_TRUE(merge({cell}).empty());
  EXPECT_EQ(utils::files::read_file(overlays() / "tagging.md").value_or(""), "edited here");
}

TEST_F(OpinionsTest, UnsafeOrNonOverlayKeysAreRefusedWithoutTouchingFiles) {
  // The last name is built with its length, because a plain literal would end at the NUL and test
  // the ordinary name a instead.
  const std::string names[] = {"", ".", "..", "a/b", "../escape", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_mirrorable_overlay_name(name));
    const OpinionCell cell{overlay_key(name), "text", "2026-05-26T09:00:00+00:00", "A"};
    EXPECT_EQ(merge({cell}), std::vector<std::string>{});
    // A refused name leaves no row either, so the refusal comes before the store and not just
    // before the file is written.
    EXPECT_EQ(stored(cell.key), std::nullopt);
  }
  EXPECT_TRUE(is_mirrorable_overlay_name("tagging"));
  // A leading dot is allowed; only the names that consist of one or two dots are refused for their
  // dots.
  EXPECT_TRUE(is_mirrorable_overlay_name(".hidden"));
  EXPECT_FALSE(fs::exists(overlays()));
  // This is where ../escape would land if it were joined to the overlays directory and given its
  // ending.
  EXPECT_FALSE(fs::exists(t_.dir().path() / "escape.md"));
}

// What a peer may set: the overlays this studio has, within their cap, edited at a time that is
// no later than now once taken in this studio's terms.
TEST_F(OpinionsTest, APeersJunkCellsAreRefusedAndNamedInOneWarning) {
  const std::string tagging = overlay_key("tagging");
  const struct {
    const char* name;
    // Most cells differ from an acceptable one in a single respect, so each refusal has one cause.
    // The oversized content is one byte past kOverlayByteCap, which tests the edge of the limit.
    OpinionCell cell;
  } cases[] = {
      {"a path for a key", {"overlay:../../../tmp/x", "x", "2026-05-26T09:00:00Z", "P"}},
      {"an empty key", {"", "x", "2026-05-26T09:00:00Z", "P"}},
      {"a key this studio does not know", {"tag_learning:cell-17", "x", "2026-05-26T09:00:00Z", "P"}},
      {"content over the cap", {tagging, std::string(kOverlayByteCap + 1, 'a'), "2026-05-26T09:00:00Z", "P"}},
      {"a time that does not parse", {tagging, "x", "yesterday", "P"}},
      {"a time years ahead", {tagging, "x", "9999-12-31T23:59:59Z", "P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    auto changed = merge_incoming(t_.db(), t_.dir().path(), std::vector<OpinionCell>{c.cell},
                                  {}, "peer-7");
    // Refused cells do not make the merge fail: it succeeds with an empty list, and the warning is
    // the sign that something was turned away. The log is new for each case, hence refused=1 each
    // time.
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    EXPECT_TRUE(changed->empty());
    EXPECT_NE(log.text().find("refused fleet opinions from peer peer=peer-7 refused=1"),
              std::string::npos)
        << log.text();
  }
  EXPECT_TRUE(get_all(t_.db()).value().empty());
  EXPECT_FALSE(fs::exists(overlays()));
}

// A far-future cell, then the owner's edit, then the same cell again: the owner's text stands,
// and a peer whose clock runs two hours fast wins no edit by it.
TEST_F(OpinionsTest, TheOwnersEditStandsAgainstAPeersClock) {
  const std::string tagging = overlay_key("tagging");
  // Were this time stored as it stands, no edit stamped with the present could come after it, and
  // the owner could not change the overlay again.
  const OpinionCell future{tagging, "peer text", "9999-12-31T23:59:59Z", "ZZZ"};
  EXPECT_TRUE(merge({future}).empty());
  ASSERT_TRUE(record_local_edit(t_.db(), tagging, "owner text", "me").has_value());
  EXPECT_TRUE(merge({future}).empty());
  EXPECT_EQ(stored(tagging)->content, "owner text");

  // Edited a minute ago on a clock two hours fast, which the exchange measured.
  const utils::time::PeerClock fast{std::chrono::hours(2)};
  // In the peer's own terms the edit below lies 1 hour 59 minutes ahead of this studio. With the
  // two hours taken off it lies one minute in the past, before the owner's edit, so it loses.
  const auto peer_now = utils::time::shifted(utils::time::now(), std::chrono::hours(2));
  const OpinionCell earlier{tagging, "peer's older edit",
                            utils::time::format_rfc3339(
                                utils::time::shifted(peer_now, -std::chrono::minutes(1))),
                            "ZZZ"};
  auto changed = merge_incoming(t_.db(), t_.dir().path(), std::vector<OpinionCell>{earlier}, fast,
                                "peer-7");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty()) << "the owner edited after it, in real time";
  EXPECT_EQ(stored(tagging)->content, "owner text");

  // A fresh owner's edit puts a newer time in the row, so the peer's next cell has to beat a
  // current edit and not an old one.
  ASSERT_TRUE(record_local_edit(t_.db(), tagging, "owner again", "me").has_value());
  const OpinionCell later{tagging, "peer's newer edit",
                          utils::time::format_rfc3339(
                              utils::time::shifted(peer_now, std::chrono::seconds(1))),
                          "ZZZ"};
  changed = merge_incoming(t_.db(), t_.dir().path(), std::vector<OpinionCell>{later}, fast, "p");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, std::vector<std::string>{tagging});
  // Stored in this studio's terms, never later than now.
  const auto stored_at = utils::time::parse_rfc3339(stored(tagging)->edited_at)->utc;
  // With the two hours taken off, the cell lies one second after the moment the test read the
  // clock. The upper bound shows that such a small lead is cut back to the present; the lower one
  // shows that the time is still recent.
  EXPECT_LE(stored_at, utils::time::now());
  EXPECT_LT(utils::time::between(stored_at, utils::time::now()), std::chrono::minutes(1));
}

TEST_F(OpinionsTest, AFailedMirrorFailsAfterStoringTheRow) {
  // A plain file in the directory's place makes the mirror fail, while the database stays usable.
  std::ofstream(overlays()) << "a file where the directory should be";
  const OpinionCell cell{overlay_key("tagging"), "text", "2026-05-26T09:00:00+00:00", "A"};
  auto changed = merge_incoming(t_.db(), t_.dir().path(), std::vector<OpinionCell>{cell});
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().message().starts_with("mirroring opinion overlay:tagging: "))
      << changed.error().message();
  // An error from the merge does not mean that nothing changed: the row is written before the file
  // and stays when the file cannot be written.
  EXPECT_EQ(stored(cell.key), cell);
}

TEST_F(OpinionsTest, LocalEditsAndReadingAll) {
  auto none = get_all(t_.db());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stored("overlay:tagging"), std::nullopt);

  // The old row comes from device B in the year 2000, so the checks below can tell a replaced
  // content, device and time from ones left over.
  ASSERT_TRUE(put(t_.db(), {"overlay:tagging", "old", "2000-01-01T00:00:00+00:00", "B"}));
  ASSERT_TRUE(record_local_edit(t_.db(), "overlay:tagging", "new", "me").has_value());
  auto cell = stored("overlay:tagging");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->content, "new");
  EXPECT_EQ(cell->origin_device, "me");
  // Comparing as text works because the year comes first. It needs a system clock that is past the
  // start of 2026.
  EXPECT_GT(cell->edited_at, "2026-01-01");
  EXPECT_TRUE(cell->edited_at.ends_with("+00:00"));
  EXPECT_FALSE(fs::exists(overlays()));  // the caller wrote the file already

  auto all = get_all(t_.db());
  ASSERT_TRUE(all.has_value());
  // One cell in the list shows that the edit replaced the row under its key and did not add a
  // second.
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
  // A cell reads from an object, where unknown keys are ignored, or from an array of exactly four
  // values in field order. The error texts are compared whole, so a change of wording fails here.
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
    // Repeated keys are refused by the parser, before from_json sees the value, so these cases
    // need not cover them.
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
