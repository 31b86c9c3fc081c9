#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "callsign/callsign.h"
#include "db/models.h"
#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/projection.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::entries {
namespace {

using testing::TempDir;

constexpr const char* kId = "3f2b8a1c-6d4e-4f00-9a7b-2c1d0e9f8a76";
constexpr const char* kStudio = "studio-1234";

db::models::Entry row_with(std::string tiers_json) {
  db::models::Entry row;
  row.id = kId;
  row.stardate = "2026-06-01T10:00:00+00:00";
  row.mode = "thoughts";
  row.audio_path = "audio.wav";
  row.tiers_json = std::move(tiers_json);
  return row;
}

db::models::Entry transcribed(bool t2, bool t3) {
  return row_with(std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true},)") +
                  R"("t2_punctuated":{"present":)" + (t2 ? "true" : "false") +
                  R"(},"t3_structured":{"present":)" + (t3 ? "true" : "false") + "}}");
}

class Projection : public ::testing::Test {
 protected:
  void write(const db::models::Entry& row, const std::string& name, const std::string& text) {
    auto dir = entry_dir_of(row, root_.path());
    ASSERT_TRUE(dir.has_value());
    std::filesystem::create_directories(*dir);
    ASSERT_TRUE(utils::files::write_atomically(*dir / name, text).has_value());
  }
  Json summary(const db::models::Entry& row) {
    return entry_to_json_summary(row, root_.path(), Json::array(), kStudio);
  }
  TempDir root_;
};

TEST_F(Projection, FreshUploadIsProcessingWithTheDocumentedKeysInOrder) {
  Json out = summary(row_with(R"({"t0_audio":{"present":true}})"));
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "uuid", "stardate", "mode", "device_callsign", "duration_s", "compass_state",
                      "is_corrupt", "is_processing", "is_remote", "is_junk", "junk_reason",
                      "diagnostic", "markdown_path", "processing_status", "tiers",
                      "speech_start_ms", "speech_end_ms", "body_preview", "body_preview_html",
                      "body_tier_pin", "tag", "tags", "star", "watch_state",
                      "has_active_action_items", "enrichments"}));
  EXPECT_EQ(out["is_processing"], true);
  EXPECT_EQ(out["processing_status"], "processing");
  EXPECT_EQ(out["body_preview"], "(no content)");
  EXPECT_TRUE(out["body_preview_html"].is_null());
  EXPECT_EQ(utils::json::dump(out["tiers"]),
            R"({"t0_audio":{"present":true,"released":false,"reclaim_authorized":false},)"
            R"("t1_transcript":{"present":false,"approval":null,"junk_candidate":false},)"
            R"("t2_punctuated":false,"t3_structured":false})");
  EXPECT_EQ(out["compass_state"], "untagged");
  EXPECT_EQ(out["star"], false);
  EXPECT_EQ(out["diagnostic"], "");
}

TEST_F(Projection, StatesOfCorruptRemoteAndJunkEntries) {
  auto corrupt = transcribed(false, true);
  corrupt.error = "";
  write(corrupt, "t3.md", "text that must not be read");
  Json c = summary(corrupt);
  EXPECT_EQ(c["is_corrupt"], true);
  EXPECT_EQ(c["compass_state"], "corrupt");
  EXPECT_EQ(c["diagnostic"], "");
  EXPECT_EQ(c["body_preview"], "");
  EXPECT_EQ(c["processing_status"], "complete");

  auto remote = row_with(R"({"t0_audio":{"present":false}})");
  remote.audio_path = "remote";
  Json r = summary(remote);
  EXPECT_EQ(r["processing_status"], "remote");
  EXPECT_EQ(r["is_processing"], false);
  EXPECT_EQ(r["body_preview"], "");
  EXPECT_EQ(r["tiers"]["t0_audio"]["released"], true);

  auto junk = row_with(
      R"({"t1_transcript":{"present":true,"junk_candidate":true,"junk_reason":7}})");
  Json j = summary(junk);
  EXPECT_EQ(j["is_junk"], true);
  EXPECT_EQ(j["junk_reason"], 7);
  EXPECT_EQ(j["processing_status"], "t1_done");
  junk.error = "decode failed";
  Json jc = summary(junk);
  EXPECT_EQ(jc["is_junk"], false);
  EXPECT_EQ(jc["tiers"]["t1_transcript"]["junk_candidate"], false);
  EXPECT_TRUE(jc["junk_reason"].is_null());

  Json broken = summary(row_with("not json"));
  EXPECT_EQ(broken["tiers"]["t1_transcript"]["present"], false);
  EXPECT_EQ(broken["is_processing"], true);
}

// Progress is shown while the entry is transcribed, and not for a stale record on an entry that
// failed or was transcribed since.
TEST_F(Projection, TranscriptionProgressOnlyWhileProcessing) {
  const std::string progress = R"({"done_s":1260,"total_s":4200})";
  auto running = row_with(R"({"t1_transcript":{"present":false,"progress":)" + progress + "}}");
  EXPECT_EQ(utils::json::dump(summary(running)["tiers"]["t1_transcript"]),
            R"({"present":false,"approval":null,"junk_candidate":false,"progress":)" + progress + "}");
  auto failed = running;
  failed.error = "decoding audio packet";
  EXPECT_FALSE(summary(failed)["tiers"]["t1_transcript"].contains("progress"));
  auto done = row_with(R"({"t1_transcript":{"present":true,"progress":)" + progress + "}}");
  EXPECT_FALSE(summary(done)["tiers"]["t1_transcript"].contains("progress"));
}

