/*
 * Runs two studio processes side by side and checks that their databases converge through
 * background sync. Each studio gets a fixed id, and seat writes the peers rows that make the two
 * call each other, in place of a real pairing. The tests then change one side, by HTTP or directly
 * in its database, and poll the other side's database until a deadline. The cases are a single
 * uploaded entry, a fleet reset under a skewed clock, and a large first sync interrupted by a
 * stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "blackbox/studio_process.h"
#include "db/models.h"
#include "db/pool.h"
#include "support/entry_holding.h"
#include "support/test_db.h"
#include "support/transcribed_entries.h"
#include "utils/json.h"
#include "utils/random.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

// A studio binary with a fixed studio id, and a pool on its live database.
struct SyncedStudio {
  // The id goes into the config, so the other studio's peers row can name this one without asking
  // it.
  explicit SyncedStudio(std::string studio_id) : id(std::move(studio_id)) {
    process.extra_sections = "\n[pairing]\nstudio_id = \"" + id + "\"\n";
  }
  // Opened on first use, so a test can start the studio before anything here touches its database.
  db::DbPool& pool() {
    if (!pool_) {
      auto opened = db::DbPool::create((process.data_root() / "voruduv.db").string());
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      pool_.emplace(std::move(*opened));
    }
    return *pool_;
  }
  // ASSERT is possible here because the function returns void; scalar has to use EXPECT and return
  // a fallback.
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
  // Declared after process and therefore destroyed first: the pool closes before the studio is
  // stopped and its data root goes away.
  std::optional<db::DbPool> pool_;
};

// A row as a granted come-aboard leaves it: the peer may call here with `inbound`, and this
// studio calls the peer's base URL with `outbound`.
void seat(SyncedStudio& here, const SyncedStudio& peer, const std::string& inbound,
          const std::string& outbound) {
  // REPLACE lets a row for the same peer be seated again without a conflict.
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
  // The tokens cross over: a_to_b is what a sends, so it is outbound in a's row and inbound in
  // b's. Swapping the two in one call would leave both directions with tokens that do not match.
  seat(a, b, b_to_a, a_to_b);
  seat(b, a, a_to_b, b_to_a);

  const std::string id = utils::new_uuid_v4();
  // Only the markers of a WAV file, 48 bytes in all. The zero bytes come from counted strings
  // because a plain literal would end at the first of them.
  const std::string wav = std::string("RIFF") + std::string(4, '\0') + "WAVEfmt " +
                          std::string(32, '\0');
  // The test relies on client_uuid becoming the entry's id: the star route and the queries on b
  // use the same value.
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

  // Two intervals of 60 seconds and 10 seconds of slack.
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
  // The entry was uploaded to a, so on b it must be marked as one that came from elsewhere.
  ASSERT_EQ(status, "remote") << "A:\n" << a.process.diagnostics() << "\nB:\n"
                              << b.process.diagnostics();
  EXPECT_EQ(star, "1");
  // The loop started long ago, so one second is enough. The line also confirms the 60 second
  // interval on which the deadline above is built.
  EXPECT_TRUE(a.process.wait_for_log("reconcile_sync: initiator loop starting (interval=60s)", 1));
}

// The path is specific to one architecture and layout; where the file is absent, the clock test is
// skipped.
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A row as an upload leaves it, captured at `stardate` on the studio's own clock.
std::string seed_memo(SyncedStudio& studio, const std::string& stardate) {
  // Inserted directly so that the test can choose the capture time, which also serves as
  // created_at and updated_at.
  db::models::NewEntry e;
  e.id = utils::new_uuid_v4();
  e.stardate = stardate;
  e.mode = "thoughts";
  e.client_uuid = utils::new_uuid_v4();
  e.audio_path = "audio.wav";
  e.tiers_json = R"({"t0_audio":{"present":true}})";
  e.upload_status = "uploaded";
  e.created_at = e.updated_at = stardate;
  auto lease = studio.pool().checkout();
  EXPECT_TRUE(lease.has_value());
  if (lease) {
    auto inserted = db::models::insert_entry(lease->connection(), e);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
  }
  return e.id;
}

// The resetting studio's clock runs two hours off either way; the other studio measures that at
// the exchange, so its reset clears what was captured before it in real time, and nothing after.
TEST(SlowTwoStudios, AFleetResetCutsByRealTimeWhateverTheResettingClock) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
  for (const char* skew : {"+2h", "-2h"}) {
    SCOPED_TRACE(skew);
    SyncedStudio resetting(utils::new_uuid_v4());
    SyncedStudio other(utils::new_uuid_v4());
    // The wall clock is shifted but the monotonic one is left alone, so timers that use it run at
    // normal speed. The one second interval keeps the wait for an exchange short.
    resetting.process.env = {{"LD_PRELOAD", kFakeTime},
                             {"FAKETIME", skew},
                             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                             {"VORUDUV_SYNC_INTERVAL_S", "1"}};
    other.process.env = {{"VORUDUV_SYNC_INTERVAL_S", "1"}};
    ASSERT_TRUE(resetting.process.start()) << resetting.process.diagnostics();
    ASSERT_TRUE(other.process.start()) << other.process.diagnostics();

    // The test process runs without the preload, so this is real time, moved by the given number
    // of seconds.
    const auto real_now = [](int seconds) {
      return utils::time::format_rfc3339(
          utils::time::shifted(utils::time::now(), std::chrono::seconds(seconds)));
    };
    // Captured 16 seconds before the reset in real time, so the reset has to clear it.
    const std::string before = seed_memo(other, real_now(-16));
    auto reset = resetting.process.client().Post("/reset/fleet", StudioProcess::token_header(),
                                                 "", "application/json");
    ASSERT_TRUE(reset);
    ASSERT_EQ(reset->status, 200) << reset->body;
    // The reset was stamped on the skewed clock.
    auto made_at = utils::time::parse_rfc3339(
        utils::json::parse(reset->body).value()["epoch"]["made_at"].get<std::string>());
    ASSERT_TRUE(made_at.has_value());
    // The offset may have either sign, hence the absolute value. Without this check the test could
    // pass with the preload not working, as both clocks would then agree.
    const auto off = utils::time::between(utils::time::now(), made_at->utc);
    EXPECT_GT(off < std::chrono::milliseconds(0) ? -off : off, std::chrono::hours(1));
    // Puts a clear gap between the reset and the next memo, so that their order does not hang on
    // fractions of a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Captured offline after the reset, before the two studios meet.
    const std::string after = seed_memo(other, real_now(0));

    const std::string a_to_b = utils::random_hex(32);
    const std::string b_to_a = utils::random_hex(32);
    // The studios learn of each other only now, so the reset and both memos are in place before
    // their first exchange.
    seat(resetting, other, b_to_a, a_to_b);
    seat(other, resetting, a_to_b, b_to_a);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string counter;
    // A counter of 1 on the other studio shows that the reset has arrived there; the entries are
    // checked after that.
    while (std::chrono::steady_clock::now() < deadline) {
      counter = other.scalar("SELECT counter FROM fleet_meta WHERE id = ?", "1");
      if (counter == "1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(counter, "1") << other.process.diagnostics();
    // Cutting by the stamped time would fail either way: at +2h the stamp lies after both memos
    // and would clear the later one too, at -2h it lies before both and would keep the earlier
    // one.
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM entries WHERE id = ?", before), "0");
    EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM entries WHERE id = ?", after), "1");
  }
}

// A SIGTERM while the receiving studio is deep in a first sync of a large catalogue ends it
// promptly and cleanly; started again, it finishes the sync with nothing lost or held twice.
TEST(SlowTwoStudios, AStopDuringALargeFirstSyncEndsPromptlyAndTheNextStartFinishes) {
  constexpr int kMemos = 5000;
  SyncedStudio a(utils::new_uuid_v4());
  SyncedStudio b(utils::new_uuid_v4());
  a.process.env = {{"VORUDUV_SYNC_INTERVAL_S", "1"}};
  b.process.env = a.process.env;
  ASSERT_TRUE(a.process.start()) << a.process.diagnostics();
  ASSERT_TRUE(b.process.start()) << b.process.diagnostics();
  {
    auto lease = a.pool().checkout();
    ASSERT_TRUE(lease.has_value());
    // All memos go in under one commit, so the studio sees either none of them or the whole
    // catalogue.
    auto scope = db::WriteScope::begin(lease->connection());
    ASSERT_TRUE(scope.has_value());
    for (int n = 0; n < kMemos; ++n) {
      // The last argument has a length of 2000 to 2299 and a fill byte that repeats every 256
      // memos. The pair would first repeat after 19200, so all 5000 differ and content stored
      // under the wrong entry shows in the final comparison.
      auto seeded = seed_transcribed_entry(lease->connection(), a.process.data_root(), a.id,
                                           utils::new_uuid_v4(), catalogue_stardate(n),
                                           std::string(2000 + n % 300, static_cast<char>(n)));
      ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
    }
    ASSERT_TRUE(scope->commit().has_value());
  }
  const std::string a_to_b = utils::random_hex(32);
  const std::string b_to_a = utils::random_hex(32);
  // Seated after the seeding, so the first sync meets the full catalogue.
  seat(a, b, b_to_a, a_to_b);
  seat(b, a, a_to_b, b_to_a);

  // scalar binds exactly one argument, so the query carries a condition that uses it.
  auto count_on_b = [&] {
    return std::stoi(b.scalar("SELECT COUNT(*) FROM entries WHERE id != ?", ""));
  };
  // Under way: the first rounds have landed, most of the catalogue has not.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms to catch the sync early, while most of the 5000 memos are still to come.
  while (count_on_b() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(count_on_b(), 1000) << b.process.diagnostics();
  const auto stopping = std::chrono::steady_clock::now();
  const auto status = b.process.stop();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping);
  // The count still works with the studio stopped, because the pool reads the database file
  // directly.
  std::printf("[ stop ] SIGTERM to exit %.2f s with %d of %d memos held\n", took.count(),
              count_on_b(), kMemos);
  // stop falls back to SIGKILL, which would give 137, so 0 means that the studio ended on SIGTERM
  // by itself.
  EXPECT_EQ(status, std::optional<int>(0)) << b.process.diagnostics();
  // Stricter than the 10 seconds that stop allows before it kills.
  EXPECT_LT(took.count(), 5.0) << b.process.diagnostics();

  // The same object starts again with the same port, id and data root, so the sync resumes on what
  // the first run stored.
  ASSERT_TRUE(b.process.start()) << b.process.diagnostics();
  // Counts entries whose audio and transcript are both marked present; a row that arrived without
  // its files is not complete.
  const std::string complete =
      "SELECT COUNT(*) FROM entries WHERE json_extract(tiers_json, '$.t0_audio.present') = 1 AND "
      "json_extract(tiers_json, '$.t1_transcript.present') = 1 AND id != ?";
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (b.scalar(complete, "") != std::to_string(kMemos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(b.scalar(complete, ""), std::to_string(kMemos)) << b.process.diagnostics();
  // With 5000 complete entries, an equal total rules out extra rows that are incomplete.
  EXPECT_EQ(count_on_b(), kMemos);
  const auto on_a = holding(a.process.data_root());
  const auto on_b = holding(b.process.data_root());
  // Checks the source first, since the loop below compares just the entries it finds there.
  ASSERT_EQ(on_a.size(), static_cast<size_t>(kMemos));
  size_t differ = 0;
  for (const auto& [entry, files] : on_a) {
    auto found = on_b.find(entry);
    if (found == on_b.end() || found->second != files) {
      // Names the first three differing entries and goes on counting the rest, so a broad failure
      // does not flood the output.
      if (++differ <= 3) ADD_FAILURE() << "entry " << entry << " differs on the restarted studio";
    }
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace voruduv_studio::testing
