/*
 * Checks the routes that hand out an entry's files: the T1 transcript, its timestamps, the audio
 * and the markdown export. Each test seeds a database row and puts files on disk separately, so
 * the two can be made to disagree, then asks over HTTP and compares status, headers and body. Much
 * of the checking is about which failure wins when several apply, and about which mismatches are
 * the client's 404 and which are a 500. The last test repeats the routes without the token.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/entries_fixture.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00Z";

class EntriesFiles : public EntriesApiTest {
 protected:
  // Hides the fixture's function of the same name. The whole body is compared, so an extra field
  // in an error answer would fail too.
  static void expect_error(const httplib::Result& reply, int status, const std::string& message) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status) << reply->body;
    EXPECT_EQ(reply->body, utils::json::dump(Json::object({{"error", message}})));
  }

  // The bytes of a small audio file, every byte value present.
  static std::string audio_bytes() {
    // 7 and 256 share no factor, so i * 7 % 256 passes through all 256 values before it repeats.
    // 3000 bytes hold eleven full rounds and 184 bytes more, and a slice that starts a few bytes
    // off differs from the expected one.
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    return bytes;
  }

  // Places a file relative to the data root, which is how a relative audio_path is resolved,
  // whereas write_entry_file writes into the entry's own directory.
  void write_root_file(const std::string& relative, const std::string& bytes) {
    std::filesystem::path path = studio.data_root() / relative;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(utils::files::write_atomically(path, bytes).has_value());
  }

  // The fixture's get takes no extra headers, so ranged requests build their own, still with the
  // token.
  httplib::Result get_ranged(const std::string& path, const std::string& range) {
    httplib::Headers headers = StudioProcess::token_header();
    headers.emplace("Range", range);
    return studio.client().Get(path, headers);
  }
};

TEST_F(EntriesFiles, TierRefusesEveryOtherTierNameBeforeAnyLookup) {
  auto e = entry(kStardate);
  seed(e);
  // With a transcript on disk and the default tiers marking T1 present, a refusal cannot be put
  // down to missing data.
  write_entry_file(e, "t1.txt", "spoken words");
  // With the table gone a lookup would fail with 500; the tier name is judged first.
  exec("DROP TABLE entries");
  // T1 in the list shows that the tier name is matched by exact case.
  for (const std::string tier : {"t2", "t1_transcript", "T1", "t3"}) {
    SCOPED_TRACE(tier);
    expect_error(get("/entries/" + e.id + "/tier/" + tier), 501, "only t1 is implemented");
    expect_error(get("/entries/no-such-entry/tier/" + tier), 501, "only t1 is implemented");
  }
  // The control for the loop above: t1 passes the name check, reaches the dropped table and fails
  // with 500.
  expect_error(get("/entries/" + e.id + "/tier/t1"), 500, "internal server error");
}

TEST_F(EntriesFiles, TierAnswersTheMachineTranscriptOrItsFailureInOrder) {
  auto present = entry(kStardate);
  present.tiers_json = R"({"t0_audio":{"present":true},"t1_transcript":{"present":true}})";
  seed(present);
  // Both a machine transcript and the owner's version exist, and the pin below selects the
  // owner's. The route must still answer with t1.txt.
  write_entry_file(present, "t1.txt", "the machine's words\n");
  write_entry_file(present, "t1-pellan.md", "the owner's words");
  exec("UPDATE entries SET body_tier_pin = 't1_pellan' WHERE id = ?", present.id);

  auto absent = entry("2026-06-05T10:00:00Z");
  // Presence here is the string "true" and not the boolean, which the transcript route treats as
  // absent even though t1.txt is written below.
  absent.tiers_json = R"({"t1_transcript":{"present":"true"}})";
  seed(absent);
  write_entry_file(absent, "t1.txt", "exists anyway");
  write_entry_file(absent, "t1.timestamps.json", R"({"words":[]})");

  auto missing_file = entry("2026-06-05T11:00:00Z");
  // The default tiers promise a T1 that was never written, so row and disk disagree.
  seed(missing_file);

  auto empty = entry("2026-06-05T12:00:00Z");
  seed(empty);
  // An empty transcript is a valid one: the answer is a 200 with an empty body, not an error.
  write_entry_file(empty, "t1.txt", "");

  // The insert accepts any text as stardate or id. Such a row is found by lookup and fails only
  // afterwards, when its date or id has to be parsed, hence 500 and not 404.
  auto bad_date = entry("yesterday morning");
  seed(bad_date);
  auto bad_id = entry(kStardate, false, false, std::string("not-a-uuid"));
  seed(bad_id);

  auto reply = get("/entries/" + present.id + "/tier/t1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "the machine's words\n");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  reply = get("/entries/" + empty.id + "/tier/t1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");

  // The expected failures in order: no such row, tier not marked present, key that does not parse,
  // file not there. The first two are 404, the others 500.
  expect_error(get("/entries/no-such-entry/tier/t1"), 404, "entry not found");
  expect_error(get("/entries/" + absent.id + "/tier/t1"), 404, "t1 transcript not present");
  expect_error(get("/entries/" + bad_date.id + "/tier/t1"), 500, "invalid stardate");
  expect_error(get("/entries/not-a-uuid/tier/t1"), 500, "invalid uuid");
  expect_error(get("/entries/" + missing_file.id + "/tier/t1"), 500, "t1 file missing");
  // The client is told only that the file is missing, while the log names the entry for whoever
  // has to repair it.
  EXPECT_TRUE(studio.wait_for_log("t1.txt missing despite present=true for " + missing_file.id));

  // The timing file alone decides, whatever the tiers say, and it is sent unchecked.
  reply = get("/entries/" + absent.id + "/timestamps");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"words":[]})");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  write_entry_file(present, "t1.timestamps.json", "not json at all");
  reply = get("/entries/" + present.id + "/timestamps");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "not json at all");

  // The transcript route answers 500 for this same entry. Here nothing in the row promises a
  // timing file, so its absence is an ordinary 404.
  expect_error(get("/entries/" + missing_file.id + "/timestamps"), 404,
               "timestamps not available");
  expect_error(get("/entries/no-such-entry/timestamps"), 404, "entry not found");
  expect_error(get("/entries/" + bad_date.id + "/timestamps"), 500, "invalid stardate");
  expect_error(get("/entries/not-a-uuid/timestamps"), 500, "invalid uuid");
}

// The player seeks and starts at the speech only on an answer that takes ranges: one range is
// answered 206 with its Content-Range, a range past the end 416, and every answer says so.
TEST_F(EntriesFiles, AudioAnswersRangesWithTheMediaTypeOfItsExtension) {
  const std::string bytes = audio_bytes();
  const size_t n = bytes.size();
  // Extensions are matched without regard to case, as two.WAV shows. Where no type is expected,
  // the header must be left out entirely, and that includes .m4a and a name with no extension.
  struct Case {
    std::string audio_path;
    std::optional<std::string> content_type;
  } types[] = {
      {"audio/one.wav", "audio/wav"},   {"audio/two.WAV", "audio/wav"},
      {"audio/three.ogg", "audio/ogg"}, {"audio/four.mp3", "audio/mpeg"},
      {"audio/five.mp4", "video/mp4"},  {"audio/six.m4a", std::nullopt},
      {"audio/seven.flac", "audio/flac"}, {"audio/eight.xyz", std::nullopt},
      {"audio/nine", std::nullopt},
  };
  struct Range {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } ranges[] = {
      {"", 200, "", bytes},
      {"bytes=0-9", 206, fmt::format("bytes 0-9/{}", n), bytes.substr(0, 10)},
      {"bytes=100-", 206, fmt::format("bytes 100-{}/{}", n - 1, n), bytes.substr(100)},
      {"bytes=-250", 206, fmt::format("bytes {}-{}/{}", n - 250, n - 1, n), bytes.substr(n - 250)},
      {"bytes=2990-99999", 206, fmt::format("bytes 2990-{}/{}", n - 1, n), bytes.substr(2990)},
      {fmt::format("bytes={}-", n), 416, fmt::format("bytes */{}", n), ""},
  };
  // Every type is tried with every range, because the media type must be the same on a whole
  // answer and on a partial one.
  for (const Case& c : types) {
    SCOPED_TRACE(c.audio_path);
    auto e = entry(kStardate);
    e.audio_path = c.audio_path;
    seed(e);
    write_root_file(c.audio_path, bytes);
    for (const Range& r : ranges) {
      SCOPED_TRACE(r.range);
      auto reply = r.range.empty() ? get("/entries/" + e.id + "/audio")
                                   : get_ranged("/entries/" + e.id + "/audio", r.range);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, r.status);
      EXPECT_EQ(reply->get_header_value("Accept-Ranges"), "bytes");
      // A missing header reads as an empty string, so this also checks that a full 200 has no
      // Content-Range.
      EXPECT_EQ(reply->get_header_value("Content-Range"), r.content_range);
      EXPECT_FALSE(reply->has_header("Content-Disposition"));
      // A refused range has no audio in it, so body, length and media type are left unchecked.
      if (r.status == 416) continue;
      EXPECT_EQ(reply->body, r.body);
      EXPECT_EQ(reply->get_header_value("Content-Length"), std::to_string(r.body.size()));
      // Presence is compared first: get_header_value alone could not tell a missing header from an
      // empty one.
      EXPECT_EQ(reply->has_header("Content-Type"), c.content_type.has_value());
      if (c.content_type) {
        EXPECT_EQ(reply->get_header_value("Content-Type"), *c.content_type);
      }
    }
  }

  // An absolute path inside the data root is served from where it points; an empty file is an empty 200, and no
  // range of it can be had.
  auto absolute = entry(kStardate);
  absolute.audio_path = (studio.data_root() / "elsewhere" / "abs.wav").string();
  seed(absolute);
  write_root_file("elsewhere/abs.wav", "");
  auto reply = get("/entries/" + absolute.id + "/audio");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(reply->get_header_value("Accept-Ranges"), "bytes");
  // Even offset 0 lies past the end of an empty file, so the open range that would fit any other
  // file is refused here.
  auto ranged = get_ranged("/entries/" + absolute.id + "/audio", "bytes=0-");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 416);
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes */0");
}

