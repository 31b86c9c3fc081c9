/*
 * Follows an entry's audio from kept, through authorized for reclaim, to released, using the two
 * POST routes and the retention report. Both gestures need a confirmed transcript, and repeating
 * one answers with the state already reached instead of adding an event. The tests compare the
 * reply, the file on disk, the stored t0_audio tier and the ledger, which must agree after a step.
 * A second fixture changes the configuration to show that the reported postures come from it.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;
using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00+00:00";

class RetentionTest : public EntriesApiTest {
 protected:
  // An entry with its audio in its directory and, when asked, its transcript confirmed.
  db::models::NewEntry with_audio(bool confirmed) {
    // The unconfirmed variant still has an approval object, but its state is the boolean true. The
    // gestures must therefore look for the text "confirmed" and not just for an approval.
    auto e = entry(kStardate);
    e.tiers_json = std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true)") +
                   (confirmed ? R"(,"approval":{"state":"confirmed","at":"t","source_event":"e"})"
                              : R"(,"approval":{"state":true})") +
                   "}}";
    const fs::path audio = dir_of(e) / "audio.wav";
    // The stored path is relative to the data root, while the file is written into the entry's own
    // directory.
    e.audio_path = fs::relative(audio, studio.data_root()).string();
    write_entry_file(e, "audio.wav", "RIFF....WAVE");
    seed(e);
    return e;
  }
  std::string gesture(const std::string& id, const char* route) {
    auto reply = post("/entries/" + id + "/" + route, "");
    EXPECT_TRUE(reply);
    return reply ? std::to_string(reply->status) + " " + reply->body : "";
  }
  // Builds the expected answer in the form gesture returns, so the key order, uuid before status,
  // is part of the check.
  static std::string ok(const std::string& id, const char* status) {
    return "200 " + utils::json::dump(Json::object({{"uuid", id}, {"status", status}}));
  }
  // The tier is copied out of a temporary document. If the stored text does not parse, the result
  // is null.
  Json t0_of(const std::string& id) {
    return utils::json::parse(scalar("SELECT tiers_json FROM entries WHERE id = ?", id))
        .value_or(Json())["t0_audio"];
  }
  size_t lines_with(const db::models::NewEntry& e, const std::string& verb) {
    size_t count = 0;
    for (const auto& event : ledger_of(e))
      count += event.verb == verb;
    return count;
  }
};

TEST_F(RetentionTest, GesturesWaitForTheConfirmedTranscript) {
  auto e = with_audio(/*confirmed=*/false);
  EXPECT_EQ(gesture(e.id, "authorize-reclaim"),
            R"(409 {"error":"authorize_reclaim requires t1_transcript confirmed"})");
  EXPECT_EQ(gesture(e.id, "release"),
            R"(409 {"error":"release requires t1_transcript confirmed"})");
  // An unknown id gives 404 and not 409, so the lookup comes before the transcript check.
  EXPECT_EQ(gesture("nope", "release"), R"(404 {"error":"entry not found"})");
  EXPECT_EQ(gesture("nope", "authorize-reclaim"), R"(404 {"error":"entry not found"})");
  EXPECT_TRUE(ledger_of(e).empty());
  EXPECT_TRUE(fs::exists(dir_of(e) / "audio.wav"));
}

