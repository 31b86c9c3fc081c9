#include "kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tensor_types.h"
#include "whisper_engine/context.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/random_model.h"
#include "whisper_engine/state.h"
#include "test_models.h"

namespace whisper_engine::detail {
namespace {

const char* set_name(KernelSet set) {
  switch (set) {
    case KernelSet::kScalar: return "scalar";
    case KernelSet::kAvx2: return "avx2";
    case KernelSet::kAvx512: return "avx512";
  }
  return "?";
}

// Chooses a set for one test and puts the earlier choice back afterwards.
class ChosenKernels {
 public:
  explicit ChosenKernels(KernelSet set) : previous_(kernels().set) { EXPECT_TRUE(choose_kernels(set)); }
  ~ChosenKernels() { choose_kernels(previous_); }

 private:
  KernelSet previous_;
};

struct F16Matrix {
  std::vector<uint16_t> bits;
  std::vector<float> values;  // the same, exactly, as floats
};

F16Matrix random_f16(int64_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  F16Matrix m;
  for (int64_t i = 0; i < count; ++i) {
    m.bits.push_back(f32_to_f16(dist(rng)));
    m.values.push_back(f16_to_f32(m.bits.back()));
  }
  return m;
}

std::vector<float> random_f32(int64_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& f : v) f = dist(rng);
  return v;
}

// Each product is held to the exact sum within float rounding of a sum of k terms of size 1.
double tolerance(int64_t k) { return 1e-5 * static_cast<double>(k) + 1e-5; }

constexpr float kUntouched = -12345.0f;

// Shapes around every width the kernels step by (8 and 16 values, 2, 8 and 16 rows, 4 rows of x,
// rows of one x split into 4 stretches of groups) and their tails, with row ranges that start and
// end inside a group.
TEST(Kernels, RowProductsMatchExactSumsInEverySet) {
  struct Shape {
    int64_t k, n, r0, r1, m;
    bool bias;
  };
  const Shape shapes[] = {
      {64, 64, 0, 64, 1, false},   {384, 96, 16, 80, 1, true}, {7, 19, 0, 19, 1, true},
      {100, 37, 3, 35, 2, false},  {33, 48, 0, 48, 4, true},   {512, 40, 8, 40, 5, true},
      {1536, 24, 0, 24, 3, false}, {24, 70, 5, 69, 7, true},   {16, 17, 1, 17, 8, false},
      {45, 27, 2, 27, 6, true},    {40, 16, 0, 16, 12, false}, {100, 150, 3, 141, 1, true},
      {520, 77, 5, 76, 1, false},
  };
  for (KernelSet set : supported_kernel_sets()) {
    const Kernels& kernel = kernels_of(set);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(set_name(set)) + " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) +
                   " rows " + std::to_string(s.r0) + "-" + std::to_string(s.r1) + " m=" + std::to_string(s.m));
      std::mt19937 rng(static_cast<uint32_t>(s.k * 131 + s.n));
      const F16Matrix w = random_f16(s.n * s.k, rng);
      const std::vector<float> x = random_f32(s.m * s.k, rng);
      const std::vector<float> bias = random_f32(s.n, rng);
      std::vector<float> y(static_cast<size_t>(s.m * s.n), kUntouched);
      kernel.f16_rows(w.bits.data(), s.k, s.n, s.r0, s.r1, x.data(), s.m, s.bias ? bias.data() : nullptr,
                      y.data());
      for (int64_t i = 0; i < s.m; ++i) {
        for (int64_t r = 0; r < s.n; ++r) {
          const float got = y[static_cast<size_t>(i * s.n + r)];
          if (r < s.r0 || r >= s.r1) {
            ASSERT_EQ(got, kUntouched) << "row " << r << " of x " << i << " is outside the range";
            continue;
          }
          double want = s.bias ? bias[static_cast<size_t>(r)] : 0.0;
          for (int64_t j = 0; j < s.k; ++j) {
            want += static_cast<double>(w.values[static_cast<size_t>(r * s.k + j)]) * x[static_cast<size_t>(i * s.k + j)];
          }
          ASSERT_NEAR(got, want, tolerance(s.k)) << "row " << r << " of x " << i;
        }
      }
    }
  }
}

// The attention products: scaled scores against each key and the score-weighted sum of values.
TEST(Kernels, AttentionProductsMatchExactSumsInEverySet) {
  struct Shape {
    int64_t rows, cols;
  };
  const Shape shapes[] = {{1500, 64}, {1, 64}, {3, 80}, {17, 5}, {33, 128}, {2, 20}, {45, 20}};
  for (KernelSet set : supported_kernel_sets()) {
    const Kernels& kernel = kernels_of(set);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(set_name(set)) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols));
      std::mt19937 rng(static_cast<uint32_t>(s.rows * 7 + s.cols));
      const F16Matrix a = random_f16(s.rows * s.cols, rng);
      const std::vector<float> q = random_f32(s.cols, rng);
      const std::vector<float> weights = random_f32(s.rows, rng);
      std::vector<float> scores(static_cast<size_t>(s.rows) + 1, kUntouched);
      kernel.f16_matvec(a.bits.data(), s.rows, s.cols, q.data(), 0.125f, scores.data());
      for (int64_t r = 0; r < s.rows; ++r) {
        double want = 0.0;
        for (int64_t c = 0; c < s.cols; ++c) want += static_cast<double>(a.values[static_cast<size_t>(r * s.cols + c)]) * q[static_cast<size_t>(c)];
        ASSERT_NEAR(scores[static_cast<size_t>(r)], 0.125 * want, tolerance(s.cols)) << "score " << r;
      }
      EXPECT_EQ(scores.back(), kUntouched);
      std::vector<float> out(static_cast<size_t>(s.cols) + 1, kUntouched);
      kernel.f16_vecmat(a.bits.data(), s.rows, s.cols, weights.data(), out.data());
      for (int64_t c = 0; c < s.cols; ++c) {
        double want = 0.0;
        for (int64_t r = 0; r < s.rows; ++r) want += static_cast<double>(a.values[static_cast<size_t>(r * s.cols + c)]) * weights[static_cast<size_t>(r)];
        ASSERT_NEAR(out[static_cast<size_t>(c)], want, tolerance(s.rows)) << "column " << c;
      }
      EXPECT_EQ(out.back(), kUntouched);
    }
  }
}

