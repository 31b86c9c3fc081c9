#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "first_mate/first_mate.h"
#include "store/jobs.h"
#include "worker/clean_t2.h"
#include "worker/clean_t3.h"
#include "worker/pass_fixture.h"

namespace voruduv_studio {
namespace {

// The worker's clean passes on the in-process back end with a small random-weight model: the
// passes run end to end and the tier files hold the model's text.
class InProcessPasses : public testing::PassFixture {
 protected:
  void SetUp() override {
    use_runtime("in-process", "");
    config_.llm.model = std::string(OSTRELLE_FIXTURES_DIR) + "/gguf/models/tiny-gemma4-q4_0.gguf";
  }
};

TEST_F(InProcessPasses, CleanPassesWriteTheModelsText) {
  std::string id = seed_entry("remember to call the vet about the sloop dog");
  clear_jobs();  // random weights cannot answer the smell test's verdict schema
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t2").has_value());

  auto t2 = run_next("clean_t2", worker::clean_t2::run);
  ASSERT_TRUE(t2.has_value()) << t2.error().message();
  auto t3 = run_next("clean_t3", worker::clean_t3::run);
  ASSERT_TRUE(t3.has_value()) << t3.error().message();
  EXPECT_NE(read(id, "t2.md"), "<missing>");
  EXPECT_NE(read(id, "t3.md"), "<missing>");
  EXPECT_EQ(ledger_lines(id), (std::vector<std::string>{"t2_done/t2_punctuated", "t3_done/t3_structured"}));
}

TEST_F(InProcessPasses, JsonCallsReturnOneObject) {
  auto backend = first_mate::build(config_, *live_);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  auto reply = (*backend)->chat({"Classify this transcript.", "remember to call the vet", true});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_TRUE(nlohmann::json::parse(*reply, nullptr, false).is_object()) << *reply;
}

}  // namespace
}  // namespace voruduv_studio