TEST_F(RetentionTest, AuthorizeThenReleaseMovesTheAudioThroughItsStates) {
  auto e = with_audio(/*confirmed=*/true);
  EXPECT_EQ(gesture(e.id, "authorize-reclaim"), ok(e.id, "authorized"));
  // The repeat is answered without a second event, which is why the ledger still holds one line
  // below.
  EXPECT_EQ(gesture(e.id, "authorize-reclaim"), ok(e.id, "already_authorized"));
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].verb, "reclaim_authorized");
  EXPECT_EQ(events[0].tier, "t0_audio");
  EXPECT_EQ(t0_of(e.id)["reclaim_source_event"], events[0].id);
  EXPECT_EQ(body_of(get("/retention"))["reclaim_queue"], Json::array({e.id}));

  EXPECT_EQ(gesture(e.id, "release"), ok(e.id, "released"));
  EXPECT_FALSE(fs::exists(dir_of(e) / "audio.wav"));
  events = ledger_of(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].verb, "released");
  Json t0 = t0_of(e.id);
  EXPECT_EQ(t0["present"], false);
  EXPECT_EQ(t0["path"], nullptr);
  EXPECT_EQ(t0["source_event"], events[1].id);
  // Release keeps the earlier authorization in the tier. The entry leaves the reclaim queue all
  // the same, so the queue does not follow that flag alone.
  EXPECT_EQ(t0["reclaim_authorized"], true);
  EXPECT_EQ(body_of(get("/retention"))["reclaim_queue"], Json::array());

  EXPECT_EQ(gesture(e.id, "release"), ok(e.id, "already_released"));
  // Once released, an entry answers already_released to an authorize request too, though it was
  // authorized before.
  EXPECT_EQ(gesture(e.id, "authorize-reclaim"), ok(e.id, "already_released"));
  EXPECT_EQ(ledger_of(e).size(), 2u);
}

TEST_F(RetentionTest, ReleaseOfAMissingFileStillCounts) {
  auto e = with_audio(/*confirmed=*/true);
  // With the file gone before the request, the removal has nothing to delete; the release is still
  // recorded and the problem goes to the log.
  fs::remove(dir_of(e) / "audio.wav");
  EXPECT_EQ(gesture(e.id, "release"), ok(e.id, "released"));
  EXPECT_EQ(lines_with(e, "released"), 1u);
  EXPECT_TRUE(studio.wait_for_log("release: removing T0 file ")) << studio.out();
}

TEST_F(RetentionTest, ConcurrentReleasesWriteOneLineAndDeleteTheFileAfterIt) {
  auto e = with_audio(/*confirmed=*/true);
  constexpr int kRequests = 6;
  std::vector<std::string> replies(kRequests);
  {
    // The block ends the threads' lifetime: jthread joins on destruction, so the replies are
    // complete before they are read. Each thread writes its own slot of a vector that is not
    // resized, so no lock is needed, and i is captured by value because the loop changes it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        auto reply = studio.client().Post("/entries/" + e.id + "/release",
                                          StudioProcess::token_header(), "", "application/json");
        replies[i] = reply ? std::to_string(reply->status) + " " + reply->body : "no reply";
      });
    }
  }
  int released = 0;
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    if (reply == ok(e.id, "released")) {
      ++released;
    } else {
      EXPECT_EQ(reply, ok(e.id, "already_released"));
    }
  }
  // Of six requests one must win and the other five must see already_released, whichever order
  // they arrive in.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(lines_with(e, "released"), 1u);
  EXPECT_FALSE(fs::exists(dir_of(e) / "audio.wav"));
  EXPECT_EQ(t0_of(e.id)["source_event"], ledger_of(e).back().id);
}

class RetentionPosturesTest : public EntriesApiTest {
 protected:
  void configure(StudioProcess& process) override {
    // Both values differ from the defaults, auto and keep, so the report can match only if this
    // section was read.
    process.extra_sections = "\n[retention]\nreclaim = \"manual\"\nrelease = \"after_confirm\"\n";
  }
};

TEST_F(RetentionPosturesTest, ReportsThePosturesAndADatabaseFailure) {
  auto reply = get("/retention");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"reclaim":"manual","release":"after_confirm","reclaim_queue":[]})");
  without_entries_table();
  expect_error(get("/retention"), 500, "internal server error");
  EXPECT_TRUE(studio.wait_for_log("retention: ")) << studio.out();
}

TEST_F(RetentionTest, DefaultPostures) {
  auto reply = get("/retention");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"reclaim":"auto","release":"keep","reclaim_queue":[]})");
}

}  // namespace
}  // namespace voruduv_studio::testing
