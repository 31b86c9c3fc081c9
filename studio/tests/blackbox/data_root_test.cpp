#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "blackbox/studio_process.h"
#include "db/connection.h"
#include "fakes/fake_model_hub.h"
#include "models/model_acquire.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The test's own files (config, token, the studio's captured output) are not the studio's.
bool written_by_the_test(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "studio.toml" || name == "upload_token" || name.starts_with("stdout-") ||
         name.starts_with("stderr-");
}

// Everything under the root (the root too) that others may read, with its mode.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> open;
  auto check = [&](const fs::path& path) {
    if ((mode_of(path) & 077) != 0 && !written_by_the_test(path)) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", mode_of(path));
      open.push_back(path.lexically_relative(root).string() + " " + octal);
    }
  };
  check(root);
  for (const auto& item : fs::recursive_directory_iterator(root)) check(item.path());
  return open;
}

// The umask of an ordinary login, for the test's lifetime; the studio inherits it.
class Umask022 {
 public:
  Umask022() : saved_(::umask(022)) {}
  ~Umask022() { ::umask(saved_); }

 private:
  mode_t saved_;
};

httplib::MultipartFormDataItems upload_form(const std::string& id, const std::string& wav) {
  return {{"audio", wav, "memo.wav", "audio/wav"},
          {"device_id", "phone-1", "", ""},
          {"client_uuid", id, "", ""},
          {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
          {"duration_s", "1.0", "", ""},
          {"mode", "thoughts", "", ""}};
}

// A data root an older install left open to others: at every start the root is closed and the
// database is the owner's again; what an upload and its transcription then write is the
// owner's alone, and the staging directory goes once the audio is promoted.
TEST(DataRoot, AnOlderInstallsOpenRootIsClosedAndNewFilesAreTheOwnersAlone) {
  Umask022 umask;
  StudioProcess studio;
  studio.stt_model = (fs::path(OSTRELLE_FIXTURES_DIR) / "whisper/models/tiny64-f16.bin").string();
  const fs::path root = studio.data_root();
  const fs::path db = root / "voruduv.db";
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  {
    // A database with nothing in it yet, as an older install could leave one.
    auto made = db::Connection::open(db.string());
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE((*made)->execute_script("CREATE TABLE kept (x); DROP TABLE kept;").has_value());
  }
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  // What an older install left inside, open to others; a link out of the root is not followed.
  const fs::path old_entry = root / "entries/2025/01/02/old";
  fs::create_directories(old_entry);
  for (const char* dir : {"entries", "entries/2025", "entries/2025/01", "entries/2025/01/02"}) {
    ASSERT_EQ(::chmod((root / dir).c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(old_entry.c_str(), 0775), 0);
  std::ofstream(old_entry / "t1.txt") << "old words";
  ASSERT_EQ(::chmod((old_entry / "t1.txt").c_str(), 0644), 0);
  std::ofstream(old_entry / "audio.m4a") << "old audio";
  ASSERT_EQ(::chmod((old_entry / "audio.m4a").c_str(), 0666), 0);
  const fs::path outside = studio.data_root().parent_path() / (root.filename().string() + "-outside");
  std::ofstream(outside) << "not the studio's";
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, old_entry / "link");

  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(old_entry), 0700u);
  EXPECT_EQ(mode_of(root / "entries/2025"), 0700u);
  EXPECT_EQ(mode_of(old_entry / "t1.txt"), 0600u);
  EXPECT_EQ(mode_of(old_entry / "audio.m4a"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  fs::remove(old_entry / "link");
  fs::remove(outside);
  ASSERT_EQ(studio.stop(), 0) << studio.diagnostics();
  ASSERT_EQ(::chmod(db.c_str(), 0640), 0);
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_EQ(mode_of(db), 0600u);

  const std::string id = utils::new_uuid_v4();
  auto wav = utils::files::read_file(fs::path(OSTRELLE_FIXTURES_DIR) / "whisper/audio/silence_1s.wav");
  ASSERT_TRUE(wav.has_value());
  auto uploaded = studio.client().Post("/upload", StudioProcess::token_header(),
                                       upload_form(id, *wav));
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 202) << uploaded->body;
  ASSERT_TRUE(studio.wait_for_log("worker: job done", 120)) << studio.diagnostics();
  ASSERT_EQ(studio.stop(), 0) << studio.diagnostics();

  EXPECT_FALSE(fs::exists(root / "staging" / id));
  const fs::path entry = root / "entries/2026/05/26" / id;
  for (const char* name : {"audio.wav", "t1.txt", "ledger.jsonl"}) {
    EXPECT_TRUE(fs::exists(entry / name)) << name;
  }
  EXPECT_EQ(open_to_others(root), std::vector<std::string>{});
}

// What the settings routes and a model download create is the owner's alone as well.
TEST(DataRoot, OverlaysProbeClipsAndDownloadedModelsAreTheOwnersAlone) {
  Umask022 umask;
  FakeModelHub hub(std::string(40000, 'm'));
  StudioProcess studio;
  studio.env[model_acquire::kWhisperUrlEnv] = hub.url("/m.bin");
  const fs::path root = studio.data_root();
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  auto overlay = client.Put("/settings/overlays/tagging", StudioProcess::token_header(),
                            R"({"content":"prefer short tags"})", "application/json");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->status, 200) << overlay->body;
  // The probe seeds its clips before it looks for a model; whether it then transcribes is not
  // this test's concern.
  ASSERT_TRUE(client.Post("/settings/probe/whisper", StudioProcess::token_header(),
                          R"({"clip":"tibb"})", "application/json"));
  auto acquired = client.Post("/models/acquire", StudioProcess::token_header());
  ASSERT_TRUE(acquired);
  EXPECT_EQ(acquired->status, 202);
  ASSERT_TRUE(studio.wait_for_log("model acquired")) << studio.diagnostics();
  ASSERT_EQ(studio.stop(), 0) << studio.diagnostics();

  for (const char* made : {"overlays/tagging.md", "probe/tibb.mp3", "models/ggml-test.bin"}) {
    EXPECT_TRUE(fs::exists(root / made)) << made;
  }
  EXPECT_EQ(open_to_others(root), std::vector<std::string>{});
}

// Uploads cut off by a crash leave their partial bodies in tmp/; the next start removes them
// and nothing else there.
TEST(DataRoot, PartialUploadsAreRemovedAtStart) {
  StudioProcess studio;
  const fs::path tmp = studio.data_root() / "tmp";
  fs::create_directories(tmp / "upload-dir");
  for (const char* name : {"upload-a1b2c3", "upload-", "kept.bin"}) {
    std::ofstream(tmp / name) << "partial";
  }
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_FALSE(fs::exists(tmp / "upload-a1b2c3"));
  EXPECT_FALSE(fs::exists(tmp / "upload-"));
  EXPECT_TRUE(fs::exists(tmp / "kept.bin"));
  EXPECT_TRUE(fs::is_directory(tmp / "upload-dir"));
  EXPECT_TRUE(studio.wait_for_log("startup sweep: removed partial uploads count=2"));
}

// A kill during an atomic write strands its temporary sibling, a whole recording's size for audio;
// the next start removes every one of them, in entry directories and the data root alike.
TEST(DataRoot, TemporariesOfCutOffWritesAreRemovedAtStart) {
  StudioProcess studio;
  const fs::path entry = studio.data_root() / "entries" / "2026" / "05" / "27" /
                         "6b0e3c44-5a1f-4a0e-9a61-0c7f4a0d9e21";
  fs::create_directories(entry);
  const fs::path stranded[] = {entry / ".audio.ogg.tmp-0a1b2c3d4e5f",
                               studio.data_root() / ".studio_id.txt.tmp-ffeeddccbbaa"};
  for (const auto& path : stranded) std::ofstream(path) << "partial";
  std::ofstream(entry / "audio.ogg") << "kept";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  for (const auto& path : stranded) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(entry / "audio.ogg"));
  EXPECT_TRUE(studio.wait_for_log("startup sweep: removed temporaries of cut-off writes count=2"));
}

