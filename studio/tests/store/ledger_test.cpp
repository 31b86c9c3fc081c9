/*
 * Checks the ledger's line format and how it copes with damage, partly by writing events with
 * append and reading them back, and partly by planting raw bytes in ledger.jsonl first. The disk
 * tests work in a temporary directory of their own and compare whole texts or whole lists of ids,
 * so an extra, lost or reordered line fails. CapturedLog is set up just before the read under
 * test, so the log it holds belongs to that read.
 */
#include "store/ledger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_studio::store::ledger {
namespace {

using testing::CapturedLog;
using testing::TempDir;
using utils::json::Json;

std::string read_text(const std::filesystem::path& path) {
  // The result is unwrapped without a check, so a test must have put the file there before it
  // calls this.
  return utils::files::read_file(path).value();
}

TEST(LedgerVerbs, CarryTheirTextsInOrder) {
  EXPECT_EQ(verb_text(LedgerVerb::kT1Done), "t1_done");
  EXPECT_EQ(verb_text(LedgerVerb::kReclaimAuthorized), "reclaim_authorized");
  EXPECT_EQ(verb_text(LedgerVerb::kStarred), "starred");
  EXPECT_EQ(verb_text(LedgerVerb::kEnrichmentCompleted), "enrichment_completed");
  EXPECT_EQ(verb_text(LedgerVerb::kStruck), "struck");
  // The number is pinned beside the texts: in an enum numbered by position, a verb added or
  // removed ahead of kStruck would move it.
  EXPECT_EQ(static_cast<int>(LedgerVerb::kStruck), 26);
}

TEST(Ledger, RoundTripKeepsKeyOrderAndOmitsAbsentFields) {
  TempDir dir;
  Json data = Json::object();
  data["value"] = true;
  data["note"] = "größe \"quoted\"";
  auto starred = with_data(LedgerEvent::pellan(LedgerVerb::kStarred, "studio"), data);
  auto done = with_tier(LedgerEvent::studio(LedgerVerb::kT2Done, "dev-1"), "t2_punctuated");
  ASSERT_TRUE(append(dir.path(), starred).has_value());
  ASSERT_TRUE(append(dir.path(), done).has_value());

  // The expected file is spelled out byte by byte around the generated id and ts. A field with no
  // value leaves no key at all, not a null: the first line has no tier and the second no data. The
  // quotes inside the note are escaped, while its umlaut stays as plain UTF-8.
  std::string expected =
      R"({"id":")" + starred.id + R"(","ts":")" + starred.ts +
      R"(","actor":"pellan","device_id":"studio","verb":"starred","data":{"value":true,"note":"größe \"quoted\""}})"
      "\n" +
      R"({"id":")" + done.id + R"(","ts":")" + done.ts +
      R"(","actor":"studio","device_id":"dev-1","verb":"t2_done","tier":"t2_punctuated"})" "\n";
  EXPECT_EQ(read_text(dir / "ledger.jsonl"), expected);

  auto events = read(dir.path());
  ASSERT_TRUE(events.has_value()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  // Comparing the dumped texts makes the order of the keys count, inside data too.
  EXPECT_EQ(to_json((*events)[0]).dump(), to_json(starred).dump());
  EXPECT_EQ((*events)[1].tier, "t2_punctuated");
  EXPECT_FALSE((*events)[1].data.has_value());
  EXPECT_EQ(starred.id.size(), 36u);
  EXPECT_TRUE(starred.ts.ends_with("+00:00"));
}