TEST_F(Projection, PreviewWalksTiersAndHonoursThePinOnlyWithinItsTier) {
  struct Case {
    const char* name;
    bool t2, t3;
    std::optional<std::string> pin;
    std::vector<std::pair<std::string, std::string>> files;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"t3 first", true, true, std::nullopt, {{"t3.md", "three"}, {"t2.md", "two"}, {"t1.txt", "one"}}, "three"},
      {"blank t3 passed over", true, true, std::nullopt, {{"t3.md", " \n\t "}, {"t2.md", "two"}}, "two"},
      {"absent tier's file ignored", false, false, std::nullopt, {{"t3.md", "three"}, {"t1.txt", "one"}}, "one"},
      {"pin below a usable t3", true, true, "t2_pellan", {{"t3.md", "three"}, {"t2-pellan.md", "hand"}}, "three"},
      {"pin ahead of its tier file", true, false, "t2_pellan", {{"t2.md", "two"}, {"t2-pellan.md", "hand"}}, "hand"},
      {"pinned hand missing", true, false, "t2_pellan", {{"t2.md", "two"}}, "two"},
      {"invalid utf-8 passed over", true, true, std::nullopt, {{"t3.md", "bad \xff byte"}, {"t2.md", "two"}}, "two"},
      {"leading blank kept", false, false, std::nullopt, {{"t1.txt", "\n  words"}}, "\n  words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto row = transcribed(c.t2, c.t3);
    row.body_tier_pin = c.pin;
    auto dir = entry_dir_of(row, root.path());
    std::filesystem::create_directories(*dir);
    for (const auto& [name, text] : c.files) {
      ASSERT_TRUE(utils::files::write_atomically(*dir / name, text).has_value());
    }
    Json out = entry_to_json_summary(row, root.path(), Json::array(), kStudio);
    EXPECT_EQ(out["body_preview"], c.preview);
    EXPECT_TRUE(out["body_preview_html"].is_string());
  }
}

TEST_F(Projection, PreviewCutAtTheReadLimitKeepsTheFileAndDropsOnlyTheCutCharacter) {
  auto row = transcribed(true, true);
  // "é" occupies bytes 2047 and 2048, so the first 2048 bytes end inside it.
  std::string t3 = std::string(2047, 'a') + "\xc3\xa9" + "tail";
  write(row, "t3.md", t3);
  write(row, "t2.md", "two");
  Json out = summary(row);
  EXPECT_EQ(out["body_preview"], std::string(200, 'a'));

  // 200 characters, counted as characters, not bytes.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  write(row, "t3.md", wide);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(summary(row)["body_preview"], expected);
}

TEST_F(Projection, CallsignCompassPathAndScalarColumns) {
  auto row = transcribed(false, false);
  EXPECT_TRUE(summary(row)["device_callsign"].is_null());
  row.device_id = "desktop-abc";
  EXPECT_EQ(summary(row)["device_callsign"], callsign::derive(1, kStudio));
  row.device_id = "desktop";
  EXPECT_EQ(summary(row)["device_callsign"], callsign::derive(2, "desktop"));

  row.tag_json = R"({"tag_state":"dismissed"})";
  EXPECT_EQ(summary(row)["compass_state"], "untagged");
  row.tag_accepted_at = "2026-06-01T11:00:00+00:00";
  EXPECT_EQ(summary(row)["compass_state"], "tagged");
  row.tag_accepted_at.reset();
  row.tag_json = "not json";
  EXPECT_EQ(summary(row)["compass_state"], "suggested");
  EXPECT_TRUE(summary(row)["tag"].is_null());

  row.duration_s = 12.5;
  EXPECT_EQ(summary(row)["duration_s"], 12.5);
  row.is_starred = false;
  EXPECT_EQ(summary(row)["star"], false);
  row.is_starred = true;
  EXPECT_EQ(summary(row)["star"], true);
  row.enrichments_json =
      R"({"action_items":{"items":[{"state":"proposed"},{"state":"accepted"}]}})";
  EXPECT_EQ(summary(row)["has_active_action_items"], true);
}

TEST_F(Projection, MarkdownPathNamesTheFileBesideTheRealEntryDirectory) {
  auto row = transcribed(false, false);
  // Late evening west of Greenwich is already the next day in UTC, where the directory is.
  row.stardate = "2026-06-01T23:30:00-02:00";
  std::string path = summary(row)["markdown_path"];
  EXPECT_EQ(path, std::string("entries/2026/06/02/") + kId + ".md");
  auto key = fsroot::EntryKey::parse(row.id, row.stardate);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(root_.path() / path, fsroot::entry_markdown_path(key->id, key->time, root_.path()));

  row.stardate = "yesterday";
  EXPECT_EQ(summary(row)["markdown_path"], std::string("entries/") + kId + ".md");
}

TEST(CursorEncoding, EveryReservedByteIsEncodedSoTheCursorDecodesToItself) {
  EXPECT_EQ(url_encode_cursor("2026-06-01T10:00:00Z"), "2026-06-01T10%3A00%3A00Z");
  EXPECT_EQ(url_encode_cursor("2026-06-01T10:00:00.5+00:00"),
            "2026-06-01T10%3A00%3A00.5%2B00%3A00");
  EXPECT_EQ(url_encode_cursor("a b|c&d=e%"), "a%20b%7Cc%26d%3De%25");
}

}  // namespace
}  // namespace voruduv_studio::handlers::entries
