#include <cmath>
#include <fstream>

#include "llm_engine/model.h"
#include "llm_engine/session.h"
#include "test_support.h"

namespace llm_engine {
namespace {

std::vector<float> read_f32(const std::string& relative) {
  const std::vector<char> bytes = testing::read_fixture_bytes(relative);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

class FixtureLogits : public ::testing::TestWithParam<const char*> {};

// Four teacher-forced steps (the prompt, then the reference's greedy tokens) against the float64
// reference on the same weights. A float32 engine may be 0.05 / 0.015 away; this one computes
// everything in float32 on the stored blocks and lands near 1e-5, so the bounds are kept tight
// enough to catch a lost rounding step.
constexpr double kMaxAbs = 1e-3, kRms = 1e-4;

TEST_P(FixtureLogits, MatchExactReferenceWithinTolerance) {
  const std::string name = GetParam();
  const auto fixture = testing::load_json("logits/" + name + ".json");
  const std::vector<float> exact = read_f32("logits/" + name + ".exact.f32");
  auto model = Model::load(testing::model_path(name));
  ASSERT_TRUE(model) << model.error().message();
  const int64_t V = (*model)->info().vocabulary;
  ASSERT_EQ(exact.size(), static_cast<size_t>(4 * V));
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto session = Session::create(**model, SessionOptions{256, threads, Activations::kFloat});
    ASSERT_TRUE(session) << session.error().message();
    const auto steps = fixture["runs"]["fa0"]["steps"];
    for (int step = 0; step < 4; ++step) {
      const auto input = steps[step]["input_tokens"].get<std::vector<TokenId>>();
      auto logits = (*session)->decode(input);
      ASSERT_TRUE(logits) << logits.error().message();
      double max_abs = 0, sum_sq = 0;
      for (int64_t i = 0; i < V; ++i) {
        const double diff = std::fabs((*logits)[i] - exact[step * V + i]);
        max_abs = std::max(max_abs, diff);
        sum_sq += diff * diff;
      }
      const double rms = std::sqrt(sum_sq / static_cast<double>(V));
      EXPECT_LE(max_abs, kMaxAbs) << "step " << step;
      EXPECT_LE(rms, kRms) << "step " << step;
    }
  }
}

// With 8-bit activations (the default) the quantized models sit where the reference engine's own
// quantized runs sit: within 1.0 / 0.25 of its logits; the F16 models keep float products.
TEST_P(FixtureLogits, QuantizedActivationsStayNearReferenceEngine) {
  const std::string name = GetParam();
  const bool f16 = name.find("f16") != std::string::npos;
  const auto fixture = testing::load_json("logits/" + name + ".json");
  const std::vector<float> reference = read_f32("logits/" + name + ".fa0.f32");
  auto model = Model::load(testing::model_path(name));
  ASSERT_TRUE(model);
  const int64_t V = (*model)->info().vocabulary;
  auto session = Session::create(**model, SessionOptions{256, 4, Activations::kQuantized});
  ASSERT_TRUE(session);
  const auto steps = fixture["runs"]["fa0"]["steps"];
  for (int step = 0; step < 4; ++step) {
    auto logits = (*session)->decode(steps[step]["input_tokens"].get<std::vector<TokenId>>());
    ASSERT_TRUE(logits);
    double max_abs = 0, sum_sq = 0;
    for (int64_t i = 0; i < V; ++i) {
      const double diff = std::fabs((*logits)[i] - reference[step * V + i]);
      max_abs = std::max(max_abs, diff);
      sum_sq += diff * diff;
    }
    EXPECT_LE(max_abs, f16 ? 0.1 : 1.0) << "step " << step;
    EXPECT_LE(std::sqrt(sum_sq / static_cast<double>(V)), f16 ? 0.025 : 0.25) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, FixtureLogits, ::testing::ValuesIn(testing::kModels), testing::ModelParamName());

TEST(Session, RefusesTokensBeyondTheContextOrVocabulary) {
  auto model = Model::load(testing::model_path("tiny-llama-spm-q4_0"));
  ASSERT_TRUE(model);
  auto session = Session::create(**model, SessionOptions{8, 1});
  ASSERT_TRUE(session);
  const std::vector<TokenId> nine(9, 100);
  EXPECT_EQ((*session)->decode(nine).error().message(), "9 tokens after position 0 do not fit the context of 8 tokens");
  const std::vector<TokenId> bad = {1, 32000};
  EXPECT_EQ((*session)->decode(bad).error().message(), "token 32000 is not in the vocabulary");
  EXPECT_EQ((*session)->position(), 0);
  EXPECT_EQ(Session::create(**model, SessionOptions{4096, 1}).error().message(),
            "context of 4096 tokens is longer than the model's 2048");
}

}  // namespace
}  // namespace llm_engine