TEST_F(EntriesFiles, AudioAnswersNotFoundForEveryMissingPiece) {
  write_root_file("audio/held.wav", "RIFF....");
  write_root_file("held.wav", "outside");
  // A directory with an audio extension: it exists under the root, yet there is no file to send.
  std::filesystem::create_directories(studio.data_root() / "audio" / "folder.wav");
  // Each row breaks one condition. The released entry has its file on disk but is marked absent,
  // and "remote" and the empty path name no local file. The climbing path begins with the root's
  // own text but resolves above it: audio/../../x goes up twice after going down once. All of them
  // get the same "not found", so the client cannot tell the cases apart.
  struct Case {
    std::string name;
    std::string audio_path;
    std::string tiers_json;
  } cases[] = {
      {"released", "audio/held.wav", R"({"t0_audio":{"present":false}})"},
      {"file missing", "audio/gone.wav", R"({"t0_audio":{"present":true}})"},
      {"leaves the data root", "audio/../../held.wav", R"({})"},
      // A row edited by hand to name a file outside, absolutely.
      {"absolute outside the root", "/etc/passwd", R"({})"},
      {"absolute, climbing out", (studio.data_root() / "audio/../../x").string(), R"({})"},
      {"remote", "remote", R"({})"},
      {"empty path", "", R"({})"},
      {"a directory", "audio/folder.wav", R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(kStardate);
    e.audio_path = c.audio_path;
    e.tiers_json = c.tiers_json;
    seed(e);
    expect_error(get("/entries/" + e.id + "/audio"), 404, "not found");
  }

  // Presence other than the boolean false still serves the file.
  for (const std::string tiers : {R"({})", R"({"t0_audio":{}})", R"({"t0_audio":{"present":null}})",
                                  R"({"t0_audio":{"present":"no"}})", "not json"}) {
    SCOPED_TRACE(tiers);
    auto e = entry(kStardate);
    e.audio_path = "audio/held.wav";
    e.tiers_json = tiers;
    seed(e);
    auto reply = get("/entries/" + e.id + "/audio");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "RIFF....");
  }

  expect_error(get("/entries/not-a-uuid/audio"), 404, "not found");
  // A failing database is still 404 to the client, but it is logged.
  exec("DROP TABLE entries");
  // A fresh, well-formed id, so the request gets as far as the query that fails.
  expect_error(get("/entries/" + utils::new_uuid_v4() + "/audio"), 404, "not found");
  EXPECT_TRUE(studio.wait_for_log("audio: "));
  // The SQLite message must reach the studio's output, since the 404 gives the client no hint of a
  // database failure.
  EXPECT_NE(studio.out().find("no such table: entries"), std::string::npos) << studio.out();
}

