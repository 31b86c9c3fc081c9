/*
 * Drives the first-mate download handler directly against a fake hub that serves a 70000-byte
 * file. The config decides whether a request is accepted, the download then runs in the
 * background, and the test follows it through the model status in the shared state. The hub has to
 * outlive the downloads.
 */
#include "handlers/models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_model_hub.h"
#include "httpserver/state.h"
#include "models/model_acquire.h"
#include "support/temp_dir.h"

namespace voruduv_studio::handlers::models {
namespace {

// The acquisition routes called directly, with downloads from a fake hub.
class ModelRoutesDirect : public ::testing::Test {
 protected:
  ModelRoutesDirect() : hub_(std::string(70000, 'g')) {
    state_.config.data_root = root_.path();
    state_.config.llm.enabled = true;
    state_.config.llm.runtime = "in-process";
    state_.config.llm.model = "models/mate.gguf";
    state_.model_status.register_model("first-mate", "mate.gguf", model_status::Pending{});
    state_.downloads = std::make_shared<model_acquire::Downloads>();
    // The environment belongs to the whole process, so the destructor unsets this again; otherwise
    // later tests would see the address of a hub that is gone.
    setenv(model_acquire::kFirstMateUrlEnv, hub_.url("/mate/exact.gguf").c_str(), 1);
  }
  ~ModelRoutesDirect() override {
    state_.downloads.reset();  // joins before the hub goes
    unsetenv(model_acquire::kFirstMateUrlEnv);
  }

  int call_first_mate() {
    httpserver::Request http;
    httpserver::RouteRequest request{http, state_, std::nullopt, {}, {}, {}, {}, {}, nullptr};
    httpserver::Response response;
    acquire_first_mate(request, response);
    return response.status;
  }
  // Index 0 is the one model the constructor registers.
  model_status::State state() const { return state_.model_status.snapshot().models.at(0).state; }

  testing::TempDir root_;
  testing::FakeModelHub hub_;
  httpserver::ManagedState state_;
};

TEST_F(ModelRoutesDirect, FirstMateIsFetchedOnlyForTheInProcessRuntime) {
  struct Case {
    bool enabled;
    // The last row differs from the accepted name only in case, so the comparison must be exact.
    const char* runtime;
  } refused[] = {{false, "in-process"}, {true, "openai"}, {true, "ollama"}, {true, "In-Process"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.runtime);
    state_.config.llm.enabled = c.enabled;
    state_.config.llm.runtime = c.runtime;
    EXPECT_EQ(call_first_mate(), 400);
    EXPECT_EQ(state(), model_status::State(model_status::Pending{}));
  }

  state_.config.llm.enabled = true;
  state_.config.llm.runtime = "in-process";
  EXPECT_EQ(call_first_mate(), 202);
  // 202 comes back before the file is complete, so the test polls. The 20 second limit turns a
  // stuck download into a failed expectation instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::holds_alternative<model_status::Ready>(state()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state(), model_status::State(model_status::Ready{}));
  EXPECT_EQ(hub_.paths(), std::vector<std::string>{"/mate/exact.gguf"});
  EXPECT_EQ(std::filesystem::file_size(root_ / "models" / "mate.gguf"), 70000u);
  // With the model ready, the same call answers 200 instead of 202.
  EXPECT_EQ(call_first_mate(), 200);
}

}  // namespace
}  // namespace voruduv_studio::handlers::models
