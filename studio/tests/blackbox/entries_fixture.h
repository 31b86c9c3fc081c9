#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "blackbox/studio_process.h"
#include "db/models.h"
#include "db/pool.h"
#include "fsroot.h"
#include "store/ledger.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {

// A running studio with its database open beside it, for seeding entries through the store and
// reading what the entries routes wrote. Fixtures that need other settings fill `studio` in
// `configure` before it starts.
class EntriesApiTest : public ::testing::Test {
 protected:
  virtual void configure(StudioProcess&) {}

  void SetUp() override {
    configure(studio);
    ASSERT_TRUE(studio.start()) << studio.diagnostics();
    auto opened = db::DbPool::create((studio.data_root() / "voruduv.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    pool.emplace(std::move(*opened));
    auto lease = pool->checkout();
    ASSERT_TRUE(lease.has_value());
    lease_.emplace(std::move(*lease));
  }

  db::Connection& db() { return **lease_; }

  // A transcribed entry: T0 and T1 present, T2 and T3 as given.
  static db::models::NewEntry entry(const std::string& stardate, bool t2 = false, bool t3 = false,
                                    std::optional<std::string> id = std::nullopt) {
    db::models::NewEntry e;
    e.id = id ? *id : utils::new_uuid_v4();
    e.stardate = stardate;
    e.mode = "thoughts";
    e.client_uuid = utils::new_uuid_v4();
    e.audio_path = "audio.wav";
    e.tiers_json = std::string(R"({"t0_audio":{"present":true},"t1_transcript":{"present":true},)") +
                   R"("t2_punctuated":{"present":)" + (t2 ? "true" : "false") +
                   R"(},"t3_structured":{"present":)" + (t3 ? "true" : "false") +
                   R"(},"t4_tagged":{"present":false}})";
    e.upload_status = "uploaded";
    e.created_at = e.updated_at = stardate;
    return e;
  }

  std::string seed(const db::models::NewEntry& e) {
    auto inserted = db::models::insert_entry(db(), e);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
    return e.id;
  }

  template <typename... Args>
  void exec(const std::string& sql, const Args&... args) {
    exec_sql(db(), sql, args...);
  }
  template <typename... Args>
  std::string scalar(const std::string& sql, const Args&... args) {
    return scalar_text(db(), sql, args...);
  }

  // Leaves the database unusable for every connection of the studio: the stored schema no longer
  // parses, and the bumped schema version makes each connection read it again.
  void wreck_schema() {
    const std::string version = scalar("PRAGMA schema_version");
    exec("PRAGMA writable_schema = ON");
    exec("UPDATE sqlite_master SET sql = 'CREATE TABLE jobs (' WHERE name = 'jobs'");
    exec("PRAGMA schema_version = " + std::to_string(std::stoll(version) + 1));
  }

  std::filesystem::path dir_of(const db::models::NewEntry& e) {
    auto key = fsroot::EntryKey::parse(e.id, e.stardate);
    EXPECT_TRUE(key.has_value());
    return fsroot::entry_dir(*key, studio.data_root());
  }

  // Writes a file into the entry's directory, creating it.
  void write_entry_file(const db::models::NewEntry& e, const std::string& name,
                        const std::string& text) {
    std::filesystem::path dir = dir_of(e);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(utils::files::write_atomically(dir / name, text).has_value());
  }

  httplib::Result get(const std::string& path, const std::string& accept = "application/json") {
    httplib::Headers headers = StudioProcess::token_header();
    if (!accept.empty()) headers.emplace("Accept", accept);
    return studio.client().Get(path, headers);
  }

  httplib::Result patch(const std::string& path, const std::string& body) {
    return studio.client().Patch(path, StudioProcess::token_header(), body, "application/json");
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return studio.client().Post(path, StudioProcess::token_header(), body, "application/json");
  }
  httplib::Result del(const std::string& path) {
    return studio.client().Delete(path, StudioProcess::token_header());
  }

  // An entry made through the upload route: its audio staged, its transcription queued (and,
  // with no speech model in these studios, failing). Carries the id and stardate for `dir_of`.
  db::models::NewEntry upload(const std::string& stardate) {
    db::models::NewEntry e;
    e.id = utils::new_uuid_v4();
    e.stardate = stardate;
    const std::string wav = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " +
                            std::string(32, '\0');
    httplib::MultipartFormDataItems form = {{"audio", wav, "memo.wav", "audio/wav"},
                                            {"device_id", "phone-1", "", ""},
                                            {"client_uuid", e.id, "", ""},
                                            {"stardate", stardate, "", ""},
                                            {"duration_s", "1.5", "", ""},
                                            {"mode", "thoughts", "", ""}};
    auto reply = studio.client().Post("/upload", StudioProcess::token_header(), form);
    EXPECT_TRUE(reply) << "no reply to upload";
    if (reply) {
      EXPECT_EQ(reply->status, 202) << reply->body;
    }
    return e;
  }

  // Makes every query of the studio on `entries` fail, as a broken database would.
  void without_entries_table() { exec("ALTER TABLE entries RENAME TO entries_gone"); }

  // The reply has that status and the JSON error body {"error": message}.
  static void expect_error(const httplib::Result& reply, int status, const std::string& message) {
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, status) << reply->body;
    EXPECT_EQ(reply->body, utils::json::dump(utils::json::Json::object({{"error", message}})));
  }

  // The reply's JSON body; a test fails on a missing reply or a body that is not JSON.
  static utils::json::Json body_of(const httplib::Result& reply) {
    EXPECT_TRUE(reply) << "no reply";
    if (!reply) return {};
    auto parsed = utils::json::parse(reply->body);
    EXPECT_TRUE(parsed.has_value()) << reply->body;
    return parsed ? *parsed : utils::json::Json();
  }

  // The worker's first turn fails any job it finds in processing (none runs then, so one there is
  // stranded); a test that writes such a row waits for that turn, which follows the loop's start.
  void await_first_worker_turn() {
    ASSERT_TRUE(studio.wait_for_log("worker: per-job loop starting")) << studio.diagnostics();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  StudioProcess studio;
  std::optional<db::DbPool> pool;

  // The entry's ledger events in file order; none when it has no ledger yet.
  std::vector<store::ledger::LedgerEvent> ledger_of(const db::models::NewEntry& e) {
    auto events = store::ledger::read(dir_of(e));
    EXPECT_TRUE(events.has_value()) << events.error().message();
    return events ? *events : std::vector<store::ledger::LedgerEvent>{};
  }

 private:
  std::optional<db::Lease> lease_;
};

}  // namespace voruduv_studio::testing
