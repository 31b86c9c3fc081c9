// A studio upgraded over a database that an earlier build wrote.
#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "support/test_db.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

// iOS sends its device id in upper case, and the earlier build stored it so.
constexpr const char* kSentId = "5E0A7C1D-2B3F-4A6E-9D8C-7B6A5F4E3D2C";
// The same id in lower case, the form every stored row must have after the upgrade.
constexpr const char* kStoredId = "5e0a7c1d-2b3f-4a6e-9d8c-7b6a5f4e3d2c";
const std::string kPhoneToken(64, 'c');

// The database as the build before canonical ids left it: twenty migrations, the phone's row
// under the id as the phone sent it.
void write_older_database(const std::filesystem::path& path) {
  // Failed assertions here return from this function only; the calling test goes on to start the
  // studio.
  auto db = db::Connection::open(path.string());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->execute_script("PRAGMA journal_mode = WAL;").has_value());
  // Stops after the first twenty migrations, so the later ones are still pending when the studio
  // opens the file.
  auto ran = db::run_pending(**db, db::embedded_migrations().first(20));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  // The pending token differs from the upload token, so a match on the wrong column cannot pass
  // for the right one.
  exec_sql(**db,
           "INSERT INTO peers (device_id, device_label, upload_token, status, paired_at, "
           "approved_at, pending_token, requested_at) VALUES (?, 'iPhone', ?, 'active', "
           "'2026-06-01T00:00:00+00:00', '2026-06-01T00:00:00+00:00', ?, "
           "'2026-06-01T00:00:00+00:00')",
           std::string(kSentId), kPhoneToken, std::string(64, 'p'));
}

TEST(StudioUpgrade, APhonePairedUnderAnUpperCaseIdStaysPaired) {
  StudioProcess studio;
  // Must come before start(), so that the studio finds the older database and upgrades it.
  write_older_database(studio.data_root() / "voruduv.db");
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  const httplib::Headers phone = {{"X-Device-Id", kSentId}, {"X-Upload-Token", kPhoneToken}};

  // The form carries the id in upper case, as the phone still sends it after the upgrade.
  httplib::MultipartFormDataItems form = {
      {"audio", std::string(64, '\0'), "memo.wav", "audio/wav"},
      {"device_id", kSentId, "", ""},
      {"client_uuid", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "", ""},
      {"stardate", "2026-12-17T09:00:00Z", "", ""},
      {"duration_s", "1.5", "", ""},
      {"mode", "thoughts", "", ""}};
  // Only the token travels in the headers here; the device id is a form field.
  auto uploaded = client.Post("/upload", {{"X-Upload-Token", kPhoneToken}}, form);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 202) << uploaded->body;

  // Here the upper-case id arrives in a header and must still find the row that is now in lower
  // case.
  auto live = client.Get("/liveness", phone);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->status, 200) << live->body;
  EXPECT_EQ(utils::json::parse(live->body).value_or(Json())["pairing"], "paired");

  // Pairing again under the upper-case id must meet the existing row and answer 409, not register
  // a second phone.
  auto repeat = client.Post("/pair",
                            R"({"schema_version":1,"device_id":")" + std::string(kSentId) +
                                R"(","device_label":"iPhone"})",
                            "application/json");
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->status, 409) << repeat->body;

  auto roster = client.Get("/pair/roster", StudioProcess::token_header());
  ASSERT_TRUE(roster);
  Json items = utils::json::parse(roster->body).value_or(Json())["items"];
  // One item means that neither the upload nor the repeated pairing added a peer.
  ASSERT_EQ(items.size(), 1u) << roster->body;
  EXPECT_EQ(items[0]["device_id"], kStoredId);

  // Reads the file directly while the studio is still running, to check the stored rows and not
  // just what the routes report.
  auto pool = db::open((studio.data_root() / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(scalar_text(lease->connection(), "SELECT count(*) FROM peers"), "1");
  // The entry made by the upload has to carry the lower-case id too, or it would not match its
  // peer's row.
  EXPECT_EQ(scalar_text(lease->connection(), "SELECT device_id FROM entries"), kStoredId);
}

}  // namespace
}  // namespace voruduv_studio::testing
