/*
 * Exercises the registry that tracks how each model class is coming along, and the file hashing
 * used on acquired models. Entries go in through register_model, change through set or
 * begin_download, and come back out as a Snapshot whose ready flag and model list are compared
 * directly or as JSON text. Copies of a ModelStatus act on one registry, so threads can compete
 * for a single download. The hashing tests work on real files in a temporary directory that is
 * created and removed around each test.
 */
#include "models/model_status.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/model_acquire.h"

namespace voruduv_studio::model_status {
namespace {

// The comparison is on text, so key order and the spelling of null are part of what the tests hold
// fixed.
std::string dump(const Snapshot& snapshot) {
  return utils::json::dump(to_json(snapshot));
}

TEST(ModelStatus, EmptyRegistryIsReady) {
  ModelStatus status;
  EXPECT_EQ(dump(status.snapshot()), R"({"ready":true,"models":[]})");
}

TEST(ModelStatus, ReadyOnlyWhenEveryModelIsReady) {
  // One example of each state that is not Ready. A single one of them beside a ready model must
  // hold the overall flag at false.
  const State not_ready[] = {Pending{}, Downloading{5, 10}, Failed{"connection refused"}};
  for (const auto& state : not_ready) {
    SCOPED_TRACE(describe(state));
    ModelStatus status;
    status.register_model("whisper", "ggml-base.bin", Ready{});
    status.register_model("first-mate", "chat.gguf", state);
    EXPECT_FALSE(status.snapshot().ready);
    status.set("first-mate", Ready{});
    EXPECT_TRUE(status.snapshot().ready);
  }
}

TEST(ModelStatus, SetOfUnregisteredClassChangesNothing) {
  ModelStatus status;
  status.register_model("whisper", "ggml-base.bin", Pending{});
  // The class was never registered, so set must neither add an entry for it nor touch the one for
  // whisper.
  status.set("first-mate", Ready{});
  EXPECT_EQ(
      dump(status.snapshot()),
      R"({"ready":false,"models":[{"class":"whisper","name":"ggml-base.bin","state":"pending"}]})");
}

TEST(ModelStatus, ReRegisterReplacesInPlaceAndCopiesShareRegistry) {
  ModelStatus status;
  // Copied while the registry is still empty, so the later write through copy can only show up in
  // status if both use the same storage.
  ModelStatus copy = status;
  status.register_model("whisper", "old.bin", Pending{});
  status.register_model("first-mate", "chat.gguf", Ready{});
  copy.register_model("whisper", "new.bin", Ready{});
  const Snapshot snapshot = status.snapshot();
  ASSERT_EQ(snapshot.models.size(), 2u);
  // Registering whisper a second time replaces its name and state but keeps index 0, ahead of
  // first-mate, which was registered in between.
  EXPECT_EQ(snapshot.models[0].model_class, "whisper");
  EXPECT_EQ(snapshot.models[0].name, "new.bin");
  EXPECT_EQ(snapshot.models[0].state, State(Ready{}));
  EXPECT_EQ(snapshot.models[1].model_class, "first-mate");
  EXPECT_TRUE(snapshot.ready);
}

TEST(ModelStatus, JsonAndLogFormsOfEachState) {
  struct Case {
    State state;
    std::string_view json;
    std::string_view log;
  };
  // An unknown total is null in JSON but the word unknown in the log form. A known one is printed
  // in full: 1u << 20 gives 1048576 in both.
  const Case cases[] = {
      {Pending{}, R"({"class":"whisper","name":"m.bin","state":"pending"})", "Pending"},
      {Downloading{0, std::nullopt},
       R"({"class":"whisper","name":"m.bin","state":"downloading","done":0,"total":null})",
       "Downloading { done: 0, total: unknown }"},
      {Downloading{4096, 1u << 20},
       R"({"class":"whisper","name":"m.bin","state":"downloading","done":4096,"total":1048576})",
       "Downloading { done: 4096, total: 1048576 }"},
      {Ready{}, R"({"class":"whisper","name":"m.bin","state":"ready"})", "Ready"},
      {Failed{"downloading model: HTTP 404"},
       R"({"class":"whisper","name":"m.bin","state":"failed","error":"downloading model: HTTP 404"})",
       R"(Failed { error: "downloading model: HTTP 404" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(utils::json::dump(to_json(ModelEntry{"whisper", "m.bin", c.state})), c.json);
    EXPECT_EQ(describe(c.state), c.log);
  }
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time, in one or several
    // processes, out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("sha256_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller hashes the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(Sha256File, DigestsEmptyAndMultiChunkFiles) {
  EXPECT_EQ(model_acquire::sha256_file(write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A million bytes crosses many read boundaries, and the digest is the published test vector.
  EXPECT_EQ(model_acquire::sha256_file(write("million", std::string(1'000'000, 'a'))).value(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(Sha256File, ReportsOpenAndReadFailures) {
  const auto missing = dir_ / "missing.bin";
  auto opened = model_acquire::sha256_file(missing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "opening " + missing.string() + " for hashing: No such file or directory (os error 2)");

  // On Linux a directory can be opened for reading but not read, which reaches the read error
  // after a successful open.
  auto read = model_acquire::sha256_file(dir_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "hashing file: Is a directory (os error 21)");
}

TEST(ModelStatus, BeginDownloadClaimsOnlyAClassThatIsNotRunningOrReady) {
  struct Case {
    State state;
    Claim claim;
  } cases[] = {
      {Pending{}, Claim::kStarted},
      {Failed{"x"}, Claim::kStarted},
      {Downloading{5, 10}, Claim::kDownloading},
      {Ready{}, Claim::kReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.state));
    ModelStatus status;
    status.register_model("whisper", "m.bin", c.state);
    EXPECT_EQ(status.begin_download("whisper"), c.claim);
    auto after = status.snapshot().models.at(0).state;
    // A started claim replaces the old state with a fresh Downloading{}, so a Failed entry loses
    // its error. A refused claim leaves the entry as it was: Downloading{5, 10} keeps its
    // progress.
    if (c.claim == Claim::kStarted) {
      EXPECT_EQ(after, State(Downloading{}));
    } else {
      EXPECT_EQ(after, c.state);
    }
  }
}

TEST(ModelStatus, OfManyRequestsAtOnceExactlyOneStartsTheDownload) {
  ModelStatus status;
  status.register_model("whisper", "m.bin", Pending{});
  std::atomic<int> started{0};
  // Holds the threads back until all 16 exist, so that their calls overlap instead of running one
  // after another as they are created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (status.begin_download("whisper") == Claim::kStarted) ++started;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Read after the joins, so each thread has made its claim. The other 15 must have been refused.
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace voruduv_studio::model_status
