/*
 * Runs a studio against a fake model host and checks the routes that fetch the speech model and
 * report its state. Each test points the download URL at the fake through an environment variable,
 * which has to be set before the studio starts, then posts to the acquire route and polls
 * /models/status. Acquire does not wait for the transfer: 202 means a download is under way, 200
 * that the model is already there, and the final state is seen only by polling.
 */
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "fakes/fake_model_hub.h"
#include "models/model_acquire.h"
#include "utils/json.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::testing {
namespace {

using Mode = FakeModelHub::Mode;

// The fixed seed makes the bytes the same on every run, so a digest mismatch can be reproduced.
std::string model_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The one registered model of a studio whose config names no first-mate class.
utils::json::Json whisper_status(httplib::Client& client) {
  // A failed request, an unreadable body or an empty model list all give a JSON null. Polling can
  // then simply try again, but a predicate must check is_object() before it reads a field.
  auto res = client.Get("/models/status", StudioProcess::token_header());
  if (!res || res->status != 200) return nullptr;
  auto json = utils::json::parse(res->body);
  if (!json || !(*json)["models"].is_array() || (*json)["models"].empty()) return nullptr;
  return (*json)["models"][0];
}

// Tries the predicate about every 20 ms until it holds or the time runs out. A state that passes
// faster than that can be missed, so a test that wants to see one has to hold it in place.
template <typename Pred>
bool poll_status(httplib::Client& client, Pred pred, std::chrono::seconds patience = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(whisper_status(client))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// -1 stands for no reply at all and cannot be confused with an HTTP status.
int acquire(httplib::Client& client, const char* path = "/models/acquire") {
  auto res = client.Post(path, StudioProcess::token_header());
  return res ? res->status : -1;
}

TEST(ModelRoutes, OneDownloadRunsForConcurrentRequestsAndStatusFollowsItToReady) {
  const std::string file = model_bytes(300000);
  FakeModelHub hub(file);
  // The fake stops after 100000 of the 300000 bytes until release() is called, which keeps the
  // downloading state still long enough to be polled with exact numbers.
  hub.script({{Mode::kHold, 100000}});
  StudioProcess studio;
  studio.env[model_acquire::kWhisperUrlEnv] = hub.url("/exact/elsewhere.bin");
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  EXPECT_EQ(whisper_status(client)["state"], "pending");

  // The second request has its own thread and its own client, so both can be in flight at the same
  // time.
  auto other = std::async(std::launch::async, [&] {
    auto second = studio.client();
    return acquire(second);
  });
  EXPECT_EQ(acquire(client), 202);
  EXPECT_EQ(other.get(), 202);
  ASSERT_TRUE(poll_status(client, [](const utils::json::Json& m) {
    return m.is_object() && m["state"] == "downloading" && m["done"] == 100000 &&
           m["total"] == 300000;
  })) << whisper_status(client).dump();
  EXPECT_EQ(acquire(client), 202);

  hub.release();
  ASSERT_TRUE(poll_status(client, [](const utils::json::Json& m) {
    return m.is_object() && m["state"] == "ready";
  })) << whisper_status(client).dump() << studio.diagnostics();
  EXPECT_EQ(acquire(client), 200);
  // A single path means that the three requests made before release() shared one transfer and that
  // the fourth, answered 200, fetched nothing.
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/exact/elsewhere.bin"});
  // The file is stored as ggml-test.bin although the URL ends in elsewhere.bin: the name on disk
  // does not come from the URL.
  auto digest = model_acquire::sha256_file(studio.data_root() / "models" / "ggml-test.bin");
  ASSERT_TRUE(digest.has_value());
  utils::Sha256 hasher;
  hasher.update(std::string_view(file));
  EXPECT_EQ(*digest, utils::to_hex(hasher.finish()));
  EXPECT_FALSE(std::filesystem::exists(studio.data_root() / "models" / "ggml-test.part"));
}

TEST(ModelRoutes, AFailedDownloadShowsItsChainAndTheNextRequestRetries) {
  const std::string file = model_bytes(50000);
  FakeModelHub hub(file);
  // The replies are used in order: the first download meets a 404 and the second gets the file.
  hub.script({{Mode::kNotFound, 0}, {Mode::kRanges, 0}});
  StudioProcess studio;
  studio.env[model_acquire::kWhisperUrlEnv] = hub.url();
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();

  EXPECT_EQ(acquire(client), 202);
  ASSERT_TRUE(poll_status(client, [](const utils::json::Json& m) {
    return m.is_object() && m["state"] == "failed";
  }));
  EXPECT_EQ(whisper_status(client)["error"],
            "downloading " + hub.url() + ": download GET returned 404 Not Found");
  EXPECT_TRUE(studio.wait_for_log("whisper acquisition failed"));

  // A failed state is not final: the same request starts a new attempt.
  EXPECT_EQ(acquire(client), 202);
  ASSERT_TRUE(poll_status(client, [](const utils::json::Json& m) {
    return m.is_object() && m["state"] == "ready";
  }));

  // This studio's language model is remote: nothing to fetch, and no class to show.
  auto refused = client.Post("/models/acquire-first-mate", StudioProcess::token_header());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"bad request"})");
  auto unauthorized = client.Post("/models/acquire");
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
}