// One studio per data root: a second one on another port refuses to start while the first runs,
// and a first one that dies however it dies (kill -9 here) leaves the root free.
TEST(DataRoot, ASecondStudioOnAHeldRootRefusesToStartUntilTheHolderIsGone) {
  StudioProcess first;
  ASSERT_TRUE(first.start()) << first.diagnostics();
  auto manifest = first.client().Get("/__runtime");
  ASSERT_TRUE(manifest && manifest->status == 200);
  auto parsed = utils::json::parse(manifest->body);
  ASSERT_TRUE(parsed && (*parsed)["pid"].is_number_unsigned());
  const pid_t holder = static_cast<pid_t>((*parsed)["pid"].get<uint64_t>());

  const std::string shared_root = "\"" + first.data_root().string() + "\"";
  StudioProcess second;
  second.top_level["data_root"] = shared_root;
  second.launch();
  EXPECT_EQ(second.wait_exit(30), 1) << second.diagnostics();
  // The refusal names the studio that holds the root and where its pages are.
  EXPECT_NE(second.err().find(fmt::format(
                "locking data root {}: another studio is running on this data root: "
                "voruduv-studio (pid {}), its pages at http://127.0.0.1:{}/",
                first.data_root().string(), holder, first.port())),
            std::string::npos)
      << second.diagnostics();
  // The refused studio touched nothing the running one uses.
  EXPECT_TRUE(first.client().Get("/__runtime"));

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  first.wait_exit(30);
  StudioProcess third;
  third.top_level["data_root"] = shared_root;
  EXPECT_TRUE(third.start()) << third.diagnostics();
}

// A database file the studio cannot use ends the start at once with the reason, and the owner's
// files stay as they were: nothing is made in its place.
TEST(DataRoot, ADatabaseThatCannotBeUsedRefusesTheStartSayingWhy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    const char* says;
  } cases[] = {
      {"empty beside entries",
       [](const fs::path& root) {
         fs::create_directories(root / "entries/2026/05/26/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
         std::ofstream(root / "entries/2026/05/26/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b/t1.txt")
             << "kept";
         std::ofstream(root / "voruduv.db");
       },
       "voruduv.db is empty but entries/ holds recordings; restore the database from a copy"},
      {"a directory",
       [](const fs::path& root) { fs::create_directories(root / "voruduv.db/inside"); },
       "voruduv.db is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudioProcess studio;
    c.arrange(studio.data_root());
    studio.launch();
    EXPECT_EQ(studio.wait_exit(30), 1) << studio.diagnostics();
    EXPECT_NE(studio.err().find(c.says), std::string::npos) << studio.diagnostics();
    EXPECT_FALSE(fs::exists(studio.data_root() / "voruduv.db-wal"));
    if (fs::is_regular_file(studio.data_root() / "voruduv.db")) {
      EXPECT_EQ(fs::file_size(studio.data_root() / "voruduv.db"), 0u);
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