TEST(Ledger, SkipsBlankAndUnreadableLines) {
  TempDir dir;
  const std::string good = R"({"id":"a","ts":"t","actor":"studio","device_id":"d","verb":"t1_done"})";
  // A line has one of three fates: kept, dropped in silence because it is blank, or dropped with
  // one warning. Of the eleven lines here four are kept, two are blank and five warn. Bad lines
  // stand between good ones to show that reading goes on after them.
  struct Line {
    std::string text;
    bool kept;
    bool warns;
  } lines[] = {
      {good, true, false},
      {"", false, false},
      {"    \t ", false, false},
      {R"({"id":"b","ts":"t","actor":"studio","device_id":"d","verb":"reclaimed","tier":null,"extra":1})",
       true, false},
      {R"({"id":"c","id":"c2","ts":"t","actor":"studio","device_id":"d","verb":"x"})", false, true},
      {good + " trailing", false, true},
      {R"({"id":"d","ts":"t","actor":5,"device_id":"d","verb":"x"})", false, true},
      {R"({"id":"e","ts":"t","actor":"studio","verb":"x"})", false, true},
      {R"(  {"id":"f","ts":"t","actor":"pellan","device_id":"d","verb":"future_verb"}  )", true,
       false},
      {R"({"id":"g","ts":"t","actor":"studio","dev)", false, true},  // torn mid-line
      {R"({"id":"h","ts":"t","actor":"studio","device_id":"d","verb":"t3_done"})", true, false},
  };
  std::string file;
  int warnings = 0;
  for (const auto& line : lines) {
    file += line.text + "\n";
    warnings += line.warns ? 1 : 0;
  }
  file.pop_back();  // the last line is complete but lacks its line feed
  std::ofstream(dir / "ledger.jsonl", std::ios::binary) << file;

  CapturedLog log;
  auto events = read(dir.path());
  ASSERT_TRUE(events.has_value()) << events.error().message();
  std::vector<std::string> ids;
  for (const auto& event : *events) ids.push_back(event.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f", "h"}));
  // A tier written as null reads as absent, which is why the line written again below has no tier
  // key.
  EXPECT_FALSE((*events)[1].tier.has_value());
  // The verb is held as text, so one that this build's enum does not know still passes through
  // unchanged.
  EXPECT_EQ((*events)[2].verb, "future_verb");
  // The unknown key is not carried: writing the event again leaves it out.
  EXPECT_EQ(to_json((*events)[1]).dump(),
            R"({"id":"b","ts":"t","actor":"studio","device_id":"d","verb":"reclaimed"})");

  // A repeated key, trailing text, a wrong type and a missing field all get the same wording as a
  // torn line, so the whole log is this text five times over.
  std::string warning = "warning discarding torn ledger line; prior lines intact ledger=" +
                        (dir / "ledger.jsonl").string() + "\n";
  std::string expected_log;
  for (int i = 0; i < warnings; ++i) expected_log += warning;
  EXPECT_EQ(log.text(), expected_log);
}

TEST(Ledger, MissingFileReadsEmptyAndMissingDirectoryRefusesAppend) {
  TempDir root;
  auto none = read(root.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Append makes the ledger file but not the directories above it. The last check shows that a
  // refused append leaves not even the topmost of them behind.
  auto entry = root / "entries/2026/06/05/absent";
  auto appended = append(entry, LedgerEvent::pellan(LedgerVerb::kStoodDown, "studio"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), "opening ledger at " + (entry / "ledger.jsonl").string() +
                                            ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(root / "entries"));
}

TEST(Ledger, RefusesAFileThatIsNotUtf8) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8. Unlike a torn line, which is skipped, it makes the whole
  // read fail.
  std::ofstream(dir / "ledger.jsonl", std::ios::binary) << "{\"id\":\"\xff\"}\n";
  auto events = read(dir.path());
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().chain().front(),
            "reading ledger at " + (dir / "ledger.jsonl").string());
}

// A crash that cut the last line short must not swallow the next event: a whole event without
// its line end is ended, a torn one is cut back, and every event that could be read stays.
TEST(Ledger, AppendAfterAnUnterminatedLastLineKeepsBothEvents) {
  const std::string first = R"({"id":"a","ts":"t","actor":"studio","device_id":"d","verb":"t1_done"})";
  const std::string whole = R"({"id":"b","ts":"t","actor":"pellan","device_id":"d","verb":"starred"})";
  // ids_before_star lists the planted events that must survive the append. In the first case b is
  // whole, so the result is a, b and the star; in the third the file holds only a fragment, so the
  // star stands alone.
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> ids_before_star;
  } cases[] = {
      {"whole event without its line end", first + "\n" + whole, {"a", "b"}},
      {"torn mid-line", first + "\n" + R"({"id":"g","ts":"t","act)", {"a"}},
      {"torn first line", R"({"id":"g","ts")", {}},
      {"blank tail", first + "\n   ", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir / "ledger.jsonl", std::ios::binary) << c.file;
    auto star = LedgerEvent::pellan(LedgerVerb::kStarred, "studio");
    ASSERT_TRUE(append(dir.path(), star).has_value());

    // Capturing starts after the append, so an empty log means that read met no bad line: the torn
    // tail is gone from the file, not merely skipped.
    CapturedLog log;
    auto events = read(dir.path());
    ASSERT_TRUE(events.has_value()) << events.error().message();
    std::vector<std::string> ids;
    for (const auto& event : *events) ids.push_back(event.id);
    std::vector<std::string> expected = c.ids_before_star;
    expected.push_back(star.id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(log.text(), "") << "no line of the file is left unreadable";
    EXPECT_TRUE(read_text(dir / "ledger.jsonl").ends_with("\n"));
  }
}

}  // namespace
}  // namespace voruduv_studio::store::ledger
