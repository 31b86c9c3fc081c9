/*
 * Sends confirm and unconfirm gestures to a running studio and checks each in the reply, in the
 * entry's tiers_json and in its ledger. A test builds an entry, sets its audio path or tiers if it
 * needs to, and only then seeds it, since the row is written from those values. An approval or a
 * release names the ledger event it came from, which is how the tests tie the three together.
 * ConfirmTest runs under the default retention; AfterConfirmTest turns on release after
 * confirmation, where approving the transcript also lets the audio go.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/entries_fixture.h"
#include "utils/json.h"
#include "utils/time.h"

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;
using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00Z";
constexpr const char* kConfirmT1 = R"({"action":"confirm","tier":"t1_transcript"})";

class ConfirmTest : public EntriesApiTest {
 protected:
  static std::string confirm_path(const std::string& id) { return "/entries/" + id + "/confirm"; }

  // Text that does not parse becomes a null Json, so the comparison in the test fails rather than
  // the helper.
  Json tiers_of(const std::string& id) {
    return utils::json::parse(scalar("SELECT tiers_json FROM entries WHERE id = ?", id))
        .value_or(Json());
  }

  // Seeds the entry with its audio stored in its directory under a path relative to the data root.
  fs::path seed_with_audio(db::models::NewEntry& e) {
    const fs::path audio = dir_of(e) / "audio.wav";
    // Set before seed(), which writes the row from it. The entry is taken by reference, so the
    // caller's copy carries the path as well.
    e.audio_path = fs::relative(audio, studio.data_root()).string();
    write_entry_file(e, "audio.wav", "RIFF....WAVE");
    seed(e);
    return audio;
  }

  // Uses EXPECT because the fatal ASSERT macros only work in functions that return void. After a
  // failure the caller carries on: with an empty Json if no reply came, or with the body of the
  // reply if only the status was wrong.
  Json confirm_ok(const std::string& id, const std::string& body) {
    auto reply = patch(confirm_path(id), body);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    return body_of(reply);
  }
};

// The body "{}" lacks both fields and gets the complaint about the action, which shows that the
// action is looked at first.
TEST_F(ConfirmTest, RefusesTheActionBeforeTheTierAndWritesNothing) {
  auto e = entry(kStardate);
  seed(e);
  const std::string before = tiers_of(e.id).dump();
  // An action that is missing, not a string, or inside a body that is not an object reads as
  // empty, hence the blank after "unknown action:". "Confirm" is echoed and refused, so case
  // matters. A tier that is missing, empty or a number gives one and the same message, once the
  // action is valid.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "unknown action: ; expected confirm|unconfirm"},
      {R"({"tier":"t1_transcript"})", "unknown action: ; expected confirm|unconfirm"},
      {R"({"action":"Confirm","tier":"t1_transcript"})",
       "unknown action: Confirm; expected confirm|unconfirm"},
      {R"({"action":true,"tier":"t1_transcript"})", "unknown action: ; expected confirm|unconfirm"},
      {R"(["confirm","t1_transcript"])", "unknown action: ; expected confirm|unconfirm"},
      {R"("confirm")", "unknown action: ; expected confirm|unconfirm"},
      {R"({"action":"confirm"})", "tier is required"},
      {R"({"action":"unconfirm","tier":""})", "tier is required"},
      {R"({"action":"confirm","tier":3})", "tier is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = patch(confirm_path(e.id), c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 422);
    EXPECT_EQ(body_of(reply), Json::object({{"error", c.error}}));
  }
  EXPECT_EQ(tiers_of(e.id).dump(), before);
  // An accepted gesture creates the entry's directory for its ledger, so its absence shows that no
  // event was written.
  EXPECT_FALSE(fs::exists(dir_of(e)));
}

TEST_F(ConfirmTest, UnknownEntryIsNotFound) {
  // A well-formed id that was never seeded and a string that is no uuid get the same 404; the
  // second is not treated as a malformed request.
  for (const std::string& id : {utils::new_uuid_v4(), std::string("not-a-uuid")}) {
    SCOPED_TRACE(id);
    auto reply = patch(confirm_path(id), kConfirmT1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(body_of(reply), Json::object({{"error", "entry not found"}}));
  }
}

// Validation comes before the ledger: a refused tier leaves no event behind.
TEST_F(ConfirmTest, TierMissingFromTiersJsonChangesNothingAndAppendsNothing) {
  auto e = entry(kStardate);
  seed(e);
  const std::string before = tiers_of(e.id).dump();
  auto reply = patch(confirm_path(e.id), R"({"action":"confirm","tier":"t9"})");
  ASSERT_TRUE(reply);
  // The request is well formed but names a tier this entry lacks, so the answer is 404 and not the
  // 422 of a bad body.
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(body_of(reply), Json::object({{"error", "tier t9 not found in tiers_json"}}));
  EXPECT_TRUE(ledger_of(e).empty());
  EXPECT_EQ(tiers_of(e.id).dump(), before);
}

// The entry has no directory yet, so the gesture creates it for its ledger.
TEST_F(ConfirmTest, ConfirmRecordsTheApprovalWithItsLedgerEventAndUnconfirmRemovesIt) {
  // The second tier is there for the last step, which withdraws an approval that t2_punctuated
  // never had.
  auto e = entry(kStardate, /*t2=*/true);
  seed(e);
  ASSERT_FALSE(fs::exists(dir_of(e)));

  Json reply = confirm_ok(e.id, kConfirmT1);
  // The keys are compared in the order the reply lists them, so moving a field fails the test as
  // surely as dropping one.
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "tier", "action", "approval", "released"}));
  EXPECT_EQ(reply["uuid"], e.id);
  EXPECT_EQ(reply["tier"], "t1_transcript");
  EXPECT_EQ(reply["action"], "confirm");
  EXPECT_EQ(reply["released"], false);

  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].verb, "confirmed");
  EXPECT_EQ(events[0].actor, "pellan");
  EXPECT_EQ(events[0].device_id, "studio");
  EXPECT_EQ(events[0].tier, "t1_transcript");
  EXPECT_FALSE(events[0].data.has_value());

  const Json& approval = reply["approval"];
  std::vector<std::string> approval_keys;
  for (const auto& item : approval.items()) approval_keys.push_back(item.key());
  EXPECT_EQ(approval_keys, (std::vector<std::string>{"state", "at", "source_event"}));
  EXPECT_EQ(approval["state"], "confirmed");
  // The time comes from the studio's clock, so the test asks only that it parses.
  EXPECT_TRUE(utils::time::parse_rfc3339(approval["at"].get<std::string>()).has_value());
  EXPECT_EQ(approval["source_event"], events[0].id);
  // The stored approval must equal the one in the reply field for field, so a client can rely on
  // the reply without reading the entry again.
  EXPECT_EQ(tiers_of(e.id)["t1_transcript"]["approval"], approval);

  // Confirming again replaces the approval with the second event's.
  reply = confirm_ok(e.id, kConfirmT1);
  // The ledger only grows: the first event stays and the approval now points to the second.
  events = ledger_of(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].verb, "confirmed");
  EXPECT_EQ(reply["approval"]["source_event"], events[1].id);

  reply = confirm_ok(e.id, R"({"action":"unconfirm","tier":"t1_transcript"})");
  EXPECT_EQ(reply["action"], "unconfirm");
  // The reply keeps the approval key with a null value, while the stored tier loses the key
  // altogether.
  EXPECT_TRUE(reply["approval"].is_null());
  EXPECT_FALSE(tiers_of(e.id)["t1_transcript"].contains("approval"));
  events = ledger_of(e);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].verb, "unconfirmed");
  EXPECT_EQ(events[2].tier, "t1_transcript");

  // Withdrawing an approval that was never given still records the gesture.
  reply = confirm_ok(e.id, R"({"action":"unconfirm","tier":"t2_punctuated"})");
  EXPECT_TRUE(reply["approval"].is_null());
  // The four events are two confirmations and two withdrawals, the last of which had nothing to
  // withdraw.
  EXPECT_EQ(ledger_of(e).size(), 4u);
}

