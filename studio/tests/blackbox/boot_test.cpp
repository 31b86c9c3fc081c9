/*
 * Runs the studio as a separate process and checks from outside what it writes to its data
 * directory, logs, answers over HTTP and returns on exit. The tests share no state: each builds
 * its own StudioProcess, sets files, environment or config on it first, and only then starts it,
 * since those are read at boot. Tests that expect a running server use start(); tests of a refused
 * boot use launch() and wait_exit(). Results are compared with exact text, so a reworded log line
 * or error body fails here.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "blackbox/studio_process.h"
#include "db/pool.h"
#include "fakes/fake_wg.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

// A file that cannot be read gives "", so the failure shows up in the caller's own size or parse
// check rather than here.
std::string read_text(const std::filesystem::path& path) {
  return utils::files::read_file(path).value_or("");
}

TEST(StudioBoot, FreshBootWritesIdentityManifestAndAWalDatabase) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();

  // The file holds the bare id: 36 characters is a hyphenated UUID, and even a trailing newline
  // would make it 37 and fail.
  std::string id = read_text(studio.data_root() / "studio_id.txt");
  ASSERT_EQ(id.size(), 36u);
  auto uuid = utils::Uuid::parse(id);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_TRUE(uuid->is_v4());

  std::string manifest_text = read_text(studio.data_root() / "runtime.json");
  EXPECT_FALSE(manifest_text.ends_with("\n"));
  auto manifest = utils::json::parse(manifest_text);
  ASSERT_TRUE(manifest.has_value());
  std::vector<std::string> keys;
  for (const auto& item : manifest->items())
    keys.push_back(item.key());
  // Comparing vectors makes the order count as well as the set of names. The expected list is not
  // alphabetical, so the manifest has to be written, and parsed back, in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "pid", "port", "data_root", "db_path",
                                            "config_path", "frontend_embed_hash",
                                            "frontend_embed_files", "version"}));
  EXPECT_EQ((*manifest)["runtime"], "bare");
  EXPECT_EQ((*manifest)["port"], studio.port());
  EXPECT_EQ((*manifest)["db_path"], (studio.data_root() / "voruduv.db").string());
  EXPECT_EQ((*manifest)["config_path"], studio.config_path().string());
  // Checked on the raw text because parsing drops white space: a newline and two spaces before the
  // key show that the file on disk is indented.
  EXPECT_NE(manifest_text.find("\n  \"pid\": "), std::string::npos);
  // Kept for the restart at the end of the test, where a different pid proves that the manifest
  // was written again.
  auto first_pid = (*manifest)["pid"].get<int64_t>();

  // SQLite records WAL mode in the database file itself, so a connection opened from the test
  // process can ask about it. Note that `lease` holds the pool here; `connection` is what is
  // checked out of it.
  auto lease = db::DbPool::create((studio.data_root() / "voruduv.db").string());
  ASSERT_TRUE(lease.has_value());
  auto connection = lease->checkout();
  ASSERT_TRUE(connection.has_value());
  auto mode = (*connection)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  // A failed step counts as "no row", so an SQL error stops the test here instead of reaching
  // text(0).
  ASSERT_TRUE(mode->step().value_or(false));
  EXPECT_EQ(mode->text(0), "wal");

  EXPECT_TRUE(studio.wait_for_log("studio identity resolved studio_id=" + id));
  EXPECT_TRUE(
      studio.wait_for_log("LAN-only mode (wireguard_interface = \"\") \u2014 skipping wg show"));
  EXPECT_TRUE(studio.wait_for_log("mDNS disabled by config"));
  EXPECT_TRUE(studio.wait_for_log("reconcile sync loop started"));
  EXPECT_EQ(studio.stop(), 0) << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log("voruduv-studio (LAN-only) shut down"));

  // Second boot on the same data directory. The identity must survive it, while runtime.json
  // describes the current process and so must carry a new pid.
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_EQ(read_text(studio.data_root() / "studio_id.txt"), id);
  auto second = utils::json::parse(read_text(studio.data_root() / "runtime.json"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)["pid"].get<int64_t>(), first_pid);
}

TEST(StudioBoot, AnswersJsonErrorsAndAppliesBodyLimitsAfterTheToken) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();

  auto missing = client.Get("/no-such");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(missing->body, R"({"error":"not found"})");

  // The token and route are right and only the content type is wrong; the studio answers as if the
  // route did not exist, with 404.
  auto wrong_type =
      client.Patch("/settings/config", StudioProcess::token_header(), "{}", "text/plain");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 404);

  // 1 << 20 is 1,048,576, so the body is 1,048,586 bytes, just over 1 MiB. The same body is sent
  // twice: without a token it gets 401 and with one 413, which shows that the token is checked
  // before the size. Blanks are not valid JSON either, so the 413 also shows that the size is
  // judged before the content.
  std::string big((1 << 20) + 10, ' ');
  auto without = client.Patch("/settings/config", big, "application/json");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  auto with =
      client.Patch("/settings/config", StudioProcess::token_header(), big, "application/json");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 413);
  EXPECT_EQ(with->body, R"({"error":"request body too large"})");
}

TEST(StudioBoot, LocksOutAnAddressesWrongTokensAfterFiveFailures) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  httplib::Headers wrong{{"X-Upload-Token", "wrong"}};
  // Four wrong tokens get a plain 401. The fifth failure is itself answered with 429, so the lock
  // starts with that request and not with the one after it.
  for (int i = 0; i < 4; ++i) {
    auto reply = client.Get("/models/status", wrong);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401) << i;
  }
  auto locked = client.Get("/models/status", wrong);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "60");
  EXPECT_EQ(locked->body, R"({"error":"too many failed auth attempts; back off"})");
  // The lock holds back wrong tokens only.
  auto right = client.Get("/models/status", StudioProcess::token_header());
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  // Sent without a token while the address is locked out: this route asks for none, so the lock
  // does not touch it.
  auto open = client.Get("/__runtime");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
}

TEST(StudioBoot, ModelStatusAndRuntimeRoutes) {
  StudioProcess studio;
  std::filesystem::create_directories(studio.data_root() / "models");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the studio starts. An empty file is enough to be listed as "ready"; its name is reported as it
  // stands.
  std::ofstream(studio.data_root() / "models/ggml-test.bin") << "";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto status = client.Get("/models/status", StudioProcess::token_header());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(
      status->body,
      R"({"ready":true,"models":[{"class":"whisper","name":"ggml-test.bin","state":"ready"}]})");

  auto runtime = client.Get("/__runtime");
  ASSERT_TRUE(runtime);
  auto manifest = utils::json::parse(runtime->body);
  ASSERT_TRUE(manifest.has_value()) << runtime->body;
  EXPECT_EQ(runtime->body, utils::json::dump(*manifest));  // compact
  EXPECT_EQ((*manifest)["version"], "0.1.0");
  EXPECT_EQ((*manifest)["frontend_embed_hash"].get<std::string>().size(), 64u);
  auto on_disk = utils::json::parse(read_text(studio.data_root() / "runtime.json"));
  // Compared as parsed values, because the route answers compact JSON while the file is indented.
  EXPECT_EQ(*manifest, *on_disk);
}

TEST(StudioBoot, WithoutAuthRequestsNeedNoToken) {
  StudioProcess studio;
  // Values in top_level are raw config text: a boolean is written bare, while a string needs
  // quotes of its own, as in "\"lo\"" further down.
  studio.top_level["require_auth"] = "false";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto reply = client.Get("/models/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // No model file was put in the data directory here, so the state is "pending" and not "ready".
  EXPECT_NE(reply->body.find(R"("state":"pending")"), std::string::npos) << reply->body;
}

TEST(StudioBoot, RefusesAReadableTokenFile) {
  StudioProcess studio;
  // 0644 adds read permission for group and others to the token file, which is enough to refuse
  // the boot. The message must name the path twice, the second time inside the command that
  // repairs it.
  chmod(studio.token_path().c_str(), 0644);
  studio.launch();
  EXPECT_EQ(studio.wait_exit(), 1);
  EXPECT_NE(
      studio.err().find("upload_token_file " + studio.token_path().string() +
                        " has permissions 644 \u2014 must be 0600 or tighter. Run: chmod 600 " +
                        studio.token_path().string()),
      std::string::npos)
      << studio.diagnostics();
}

TEST(StudioBoot, SecondStudioOnTheSamePortFails) {
  StudioProcess first;
  ASSERT_TRUE(first.start()) << first.diagnostics();
  StudioProcess second;
  // The port has to be set before launch(). The first studio already listens on it, so the second
  // must exit with 1 and name the launch error.
  second.set_port(first.port());
  second.launch();
  EXPECT_EQ(second.wait_exit(), 1) << second.diagnostics();
  EXPECT_NE(second.err().find(" launch error: "), std::string::npos) << second.diagnostics();
  EXPECT_NE(second.err().find("beast launch error: "), std::string::npos);
  // The failed launch must leave the first studio serving.
  auto still = first.client().Get("/__runtime");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

TEST(StudioBoot, LanOnlyModeNeverRunsWg) {
  FakeWg fake;
  StudioProcess studio;
  // The fake's directory is what the studio finds on its PATH, so a call to wg would be recorded
  // in runs(). The log line is awaited first, so that an empty list means the decision was made
  // and not that boot had yet to reach it.
  studio.env["PATH"] = fake.path_env();
  studio.env["FAKE_WG_DIR"] = fake.dir().string();
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_TRUE(
      studio.wait_for_log("LAN-only mode (wireguard_interface = \"\") \u2014 skipping wg show"));
  EXPECT_TRUE(fake.runs().empty());
}

TEST(StudioBoot, WireGuardServerListensOnItsOwnAddressWithoutThePairingHandshake) {
  FakeWg fake;
  fake.answer("public-key", "STUDIOKEY=\n");
  // In wg's dump format the first field is the private key and the second the public key, here the
  // same one that "public-key" answers. PRIV is a marker that must not turn up in the studio's
  // output.
  fake.answer("dump", "PRIV\tSTUDIOKEY=\t51820\toff\n");
  StudioProcess studio;
  studio.env["PATH"] = fake.path_env();
  studio.env["FAKE_WG_DIR"] = fake.dir().string();
  studio.top_level["wireguard_interface"] = "\"lo\"";  // lo's first address: 127.0.0.1
  studio.top_level["lan_interface"] = "\"127.0.0.2\"";
  ASSERT_TRUE(studio.start("127.0.0.2")) << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log("WG interface confirmed wg_interface=lo"));
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"show", "lo", "public-key"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"show", "lo", "dump"}));
  EXPECT_EQ(studio.out().find("PRIV"), std::string::npos);

  auto wg = studio.client("127.0.0.1");
  auto lan = studio.client("127.0.0.2");
  // Status alone would not tell the two sides apart, since a pending route may also answer 404 for
  // an unknown token. The generic "not found" body is the sign that the route is not there at all.
  for (auto* path : {"/pair/pending/abc", "/come-aboard/pending/abc"}) {
    SCOPED_TRACE(path);
    auto on_wg = wg.Get(path);
    ASSERT_TRUE(on_wg);
    EXPECT_EQ(on_wg->status, 404);
    EXPECT_EQ(on_wg->body, R"({"error":"not found"})");
    auto on_lan = lan.Get(path);
    ASSERT_TRUE(on_lan);
    EXPECT_NE(on_lan->body, R"({"error":"not found"})");
  }
  auto shared = wg.Get("/__runtime");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->status, 200);
  EXPECT_EQ(studio.stop(), 0) << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log("voruduv-studio shut down wg_result="));
}

TEST(StudioBoot, StartupSweepRepairsTheQueue) {
  StudioProcess studio;
  {
    // The rows are written before the studio has ever run, and the inserts work straight away, so
    // db::open must also set up the tables. The enclosing block gives the connection back and
    // closes the pool before the boot.
    auto pool = db::open((studio.data_root() / "voruduv.db").string());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.has_value());
    db::Connection& db = lease->connection();
    for (const char* id : {"e-orphan", "e-stalled", "e-retry"}) {
      auto inserted =
          db::models::insert_entry(db, TestDb::new_entry(id, "2026-05-01T10:00:00+00:00"));
      ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
    }
    // One row for each path through the sweep: interrupted in processing, failed with its retries
    // used up, and failed with retries left. In a new table they get ids 1, 2 and 3 in this order,
    // and the log lines below rely on that.
    auto jobs = {
        std::tuple{"e-orphan", "processing", 0, ""},
        std::tuple{"e-stalled", "failed", 10, "model crashed"},
        std::tuple{"e-retry", "failed", 1, "connection refused"},
    };
    for (const auto& [entry, status, retries, error] : jobs) {
      auto done = db.execute(
          "INSERT INTO jobs (entry_id, stage, status, retry_count, error, created_at, updated_at) "
          "VALUES (?, 'transcribe', ?, ?, ?, '2026-05-01T10:00:00+00:00', "
          "'2026-05-01T10:00:00+00:00')",
          entry, status, retries, error);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
  }
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log(
      "startup sweep: recovered processing orphan to queued job_id=1 entry_id=e-orphan "
      "stage=transcribe"));
  // The count covers e-retry alone; the orphan is recovered by a step with its own log line.
  EXPECT_TRUE(studio.wait_for_log("startup sweep: re-queued eligible failed jobs requeued=1"));
  EXPECT_TRUE(studio.wait_for_log(
      "startup sweep: job STALLED \u2014 promoting to dead job_id=2 entry_id=e-stalled "
      "stage=transcribe retry_count=10"));

  auto pool = db::DbPool::create((studio.data_root() / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  auto stmt = (*lease)->prepare("SELECT entry_id, status FROM jobs ORDER BY id");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::pair<std::string, std::string>> rows;
  while (stmt->step().value_or(false))
    rows.emplace_back(stmt->text(0), stmt->text(1));
  // The studio is still running and may be working on jobs 1 and 3, so only the dead row has a
  // status that can be compared here.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"e-stalled", "dead"}));
  // The worker only claims queued jobs, so claiming the other two shows the sweep queued them.
  EXPECT_TRUE(studio.wait_for_log("worker: processing job job_id=1 entry_id=e-orphan"));
  EXPECT_TRUE(studio.wait_for_log("worker: processing job job_id=3 entry_id=e-retry"));

  auto activity = (*lease)->prepare("SELECT kind, uuid, detail FROM activity_log ORDER BY id");
  ASSERT_TRUE(activity.has_value());
  std::vector<std::string> events;
  while (activity->step().value_or(false)) {
    events.push_back(activity->text(0) + " " + activity->text(1) + " " + activity->text(2));
  }
  // Only the retired job leaves an activity. The detail joins the stage and the retry count,
  // "transcribe|10".
  EXPECT_EQ(events, (std::vector<std::string>{"job-stalled e-stalled transcribe|10"}));
}

}  // namespace
}  // namespace voruduv_studio::testing
