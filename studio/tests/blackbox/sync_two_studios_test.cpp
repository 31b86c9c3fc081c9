#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blackbox/studio_process.h"
#include "db/pool.h"
#include "support/test_db.h"
#include "utils/random.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

// A studio binary with a fixed studio id, and a pool on its live database.
struct SyncedStudio {
  explicit SyncedStudio(std::string studio_id) : id(std::move(studio_id)) {
    process.extra_sections = "\n[pairing]\nstudio_id = \"" + id + "\"\n";
  }
  db::DbPool& pool() {
    if (!pool_) {
      auto opened = db::DbPool::create((process.data_root() / "voruduv.db").string());
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      pool_.emplace(std::move(*opened));
    }
    return *pool_;
  }
  template <typename... Args>
  void exec(const std::string& sql, const Args&... args) {
    auto lease = pool().checkout();
    ASSERT_TRUE(lease.has_value());
    exec_sql(lease->connection(), sql, args...);
  }
  std::string scalar(const std::string& sql, const std::string& arg) {
    auto lease = pool().checkout();
    EXPECT_TRUE(lease.has_value());
    return lease ? scalar_text(lease->connection(), sql, arg) : "";
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(process.port()); }

  std::string id;
  StudioProcess process;

 private:
  std::optional<db::DbPool> pool_;
};

// A row as a granted come-aboard leaves it: the peer may call here with `inbound`, and this
// studio calls the peer's base URL with `outbound`.
void seat(SyncedStudio& here, const SyncedStudio& peer, const std::string& inbound,
          const std::string& outbound) {
  here.exec(
      "INSERT OR REPLACE INTO peers (device_id, node_kind, status, upload_token, outbound_token, "
      "peer_base_url, paired_at) VALUES (?, 'studio', 'active', ?, ?, ?, "
      "'2026-05-01T00:00:00+00:00')",
      peer.id, inbound, outbound, peer.base_url());
}

TEST(SlowTwoStudios, AnUploadedEntryArrivesOnTheOtherStudioWithinTwoIntervals) {
  SyncedStudio a(utils::new_uuid_v4());
  SyncedStudio b(utils::new_uuid_v4());
  ASSERT_TRUE(a.process.start()) << a.process.diagnostics();
  ASSERT_TRUE(b.process.start()) << b.process.diagnostics();
  const std::string a_to_b = utils::random_hex(32);
  const std::string b_to_a = utils::random_hex(32);
  seat(a, b, b_to_a, a_to_b);
  seat(b, a, a_to_b, b_to_a);

  const std::string id = utils::new_uuid_v4();
  const std::string wav = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " +
                          std::string(32, '\0');
  httplib::MultipartFormDataItems form = {{"audio", wav, "memo.wav", "audio/wav"},
                                          {"device_id", "phone-1", "", ""},
                                          {"client_uuid", id, "", ""},
                                          {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
                                          {"duration_s", "1.5", "", ""},
                                          {"mode", "thoughts", "", ""}};
  auto uploaded = a.process.client().Post("/upload", StudioProcess::token_header(), form);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 202) << uploaded->body;
  // The owner's star is the entry's first ledger event, which is what travels.
  auto starred = a.process.client().Patch("/entries/" + id + "/star",
                                          StudioProcess::token_header(), R"({"value":true})",
                                          "application/json");
  ASSERT_TRUE(starred);
  ASSERT_EQ(starred->status, 200) << starred->body;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(130);
  std::string status;
  std::string star;
  // The row lands before its ledger is replayed onto it, so the star is waited for too.
  while (std::chrono::steady_clock::now() < deadline) {
    status = b.scalar("SELECT upload_status FROM entries WHERE id = ?", id);
    star = b.scalar("SELECT is_starred FROM entries WHERE id = ?", id);
    if (!status.empty() && star == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(status, "remote") << "A:\n" << a.process.diagnostics() << "\nB:\n"
                              << b.process.diagnostics();
  EXPECT_EQ(star, "1");
  EXPECT_TRUE(a.process.wait_for_log("reconcile_sync: initiator loop starting (interval=60s)", 1));
}

}  // namespace
}  // namespace voruduv_studio::testing