// Under "keep", the default, confirming the transcript lets nothing go.
TEST_F(ConfirmTest, KeepPostureReleasesNothing) {
  auto e = entry(kStardate);
  const fs::path audio = seed_with_audio(e);
  Json reply = confirm_ok(e.id, kConfirmT1);
  EXPECT_EQ(reply["released"], false);
  EXPECT_TRUE(fs::exists(audio));
  // Compares the whole tier, so a stray released_at or source_event would fail here as well.
  EXPECT_EQ(tiers_of(e.id)["t0_audio"], Json::object({{"present", true}}));
  EXPECT_EQ(ledger_of(e).size(), 1u);
}

class AfterConfirmTest : public ConfirmTest {
 protected:
  // A directory apart from the data root, holding a file that the studio must leave alone.
  TempDir outside_;
  void configure(StudioProcess& process) override {
    // Raw configuration text: the setting has to stand under its own [retention] header, which
    // starts on a new line.
    process.extra_sections = "\n[retention]\nrelease = \"after_confirm\"\n";
  }

  // The verbs of the entry's ledger in order.
  std::vector<std::string> verbs_of(const db::models::NewEntry& e) {
    std::vector<std::string> verbs;
    for (const auto& event : ledger_of(e)) verbs.push_back(event.verb);
    return verbs;
  }
};