TEST_F(EntriesFiles, ExportIsAnAttachmentNamedByTheStoredId) {
  // 23:30 at two hours behind UTC is 01:30 on 2 June in UTC, so the local and UTC days differ and
  // the directory check below can tell them apart.
  auto e = entry("2026-06-01T23:30:00-02:00");
  // Stored in upper case: the file name keeps the id as stored, the path its canonical form.
  for (char& c : e.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  seed(e);
  // Parsing turns the stored strings into the canonical id and time that the markdown path is
  // built from.
  auto key = fsroot::EntryKey::parse(e.id, e.stardate);
  ASSERT_TRUE(key.has_value());
  auto md = fsroot::write_entry_markdown(key->id, key->time, studio.data_root(), "# A memo\n");
  ASSERT_TRUE(md.has_value());
  // The day directory is the stardate's UTC date, like every other place that names it.
  EXPECT_NE(md->string().find("2026/06/02"), std::string::npos) << md->string();

  auto reply = get("/entries/" + e.id + "/export");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "# A memo\n");
  EXPECT_EQ(reply->get_header_value("Content-Type"), "text/markdown");
  // e.id is the upper-case text here, so a name built from the canonical id would not match.
  EXPECT_EQ(reply->get_header_value("Content-Disposition"),
            "attachment; filename=\"" + e.id + ".md\"");

  auto empty = entry(kStardate);
  seed(empty);
  auto empty_key = fsroot::EntryKey::parse(empty.id, empty.stardate);
  // The file exists but is empty, which must be answered with 200 and length 0, unlike the entry
  // below whose markdown was never written.
  ASSERT_TRUE(fsroot::write_entry_markdown(empty_key->id, empty_key->time, studio.data_root(), "")
                  .has_value());
  reply = get("/entries/" + empty.id + "/export");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Length"), "0");

  auto unwritten = entry(kStardate);
  seed(unwritten);
  auto bad_date = entry("not a date");
  seed(bad_date);
  auto bad_id = entry(kStardate, false, false, std::string("plain-text-id"));
  seed(bad_id);
  // An export not written yet is a 404, whereas a promised transcript that is missing was a 500.
  // The two bad rows are found first and then fail on parsing.
  expect_error(get("/entries/" + unwritten.id + "/export"), 404, "markdown file not found");
  expect_error(get("/entries/not-an-entry/export"), 404, "entry not found");
  expect_error(get("/entries/" + bad_date.id + "/export"), 500, "invalid stardate");
  expect_error(get("/entries/plain-text-id/export"), 500, "invalid uuid");
}

TEST_F(EntriesFiles, TheFileRoutesSitBehindTheUploadToken) {
  auto e = entry(kStardate);
  seed(e);
  for (const std::string path : {"/tier/t1", "/tier/t2", "/timestamps", "/audio", "/export"}) {
    SCOPED_TRACE(path);
    // Uses the client directly because the fixture's get would add the token. The t2 path answers
    // 401 and not 501, so the token is checked before the tier name.
    auto reply = studio.client().Get("/entries/" + e.id + path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
