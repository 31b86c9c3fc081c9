/*
 * Feeds synthetic signals to the resampler, which turns audio of any positive rate into 16 kHz,
 * and checks level, stopband, delay and block handling. The signal tests measure the output of
 * resample(). The block tests compare it sample for sample with SincResampler, which takes exactly
 * 1024 frames at a time, and with ChunkedResampler, which takes pushes of any size and gives its
 * output on finish.
 */
#include "worker/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace voruduv_studio::worker::audio {
namespace {

// The phase is worked out from the index in double precision, so rounding does not build up over a
// long tone.
std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Level in dB relative to a full sine of `amplitude`, over the steady middle of the output (the
// edges hold the onset of the tone and the padded tail).
double level_db(const std::vector<float>& out, double amplitude) {
  const std::size_t skip = 512;
  // One period of 1 kHz is 16 samples, and a part period would shift the mean. An output of 2010
  // samples leaves 986 after the edges, cut to 976 or 61 periods. The output must be longer than
  // 1024 samples, or the unsigned subtraction wraps.
  const std::size_t length = (out.size() - 2 * skip) / 16 * 16;  // whole periods of 1 kHz at 16 kHz
  double sum = 0.0;
  for (std::size_t i = skip; i < skip + length; ++i)
    sum += double(out[i]) * out[i];
  const double rms = std::sqrt(sum / length);
  // A sine's root mean square is its amplitude over the square root of 2, so an unchanged tone
  // gives 0 dB and one of half the amplitude about -6 dB.
  return 20.0 * std::log10(rms / (amplitude / std::sqrt(2.0)));
}

TEST(Resample, KeepsPassbandLevel) {
  // The last rate is below 16 kHz, so raising the rate is covered as well as lowering it.
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    auto out = resample(tone(1000.0, rate, rate * 2, 0.5), rate);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_NEAR(level_db(*out, 0.5), 0.0, 0.1);
  }
}

TEST(Resample, StopsTonesAboveTheOutputBand) {
  struct Case {
    std::uint32_t rate;
    double hz;
  };
  // The output can hold tones up to 8 kHz. Left unfiltered, 9 kHz would fold down to 7 kHz and 15
  // kHz to 1 kHz, where they would be heard; at -80 dB at most a ten-thousandth of the amplitude
  // is left.
  for (const Case& c : {Case{48000, 9000.0}, Case{44100, 9000.0}, Case{48000, 15000.0}}) {
    SCOPED_TRACE(c.hz);
    auto out = resample(tone(c.hz, c.rate, c.rate * 2, 0.5), c.rate);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_LE(level_db(*out, 0.5), -80.0);
  }
}

// A decoder's fade into silence leaves values below the normal floats, over which some processors
// take a hundred times longer; they come out as silence, and the caller's float mode is left as
// it was.
TEST(Resample, CountsValuesBelowTheNormalFloatsAsSilence) {
#if defined(__x86_64__)
  constexpr unsigned kControl = ~0x3fu;  // not the sticky exception flags
  // Arithmetic may set the exception flags, so only the control bits are compared before and
  // after.
  const unsigned mode = _mm_getcsr() & kControl;
#endif
  std::vector<float> faint(48000, std::numeric_limits<float>::denorm_min() * 1000.0f);
  ASSERT_LT(faint.front(), std::numeric_limits<float>::min());
  // Alternating signs cover negative values too. A negative zero in the output still counts as
  // silence, since it compares equal to zero.
  for (std::size_t i = 1; i < faint.size(); i += 2) faint[i] = -faint[i];
  auto out = resample(faint, 48000);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(std::ranges::all_of(*out, [](float v) { return v == 0.0f; }));
#if defined(__x86_64__)
  EXPECT_EQ(_mm_getcsr() & kControl, mode);
#endif
}

TEST(Resample, OutputLagsByHalfTheKernel) {
  std::vector<float> impulse(4096, 0.0f);
  impulse[1000] = 1.0f;
  auto out = resample(impulse, 48000);
  ASSERT_TRUE(out.has_value());
  const auto peak = std::max_element(out->begin(), out->end()) - out->begin();
  // The delay of 128 input samples moves the peak to 1128, and at three input samples to one
  // output sample that is index 376.
  EXPECT_EQ(peak, (1000 + 128) / 3);
}

// Runs blocks straight through one SincResampler, for comparing with what resample() did.
std::vector<float> direct_blocks(std::uint32_t rate, std::vector<std::vector<float>> blocks) {
  // The ratio is output rate over input rate, one third for 48 kHz. One resampler takes all the
  // blocks, so its state carries over from block to block.
  auto r = SincResampler::create(16000.0 / rate);
  EXPECT_TRUE(r.has_value());
  std::vector<float> all;
  for (auto& block : blocks) {
    auto out = r->process(block);
    EXPECT_TRUE(out.has_value());
    all.insert(all.end(), out->begin(), out->end());
  }
  return all;
}

TEST(Resample, WholeBlocksMakeNoTailCall) {
  const auto input = tone(440.0, 48000, 2048, 0.3);
  auto out = resample(input, 48000);
  ASSERT_TRUE(out.has_value());
  const auto expected = direct_blocks(
      48000, {{input.begin(), input.begin() + 1024}, {input.begin() + 1024, input.end()}});
  EXPECT_EQ(*out, expected);
  // 2048 input frames give at most 683 samples. An extra block of zeros would add about 341 more.
  EXPECT_LE(out->size(), 2048u / 3 + 1);
}

TEST(Resample, PartialBlockIsPaddedAndReturnedWhole) {
  const auto input = tone(440.0, 44100, 500, 0.3);
  auto out = resample(input, 44100);
  ASSERT_TRUE(out.has_value());
  std::vector<float> padded = input;
  padded.resize(1024, 0.0f);
  EXPECT_EQ(*out, direct_blocks(44100, {padded}));
  // The padding's output is not trimmed: 500 frames alone would be about 181 samples, while the
  // padded block of 1024 gives about 371.
  EXPECT_GT(out->size(), 500u * 16000 / 44100);
}

TEST(Resample, PushesOfAnySizeGiveTheSameOutput) {
  const auto input = tone(300.0, 22050, 5000, 0.4);
  auto whole = resample(input, 22050);
  ASSERT_TRUE(whole.has_value());
  auto chunked = ChunkedResampler::create(22050);
  ASSERT_TRUE(chunked.has_value());
  // The push sizes run 1, 4, 13, 40, 121, 364, 1093, 1580, 1341 and so on, below and above the
  // block of 1024, so blocks are filled from several pushes and single pushes span a block's end.
  // The last one is cut to the 443 samples left.
  for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 1700 + 1) {
    const std::size_t n = std::min(step, input.size() - at);
    ASSERT_TRUE(chunked->push(std::span(input).subspan(at, n)).has_value());
  }
  auto pieces = std::move(*chunked).finish();
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces, *whole);
}

TEST(Resample, RefusesBadRatesAndBlocks) {
  // Dividing by a rate of zero gives infinity in floating point, and it is the ratio that is
  // refused.
  auto zero = resample(std::vector<float>(10, 0.0f), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "constructing resampler: ratio inf is not a positive finite number");

  auto r = SincResampler::create(0.5);
  ASSERT_TRUE(r.has_value());
  // A short block is refused, not padded; padding is done a level above, in resample().
  auto short_block = r->process(std::vector<float>(1000, 0.0f));
  ASSERT_FALSE(short_block.has_value());
  EXPECT_EQ(short_block.error().message(), "expected 1024 frames, got 1000");
}

}  // namespace
}  // namespace voruduv_studio::worker::audio