TEST_F(AfterConfirmTest, ConfirmingTheTranscriptReleasesTheAudio) {
  auto e = entry(kStardate);
  const fs::path audio = seed_with_audio(e);
  Json reply = confirm_ok(e.id, kConfirmT1);
  EXPECT_EQ(reply["released"], true);
  EXPECT_EQ(reply["approval"]["state"], "confirmed");

  auto events = ledger_of(e);
  // The confirmation is recorded before the release it causes. The approval points to the first
  // event and the audio tier to the second, so each change can be traced to its own cause.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].verb, "confirmed");
  EXPECT_EQ(events[1].verb, "released");
  EXPECT_EQ(events[1].tier, "t0_audio");
  EXPECT_EQ(events[1].actor, "pellan");
  EXPECT_EQ(reply["approval"]["source_event"], events[0].id);

  const Json t0 = tiers_of(e.id)["t0_audio"];
  EXPECT_EQ(t0["present"], false);
  // The path key stays with a null value; contains() tells that apart from a key that was removed.
  EXPECT_TRUE(t0.contains("path") && t0["path"].is_null());
  ASSERT_TRUE(t0["released_at"].is_string());
  EXPECT_TRUE(utils::time::parse_rfc3339(t0["released_at"].get<std::string>()).has_value());
  EXPECT_EQ(t0["source_event"], events[1].id);
  EXPECT_FALSE(fs::exists(audio));
}

TEST_F(AfterConfirmTest, AudioAlreadyGoneStillReleasesWithAWarning) {
  auto e = entry(kStardate);
  const fs::path audio = seed_with_audio(e);
  // Removed after seeding, so the row still names a file that is no longer there.
  fs::remove(audio);
  Json reply = confirm_ok(e.id, kConfirmT1);
  EXPECT_EQ(reply["released"], true);
  EXPECT_EQ(verbs_of(e), (std::vector<std::string>{"confirmed", "released"}));
  EXPECT_EQ(tiers_of(e.id)["t0_audio"]["present"], false);
  // The path was stored relative to the data root, but the warning gives it in full, as resolved
  // against that root.
  EXPECT_TRUE(studio.wait_for_log("after_confirm release: removing T0 file " + audio.string() +
                                  ": No such file or directory"))
      << studio.diagnostics();
}