// Every set decodes the fixture model to the exact logits, at one thread and at four.
TEST(Kernels, EverySetDecodesTheFixtureToTheExactLogits) {
  const auto samples = testing::read_wav(testing::fixture("audio/speech_en.wav"));
  auto ctx = Context::load_file(testing::fixture("models/tiny64-f16.bin"));
  ASSERT_TRUE(ctx) << ctx.error().message();
  const auto exact = testing::read_f32(testing::fixture("logits/tiny64-f16.exact.f32"));
  const auto meta = testing::read_json(testing::fixture("logits/tiny64-f16.json"));
  const size_t n_vocab = 51864;
  ASSERT_GE(exact.size(), 2 * n_vocab);
  const Mel mel = compute_mel(samples, ctx->mel_filters(), 1);
  for (KernelSet set : supported_kernel_sets()) {
    ChosenKernels chosen(set);
    EXPECT_STREQ(kernel_set(), kernels_of(set).name);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(set_name(set)) + " threads=" + std::to_string(threads));
      auto state = State::create(*ctx, threads);
      ASSERT_TRUE(state) << state.error().message();
      ASSERT_TRUE(state->encode(mel, 0));
      for (int step = 0; step < 2; ++step) {
        const int32_t token = meta["runs"]["noflash_t1"]["steps"][static_cast<size_t>(step)]["input_tokens"][0].get<int>();
        auto logits = state->decode(std::span(&token, 1), step);
        ASSERT_TRUE(logits) << logits.error().message();
        ASSERT_EQ(logits->size(), n_vocab);
        double max_abs = 0;
        for (size_t i = 0; i < n_vocab; ++i) {
          max_abs = std::max(max_abs, std::abs(static_cast<double>((*logits)[i]) - exact[step * n_vocab + i]));
        }
        EXPECT_LT(max_abs, 0.005) << "step " << step;
      }
    }
  }
}


// With twelve heads, four threads give each head a task of its own that makes its queries, keys
// and values, caches them and attends; eight threads share the products out and attend apart.
// Both give the logits of one thread, also for a step of several rows (a prompt) whose rows see
// each other's keys in the cache.
TEST(Kernels, HeadTasksDecodeAsTheSharedProductsDo) {
  RandomModelOptions options;
  options.hparams = testing::small_hparams();
  options.hparams.n_audio_state = 384;
  options.hparams.n_audio_head = 6;
  options.hparams.n_text_state = 384;
  options.hparams.n_text_head = 12;
  options.hparams.n_text_layer = 2;
  options.weight_type = TensorType::kQ8_0;
  auto ctx = Context::load_buffer(serialize_model(make_random_model(options)));
  ASSERT_TRUE(ctx) << ctx.error().message();
  std::vector<float> samples(16000 * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  const Mel mel = compute_mel(samples, ctx->mel_filters(), 1);
  const std::vector<int32_t> prompt = {50257, 50362, 440};
  const int32_t steps[] = {1000, 2000, 3000};
  auto run = [&](int threads) {
    std::vector<std::vector<float>> out;
    auto state = State::create(*ctx, threads);
    if (!state || !state->encode(mel, 0)) return out;
    auto logits = state->decode(prompt, 0);
    if (!logits) return out;
    out.emplace_back(logits->begin(), logits->end());
    for (int32_t i = 0; i < 3; ++i) {
      logits = state->decode(std::span(&steps[i], 1), static_cast<int32_t>(prompt.size()) + i);
      if (!logits) return out;
      out.emplace_back(logits->begin(), logits->end());
    }
    return out;
  };
  const auto one = run(1);
  ASSERT_EQ(one.size(), 4u);
  for (int threads : {4, 8}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    const auto got = run(threads);
    ASSERT_EQ(got.size(), one.size());
    for (size_t step = 0; step < one.size(); ++step) {
      double max_abs = 0;
      for (size_t i = 0; i < one[step].size(); ++i) {
        max_abs = std::max(max_abs, std::abs(static_cast<double>(got[step][i]) - one[step][i]));
      }
      // Eight threads split the cross-attention into pieces, which rounds apart (logits about 5).
      EXPECT_LT(max_abs, threads == 4 ? 1e-6 : 1e-3) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace whisper_engine::detail
