#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "whisper_engine/context.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/state.h"

namespace whisper_engine {
namespace {

using testing::fixture;

struct Difference {
  double max_abs = 0;
  double rms = 0;
};

Difference compare(std::span<const float> got, const float* want, size_t n) {
  Difference d;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = std::abs(static_cast<double>(got[i]) - want[i]);
    d.max_abs = std::max(d.max_abs, e);
    sum += e * e;
  }
  d.rms = std::sqrt(sum / static_cast<double>(n));
  return d;
}

// The first four decoder steps on the speech input, each feeding the previous step's raw argmax,
// against the reference's logits without flash attention and against exact arithmetic.
TEST(Logits, FirstStepsMatchReference) {
  const auto samples = testing::read_wav(fixture("audio/speech_en.wav"));
  struct Case {
    const char* model;
    double noflash_max, noflash_rms;  // whisper.cpp quantizes activations for quantized weights
  };
  for (const Case& c : {Case{"tiny64-f16", 0.02, 0.005}, Case{"tiny64-q8_0", 0.15, 0.03},
                        Case{"tiny64-q5_0", 0.15, 0.03}}) {
    SCOPED_TRACE(c.model);
    auto ctx = Context::load_file(fixture(std::string("models/") + c.model + ".bin"));
    ASSERT_TRUE(ctx) << ctx.error().message();
    const auto meta = testing::read_json(fixture(std::string("logits/") + c.model + ".json"));
    const auto noflash = testing::read_f32(fixture(std::string("logits/") + c.model + ".noflash.f32"));
    const auto exact = testing::read_f32(fixture(std::string("logits/") + c.model + ".exact.f32"));
    const size_t n_vocab = 51864;
    ASSERT_EQ(noflash.size(), 4 * n_vocab);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      auto state = State::create(*ctx, threads);
      ASSERT_TRUE(state) << state.error().message();
      const Mel mel = compute_mel(samples, ctx->mel_filters(), threads);
      ASSERT_TRUE(state->encode(mel, 0));
      int32_t token = 50257;
      for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        const auto& expected_step = meta["runs"]["noflash_t1"]["steps"][static_cast<size_t>(step)];
        ASSERT_EQ(expected_step["input_tokens"][0].get<int>(), token);
        auto logits = state->decode(std::span(&token, 1), step);
        ASSERT_TRUE(logits) << logits.error().message();
        ASSERT_EQ(logits->size(), n_vocab);
        const Difference vs_exact = compare(*logits, exact.data() + step * n_vocab, n_vocab);
        const Difference vs_noflash = compare(*logits, noflash.data() + step * n_vocab, n_vocab);
        // Float32 with dequantized weights stays far inside the 0.02 / 0.005 a float engine is
        // held to; a tighter bound catches precision lost on the way.
        EXPECT_LT(vs_exact.max_abs, 0.005);
        EXPECT_LT(vs_exact.rms, 0.001);
        EXPECT_LT(vs_noflash.max_abs, c.noflash_max);
        EXPECT_LT(vs_noflash.rms, c.noflash_rms);
        token = static_cast<int32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
        EXPECT_EQ(token, expected_step["argmax"].get<int>());
      }
    }
  }
}

}  // namespace
}  // namespace whisper_engine