// An absolute path is used as stored; a stored path that is not a local file under the data root
// is never deleted, though the release is still recorded.
TEST_F(AfterConfirmTest, DeletesOnlyTheEntrysOwnLocalFile) {
  const fs::path root = studio.data_root();
  std::filesystem::create_directories(root / "keep");
  // Only the first case loses its file. A real file called "remote" is made under the root so that
  // treating that word as a relative path would show as a deletion. The climbing path goes into
  // staging, back to the root, up to its parent and down again to keep/climb.wav: it ends at an
  // existing file under the root and is still refused.
  struct Case {
    std::string audio_path;
    fs::path file;  // the file the path names, made before the gesture
    bool deleted;
    std::string warning;
  } cases[] = {
      {(root / "keep" / "absolute.wav").string(), root / "keep" / "absolute.wav", true, ""},
      {"remote", root / "remote", false, "removing T0 file remote: no local audio file"},
      // Climbs out and back in: names a file under the root, but through "..".
      {"staging/../../" + root.filename().string() + "/keep/climb.wav", root / "keep" / "climb.wav",
       false, "/keep/climb.wav: audio path leaves the data root"},
      // An absolute path outside the data root is someone else's file.
      {(outside_.path() / "precious.wav").string(), outside_.path() / "precious.wav", false,
       "/precious.wav: audio path leaves the data root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_path);
    auto e = entry(kStardate);
    e.audio_path = c.audio_path;
    ASSERT_TRUE(utils::files::write_atomically(c.file, "audio").has_value());
    seed(e);
    Json reply = confirm_ok(e.id, kConfirmT1);
    EXPECT_EQ(reply["released"], true);
    EXPECT_EQ(verbs_of(e), (std::vector<std::string>{"confirmed", "released"}));
    // Checked in both directions: the deleted file must be gone and each of the others must still
    // exist.
    EXPECT_EQ(fs::exists(c.file), !c.deleted);
    // The warnings are fragments starting at the file's name or last folders, because the
    // directories before them differ from run to run.
    if (!c.warning.empty()) {
      EXPECT_TRUE(studio.wait_for_log(c.warning)) << studio.diagnostics();
    }
  }
}

TEST_F(AfterConfirmTest, OnlyTheHeldTranscriptIsReleased) {
  // Another tier's confirmation lets nothing go.
  auto t2 = entry(kStardate, /*t2=*/true);
  // The audio is really there and release is turned on, so only the choice of tier can explain why
  // it stays.
  const fs::path t2_audio = seed_with_audio(t2);
  EXPECT_EQ(confirm_ok(t2.id, R"({"action":"confirm","tier":"t2_punctuated"})")["released"],
            false);
  EXPECT_TRUE(fs::exists(t2_audio));
  EXPECT_EQ(verbs_of(t2), (std::vector<std::string>{"confirmed"}));

  // Audio already released is not released again.
  auto gone = entry("2026-06-06T10:00:00Z");
  // Replaced by hand before seeding, to describe an entry whose audio went earlier.
  gone.tiers_json =
      R"({"t0_audio":{"present":false,"path":null},"t1_transcript":{"present":true}})";
  seed(gone);
  EXPECT_EQ(confirm_ok(gone.id, kConfirmT1)["released"], false);
  EXPECT_EQ(verbs_of(gone), (std::vector<std::string>{"confirmed"}));
  // The tier is exactly as seeded: no new released_at or source_event is added to it.
  EXPECT_EQ(tiers_of(gone.id)["t0_audio"],
            Json::object({{"present", false}, {"path", nullptr}}));

  // Confirming again after a release reports nothing new.
  auto twice = entry("2026-06-07T10:00:00Z");
  seed_with_audio(twice);
  EXPECT_EQ(confirm_ok(twice.id, kConfirmT1)["released"], true);
  // "released" tells what this gesture did, not what state the audio is in, so the second call
  // says false. The confirmation itself is still recorded, which gives the third event.
  EXPECT_EQ(confirm_ok(twice.id, kConfirmT1)["released"], false);
  EXPECT_EQ(verbs_of(twice), (std::vector<std::string>{"confirmed", "released", "confirmed"}));
}

}  // namespace
}  // namespace voruduv_studio::testing
