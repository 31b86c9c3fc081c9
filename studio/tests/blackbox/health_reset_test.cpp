/*
 * Checks the health and status reports and the two resets, first singly and then against
 * concurrent uploads. A fleet reset empties the log, removes its directories and raises an epoch
 * counter; a device reset empties the log but leaves the counter alone. The tests look at tables,
 * directories and the activity log together, because a reset that fails must leave them as they
 * were. The last test orders its requests with a shared counter in place of wall-clock time.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "store/epoch.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class HealthResetTest : public EntriesApiTest {
 protected:
  // Takes headers where the fixture's post takes a body, and hides that one within this class. The
  // token is merged in, so a test passes just the headers it is about.
  httplib::Result post(const std::string& path, httplib::Headers headers = {}) {
    headers.merge(StudioProcess::token_header());
    return studio.client().Post(path, headers, "", "");
  }

  // Two entries with jobs, tags and a tombstone, and their directories.
  void seed_log() {
    for (const char* stardate : {"2026-05-26T09:00:00+00:00", "2026-05-27T09:00:00+00:00"}) {
      auto e = entry(stardate);
      seed(e);
      write_entry_file(e, "t1.txt", "words");
      exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
           "VALUES (?, 'transcribe', 'queued', 'now', 'now')",
           e.id);
      exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) "
           "VALUES (?, 'work', 'accepted', 'pellan', 'now')",
           e.id);
    }
    exec("INSERT INTO struck_entries (uuid, struck_at) VALUES ('gone', 'now')");
    // Gives the reset a staging directory to clear; the failing reset is later checked to have
    // left it in place.
    std::filesystem::create_directories(studio.data_root() / "staging" / "x");
  }

  std::string epoch_text() {
    // Gives counter and origin as one text, such as 0/ before the first reset, when the origin is
    // still empty.
    return scalar("SELECT counter || '/' || origin FROM fleet_meta WHERE id = 1");
  }
};

TEST_F(HealthResetTest, HealthAndStatusOnAHealthyStudio) {
  auto health = studio.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");
  auto e = entry("2026-05-26T09:00:00+00:00");
  seed(e);
  // The counts below hold only while the queued rows stay queued, so they are inserted after the
  // worker's first turn.
  await_first_worker_turn();
  for (const char* status : {"queued", "queued", "processing", "dead"}) {
    exec("INSERT INTO jobs (entry_id, stage, status, created_at, updated_at) "
         "VALUES (?, 'transcribe', ?, 'now', 'now')",
         e.id, status);
  }
  const Json body = body_of(get("/status"));
  // The two queued jobs show up as pending, and the dead one is counted apart from failed.
  EXPECT_EQ(utils::json::dump(body["queue"]),
            R"({"pending":2,"processing":1,"done_today":0,"failed":0,"dead":1})");
  EXPECT_EQ(body["latest_entry_id"], e.id);
  EXPECT_EQ(body["latest_entry_stardate"], e.stardate);
  EXPECT_EQ(body["version"], "0.1.0");
  EXPECT_EQ(body["models"]["llm"], "m (disabled in first cut)");
  EXPECT_EQ(body["models"]["stt"], "models/ggml-test.bin (q8_0, auto)");
  EXPECT_TRUE(body["disk_free_pct"].is_number_unsigned());
  // The status needs the token, unlike the health request above, which was sent without one.
  EXPECT_EQ(studio.client().Get("/status")->status, 401);
}

TEST_F(HealthResetTest, UnusableDatabaseFailsHealthButStatusStillAnswers) {
  wreck_schema();
  auto health = studio.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  auto status = get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  // Status degrades instead of failing: a warning, zero counts and null values take the place of
  // what could not be read.
  const Json body = body_of(status);
  EXPECT_TRUE(body.contains("warning")) << status->body;
  EXPECT_EQ(utils::json::dump(body["queue"]),
            R"({"pending":0,"processing":0,"done_today":0,"failed":0,"dead":0})");
  EXPECT_EQ(body["latest_entry_id"], nullptr);
  EXPECT_EQ(body["disk_free_pct"], nullptr);
}

TEST_F(HealthResetTest, FleetResetClearsBumpsAndAnnouncesOnlyForTheStudiosOwnPages) {
  seed_log();
  // The page's own origin includes the port of this run, so it has to be put together here.
  const std::string host = "127.0.0.1:" + std::to_string(studio.port());
  // A page of another site, or one that hides its origin, changes nothing.
  const httplib::Headers refused[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Sec-Fetch-Site", "cross-site"}},
  };
  for (const auto& headers : refused) {
    auto reply = post("/reset/fleet", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
  // Checked before the first accepted reset, to show that the three refusals neither deleted
  // entries nor moved the epoch.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), "2");
  EXPECT_EQ(epoch_text(), "0/");

  const std::string id = body_of(get("/settings/config"))["studio_device_id"];
  auto reply = post("/reset/fleet", {{"Origin", "http://" + host}});
  ASSERT_EQ(reply->status, 200) << reply->body;
  // The epoch carries the time its reset ran.
  EXPECT_TRUE(reply->body.starts_with(
      R"({"reset":"fleet","cleared_entries":2,"epoch":{"counter":1,"origin":")" + id +
      R"(","made_at":")"))
      << reply->body;
  for (const char* table : {"entries", "jobs", "entry_tag", "struck_entries", "entries_fts"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(epoch_text(), "1/" + id);
  EXPECT_FALSE(std::filesystem::exists(studio.data_root() / "entries"));
  EXPECT_FALSE(std::filesystem::exists(studio.data_root() / "staging"));
  // The activity log is not among the cleared tables: one line now, and three after the two
  // further resets.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE kind = 'log-cleared'"), "1");

  // With no Origin header at all, the token is enough. The log is empty by now, but the counter
  // still rises to 2.
  reply = post("/reset/fleet");
  EXPECT_EQ(body_of(reply)["epoch"]["counter"], 2);

  reply = post("/reset/device");
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(reply->body.starts_with(
      R"({"reset":"device","cleared_entries":0,"epoch":{"counter":2,"origin":")" + id +
      R"(","made_at":")"))
      << reply->body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE kind = 'log-cleared'"), "3");
}

TEST_F(HealthResetTest, FailedFleetResetLeavesTheEpochAlone) {
  seed_log();
  // Makes one deletion of the reset fail inside the database, after real data has been seeded, so
  // that a half-finished reset would be visible.
  exec("CREATE TRIGGER keep_tombstones BEFORE DELETE ON struck_entries "
       "BEGIN SELECT RAISE(ABORT, 'tombstones are kept'); END");
  auto reply = post("/reset/fleet");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error":"deleting struck entries"})");
  EXPECT_EQ(epoch_text(), "0/");
  // The entries are still there and so is the staging directory: a failed deletion undoes the
  // others, and the directories are not removed ahead of it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), "2");
  EXPECT_TRUE(std::filesystem::exists(studio.data_root() / "staging" / "x"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_log WHERE kind = 'log-cleared'"), "0");
}

// Uploads from four threads against a tight loop of both resets. Nothing answers 500, no reset
// leaves debris, and a memo answered 202 is in the log with its audio, or was taken by a reset
// that was still running after the upload was sent.
TEST_F(HealthResetTest, UploadsRacingResetsKeepEveryMemoTheyWereAnswered) {
  // A counter that gives events a common order across threads. An upload takes its number before
  // it is sent, a reset after it is answered.
  std::atomic<uint64_t> clock{0};
  struct Upload {
    std::string id;
    int status = 0;
    uint64_t sent = 0;
  };
  struct Reset {
    int status = 0;
    uint64_t answered = 0;
  };
  std::mutex mutex;
  std::vector<Upload> uploads;
  std::vector<Reset> resets;
  // Tells the reset thread when to stop: it goes down by one as an uploader finishes its 40 memos,
  // and at zero the loop ends.
  std::atomic<int> uploading{4};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto client = studio.client();
      for (int i = 0; i < 40; ++i) {
        Upload upload{utils::new_uuid_v4(), 0, 0};
        httplib::MultipartFormDataItems form = {
            {"audio", std::string(64, '\0'), "memo.wav", "audio/wav"},
            {"device_id", "phone-1", "", ""},
            {"client_uuid", upload.id, "", ""},
            {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
            {"duration_s", "1.0", "", ""},
            {"mode", "thoughts", "", ""}};
        upload.sent = clock.fetch_add(1);
        auto reply = client.Post("/upload", StudioProcess::token_header(), form);
        upload.status = reply ? reply->status : 0;
        // The lock is taken after the reply, so it guards the vector without making the requests
        // wait for one another.
        std::lock_guard lock(mutex);
        uploads.push_back(std::move(upload));
      }
      --uploading;
    });
  }
  threads.emplace_back([&] {
    auto client = studio.client();
    for (int n = 0; uploading.load() > 0; ++n) {
      // Even rounds reset the fleet and odd rounds the device, so uploads meet both kinds.
      auto reply = client.Post(n % 2 == 0 ? "/reset/fleet" : "/reset/device",
                               StudioProcess::token_header(), "", "");
      Reset reset{reply ? reply->status : 0, clock.fetch_add(1)};
      std::lock_guard lock(mutex);
      resets.push_back(reset);
    }
  });
  // Destroying the jthreads joins them, which makes the vectors complete and lets the code below
  // read them without the lock.
  threads.clear();

  ASSERT_FALSE(resets.empty());
  for (const Reset& reset : resets) EXPECT_EQ(reset.status, 200);
  size_t accepted = 0;
  for (const Upload& upload : uploads) {
    // A 503 is an allowed answer during a reset, and such a memo is owed nothing. A missing reply
    // was stored as 0 and fails here.
    ASSERT_TRUE(upload.status == 202 || upload.status == 503) << upload.status;
    if (upload.status != 202) continue;
    ++accepted;
    auto row = get("/entries/" + upload.id);
    ASSERT_TRUE(row);
    if (row->status == 200) {
      auto audio = studio.client().Get("/entries/" + upload.id + "/audio",
                                       StudioProcess::token_header());
      ASSERT_TRUE(audio);
      EXPECT_EQ(audio->status, 200) << upload.id;
      continue;
    }
    EXPECT_EQ(row->status, 404);
    bool erased_later = false;
    // For an upload numbered 5, a reset answered at 7 may have erased it, whereas one answered at
    // 4 was over before the upload was sent and cannot explain the loss.
    for (const Reset& reset : resets) erased_later |= reset.answered > upload.sent;
    EXPECT_TRUE(erased_later) << upload.id;
  }
  // Without one accepted upload the loop above would have proved nothing.
  EXPECT_GT(accepted, 0u);
  // This message would mean that a file appeared in a directory while a reset was removing it.
  EXPECT_EQ(studio.out().find("Directory not empty"), std::string::npos) << studio.out();
}

}  // namespace
}  // namespace voruduv_studio::testing