// A configured model path is read wherever the owner put it, but a download writes only under
// the data root's models/ folder.
TEST(ModelRoutes, DownloadsAreWrittenOnlyUnderTheDataRootsModelsFolder) {
  FakeModelHub hub(model_bytes(20000));
  struct Case {
    std::string model;  // "@" stands for the data root, "%" for a name of its own beside it
    int status;
    std::string written;  // where the model ends up, or what must not appear
  };
  // The four refused rows all resolve outside models/. With a data root /x/ab,
  // "models/../../%/model.bin" becomes /x/ab-outside/model.bin, so looking only at the leading
  // "models/" would let it through. The last two rows show that a subfolder and an absolute path
  // are accepted when they stay inside.
  const std::vector<Case> cases = {
      {"../%/model.bin", 400, "../%/model.bin"},
      {"models/../../%/model.bin", 400, "../%/model.bin"},
      {"/tmp/%/model.bin", 400, "/tmp/%/model.bin"},
      {"@/../%/model.bin", 400, "../%/model.bin"},
      {"models/sub/fine.bin", 202, "models/sub/fine.bin"},
      {"@/models/absolute.bin", 202, "models/absolute.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    StudioProcess studio;
    const std::filesystem::path root = studio.data_root();
    // The name is derived from this studio's own data root, so the folder checked for absence is
    // not one that another run made.
    const std::string own = root.filename().string() + "-outside";
    // Replaces the first "@" and the first "%". With a data root /x/ab, "@/../%/model.bin" becomes
    // /x/ab/../ab-outside/model.bin.
    auto fill = [&](std::string text) {
      if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, root.string());
      if (auto at = text.find('%'); at != std::string::npos) text.replace(at, 1, own);
      return text;
    };
    studio.stt_model = fill(c.model);
    studio.env[model_acquire::kWhisperUrlEnv] = hub.url();
    ASSERT_TRUE(studio.start()) << studio.diagnostics();
    auto client = studio.client();
    auto answer = client.Post("/models/acquire", StudioProcess::token_header());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    std::filesystem::path target = fill(c.written);
    // Relative targets count from the data root, not from the directory the test runs in.
    if (target.is_relative()) target = root / target;
    if (c.status == 400) {
      EXPECT_NE(answer->body.find("stt.model cannot be downloaded"), std::string::npos)
          << answer->body;
      EXPECT_NE(answer->body.find("downloads are written only under the data root's models/"),
                std::string::npos)
          << answer->body;
      // Checks the parent folder, so a refusal that had already created the directory would fail
      // too.
      EXPECT_FALSE(std::filesystem::exists(target.parent_path())) << target;
    } else {
      // The 202 only says that the download began; the file is looked for once the state is ready.
      EXPECT_TRUE(poll_status(client, [](const utils::json::Json& m) {
        return m.is_object() && m["state"] == "ready";
      })) << studio.diagnostics();
      EXPECT_TRUE(std::filesystem::exists(target)) << target;
    }
  }
}

}  // namespace
}  // namespace voruduv_studio::testing
