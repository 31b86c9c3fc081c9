/*
 * Checks the log-mel spectrogram code against stored reference arrays, frame-count arithmetic and
 * itself. The fixture loads a model once for the whole suite and keeps its filterbank in a static
 * pointer that the tests read. The first two tests go from wav file to compute_mel to comparison
 * with values from disk or a constant, and the third feeds made-up samples of awkward lengths. The
 * last one computes a whole spectrogram, then rebuilds windows of it through the source-based
 * functions, which need the peak first.
 */
#include "whisper_engine/mel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "mel_frames.h"
#include "thread_pool.h"
#include "whisper_engine/context.h"

namespace whisper_engine {
namespace {

using testing::fixture;

class MelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ctx = Context::load_file(fixture("models/tiny64-f16.bin"));
    ASSERT_TRUE(ctx) << ctx.error().message();
    // Copies the filterbank to the heap because ctx, and the filters inside it, are destroyed when
    // this function returns. If loading fails, the assertion above returns early and filters_
    // stays null.
    filters_ = new MelFilters(ctx->mel_filters());
  }
  static void TearDownTestSuite() { delete filters_; }
  static MelFilters* filters_;
};

MelFilters* MelTest::filters_ = nullptr;

TEST_F(MelTest, MatchesReferenceArrays) {
  for (const std::string input : {"speech_en", "long_35s"}) {
    SCOPED_TRACE(input);
    const auto samples = testing::read_wav(fixture("audio/" + input + ".wav"));
    const auto meta = testing::read_json(fixture("mel/" + input + ".json"));
    const auto expected = testing::read_f32(fixture("mel/" + input + ".mel.f32"));
    for (int threads : {1, 4}) {
      const Mel mel = compute_mel(samples, *filters_, threads);
      ASSERT_EQ(mel.n_len, meta["n_len"].get<int>());
      ASSERT_EQ(mel.n_len_org, meta["n_len_org"].get<int>());
      ASSERT_EQ(mel.data.size(), expected.size());
      double max_diff = 0;
      size_t worst = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        const double diff = std::abs(mel.data[i] - expected[i]);
        if (diff > max_diff) {
          max_diff = diff;
          worst = i;
        }
      }
      // Values are stored band after band, n_len frames each, so dividing the flat index gives the
      // band and the remainder gives the frame.
      EXPECT_LT(max_diff, 1e-4) << "band " << worst / mel.n_len << " frame " << worst % mel.n_len;
    }
  }
}

TEST_F(MelTest, SilenceIsConstant) {
  const auto samples = testing::read_wav(fixture("audio/silence_1s.wav"));
  const auto meta = testing::read_json(fixture("mel/silence_1s.json"));
  const Mel mel = compute_mel(samples, *filters_, 2);
  EXPECT_EQ(mel.n_len, meta["n_len"].get<int>());
  EXPECT_EQ(mel.n_len_org, meta["n_len_org"].get<int>());
  // Exact equality works because silence sits on Whisper's log floor: log10(1e-10) is -10, and
  // (-10 + 4) / 4 is -1.5.
  for (float v : mel.data) ASSERT_EQ(v, -1.5f);
}

TEST_F(MelTest, ShortInputsGiveFrameCounts) {
  for (int n : {0, 1, 150, 399, 400, 16000}) {
    SCOPED_TRACE(n);
    std::vector<float> samples(static_cast<size_t>(n), 0.25f);
    const Mel mel = compute_mel(samples, *filters_, 1);
    // 480000 samples are 30 s of padding at 16 kHz, so even empty input has 3000 frames.
    EXPECT_EQ(mel.n_len, (n + 480000) / 160);
    // Division truncates toward zero: 0 samples give -200 / 160 = -1 and so 0 frames, while 150
    // give -50 / 160 = 0 and so 1.
    EXPECT_EQ(mel.n_len_org, 1 + (n + 200 - 400) / 160);
    for (float v : mel.data) ASSERT_TRUE(std::isfinite(v));
  }
}

// Pieces of the spectrogram computed from a source, at any start and length, are the whole
// spectrogram's values bit for bit: the reflected start, the end of the signal and the loudness
// peak found in a separate pass all line up.
TEST_F(MelTest, PiecesFromASourceEqualTheWholeSpectrogram) {
  const auto speech = testing::read_wav(fixture("audio/long_35s.wav"));
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      {"long_35s", speech},
      {"150 samples", std::vector<float>(speech.begin() + 8000, speech.begin() + 8150)},
      {"1 sample", {0.5f}},
      {"odd length", std::vector<float>(speech.begin(), speech.begin() + 16000 * 31 + 77)},
  };
  // Three threads here against two for the whole spectrogram, so bitwise equality also requires
  // results independent of the thread count.
  detail::ThreadPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mel whole = compute_mel(c.samples, *filters_, 2);
    const SpanSource source(c.samples);
    auto peak = detail::mel_peak(source, *filters_, pool);
    ASSERT_TRUE(peak) << peak.error().message();
    ASSERT_EQ(detail::mel_total_frames(source.size()), whole.n_len);
    ASSERT_EQ(detail::mel_content_frames(source.size()), whole.n_len_org);
    for (int32_t first : {0, 1, 1234, 2999, whole.n_len - 3000}) {
      SCOPED_TRACE(first);
      // For a 3000-frame spectrogram, starting at 2999 leaves a piece of one frame.
      const int32_t count = std::min(3000, whole.n_len - first);
      Mel piece;
      ASSERT_TRUE(detail::mel_frames(source, *filters_, pool, first, count, *peak, piece));
      ASSERT_EQ(piece.n_len, count);
      for (int32_t band = 0; band < whole.n_mel; ++band) {
        for (int32_t f = 0; f < count; ++f) {
          ASSERT_EQ(piece.data[static_cast<size_t>(band * count + f)],
                    whole.data[static_cast<size_t>(band * whole.n_len + first + f)])
              << "band " << band << " frame " << first + f;
        }
      }
    }
  }
}

}  // namespace
}  // namespace whisper_engine
