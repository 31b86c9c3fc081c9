#include "worker/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace voruduv_studio::worker::audio {
namespace {

// Decoders leave values too small for a normal float in the fade into silence, and some
// processors take a hundred times longer over every multiply-add that meets one (an hour of
// silence took minutes). They are far below hearing, so while it resamples a thread counts them,
// and what would round to them, as zero.
class SubnormalsAsZero {
 public:
#if defined(__x86_64__)
  SubnormalsAsZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~SubnormalsAsZero() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

constexpr std::size_t kTaps = 256;
constexpr std::size_t kPhases = 256;
constexpr double kCutoff = 0.95;

// Four-term Blackman-Harris at x in [0, 1] across the kernel, squared for a deeper stopband.
double window(double x) {
  const double a = 2.0 * std::numbers::pi * x;
  const double bh =
      0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
  return bh * bh;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Kernel q (0..kPhases) serves outputs that fall q/kPhases of the way past an input sample; tap j
// weighs the input 127 - j samples before that point. Phase kPhases repeats phase 0 shifted by
// one tap so interpolation never wraps. Normalised to unit gain at DC.
std::vector<float> make_phases(double cutoff) {
  std::vector<double> raw((kPhases + 1) * kTaps);
  double sum = 0.0;
  for (std::size_t q = 0; q <= kPhases; ++q) {
    for (std::size_t j = 0; j < kTaps; ++j) {
      const double d = static_cast<double>(q) / kPhases + (kTaps / 2 - 1) - static_cast<double>(j);
      const double v = window((d + kTaps / 2) / kTaps) * sinc(cutoff * d);
      raw[q * kTaps + j] = v;
      if (q < kPhases) sum += v;
    }
  }
  const double gain = sum / kPhases;
  std::vector<float> phases(raw.size());
  std::transform(raw.begin(), raw.end(), phases.begin(),
                 [gain](double v) { return static_cast<float>(v / gain); });
  return phases;
}

// Two dot products of one input window with two kernels. Four-wide lanes map onto the baseline
// vector registers; two accumulators per product keep the adds from waiting on each other.
std::pair<float, float> dot2_baseline(const float* x, const float* ka, const float* kb) {
  using Lane = float __attribute__((vector_size(16), aligned(4), may_alias));
  const auto at = [](const float* p) { return *reinterpret_cast<const Lane*>(p); };
  Lane a0 = {}, a1 = {}, b0 = {}, b1 = {};
  for (std::size_t j = 0; j < kTaps; j += 8) {
    const Lane v0 = at(x + j);
    const Lane v1 = at(x + j + 4);
    a0 += v0 * at(ka + j);
    a1 += v1 * at(ka + j + 4);
    b0 += v0 * at(kb + j);
    b1 += v1 * at(kb + j + 4);
  }
  const Lane a = a0 + a1;
  const Lane b = b0 + b1;
  return {a[0] + a[1] + a[2] + a[3], b[0] + b[1] + b[2] + b[3]};
}

#if defined(__x86_64__)
// The same with eight-wide lanes and fused multiply-adds, for processors that have them; this is
// where nearly all of the resampling time goes.
__attribute__((target("avx2,fma"))) std::pair<float, float> dot2_avx2(const float* x,
                                                                      const float* ka,
                                                                      const float* kb) {
  using Lane = float __attribute__((vector_size(32), aligned(4), may_alias));
  Lane a0 = {}, a1 = {}, b0 = {}, b1 = {};
  for (std::size_t j = 0; j < kTaps; j += 16) {
    const Lane v0 = *reinterpret_cast<const Lane*>(x + j);
    const Lane v1 = *reinterpret_cast<const Lane*>(x + j + 8);
    a0 += v0 * *reinterpret_cast<const Lane*>(ka + j);
    a1 += v1 * *reinterpret_cast<const Lane*>(ka + j + 8);
    b0 += v0 * *reinterpret_cast<const Lane*>(kb + j);
    b1 += v1 * *reinterpret_cast<const Lane*>(kb + j + 8);
  }
  const Lane a = a0 + a1;
  const Lane b = b0 + b1;
  return {a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7],
          b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + b[7]};
}
#endif

auto pick_dot2() -> std::pair<float, float> (*)(const float*, const float*, const float*) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return dot2_avx2;
#endif
  return dot2_baseline;
}

}  // namespace

Result<SincResampler> SincResampler::create(double ratio, double max_relative_ratio) {
  if (!std::isfinite(ratio) || ratio <= 0.0) {
    return fail(ErrorKind::kInvalid,
                fmt::format("ratio {} is not a positive finite number", ratio));
  }
  if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0) {
    return fail(ErrorKind::kInvalid,
                fmt::format("largest relative ratio change {} is below 1", max_relative_ratio));
  }
  // Going down in rate, the band must stop below the output's Nyquist frequency.
  const double cutoff = ratio < 1.0 ? kCutoff * ratio : kCutoff;
  return SincResampler(ratio, make_phases(cutoff));
}

SincResampler::SincResampler(double ratio, std::vector<float> phases)
    : step_(1.0 / ratio),
      phases_(std::move(phases)),
      dot2_(pick_dot2()),
      history_(kTaps + kChunkFrames, 0.0f) {}

Result<std::span<const float>> SincResampler::process(std::span<const float> block) {
  if (block.size() != kChunkFrames) {
    return fail(ErrorKind::kInvalid,
                fmt::format("expected {} frames, got {}", kChunkFrames, block.size()));
  }
  const SubnormalsAsZero flush;
  std::copy(history_.end() - kTaps, history_.end(), history_.begin());
  std::copy(block.begin(), block.end(), history_.begin() + kTaps);

  // Output k centres on input time k * step - kTaps/2, whose kernel reaches forward to input
  // floor(k * step); emit every output whose reach lies inside what has arrived.
  const std::int64_t last = consumed_ + static_cast<std::int64_t>(kChunkFrames) - 1;
  out_.clear();
  for (;;) {
    const double t = static_cast<double>(next_out_) * step_;
    const auto whole = static_cast<std::int64_t>(std::floor(t));
    if (whole > last) break;
    const double pos = (t - static_cast<double>(whole)) * kPhases;
    const auto q = std::min(static_cast<std::size_t>(pos), kPhases - 1);
    const auto r = static_cast<float>(pos - static_cast<double>(q));
    const float* x = history_.data() + (whole - consumed_ + 1);
    const auto [a, b] = dot2_(x, phases_.data() + q * kTaps, phases_.data() + (q + 1) * kTaps);
    out_.push_back(a + r * (b - a));
    ++next_out_;
  }
  consumed_ += static_cast<std::int64_t>(kChunkFrames);
  return std::span<const float>(out_);
}

Result<ChunkedResampler> ChunkedResampler::create(std::uint32_t source_rate,
                                                  std::size_t expected_input) {
  auto resampler = SincResampler::create(static_cast<double>(kTargetRate) / source_rate);
  if (!resampler) return wrap(std::move(resampler), "constructing resampler");
  const auto reserve =
      static_cast<std::size_t>(static_cast<double>(expected_input) * kTargetRate / source_rate) +
      kChunkFrames;
  return ChunkedResampler(std::move(*resampler), reserve, nullptr);
}

Result<ChunkedResampler> ChunkedResampler::streaming(std::uint32_t source_rate, SampleSink sink) {
  auto resampler = SincResampler::create(static_cast<double>(kTargetRate) / source_rate);
  if (!resampler) return wrap(std::move(resampler), "constructing resampler");
  return ChunkedResampler(std::move(*resampler), 0, std::move(sink));
}

ChunkedResampler::ChunkedResampler(SincResampler resampler, std::size_t reserve, SampleSink sink)
    : resampler_(std::move(resampler)), sink_(std::move(sink)) {
  pending_.reserve(kChunkFrames);
  output_.reserve(reserve);
}

Status ChunkedResampler::run_block(std::span<const float> block) {
  auto out = resampler_.process(block);
  if (!out) return wrap(std::move(out), "resampling");
  if (sink_) return sink_(*out);
  output_.insert(output_.end(), out->begin(), out->end());
  return {};
}

Status ChunkedResampler::push(std::span<const float> samples) {
  if (!pending_.empty()) {
    const std::size_t take = std::min(kChunkFrames - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() < kChunkFrames) return {};
    if (auto st = run_block(pending_); !st) return st;
    pending_.clear();
  }
  while (samples.size() >= kChunkFrames) {
    if (auto st = run_block(samples.first(kChunkFrames)); !st) return st;
    samples = samples.subspan(kChunkFrames);
  }
  pending_.assign(samples.begin(), samples.end());
  return {};
}

Result<std::vector<float>> ChunkedResampler::finish() && {
  if (!pending_.empty()) {
    pending_.resize(kChunkFrames, 0.0f);
    auto out = resampler_.process(pending_);
    if (!out) return wrap(std::move(out), "resampling tail");
    if (sink_) {
      if (auto taken = sink_(*out); !taken) return std::unexpected(std::move(taken.error()));
    } else {
      output_.insert(output_.end(), out->begin(), out->end());
    }
    pending_.clear();
  }
  return std::move(output_);
}

Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate) {
  auto chunked = ChunkedResampler::create(rate, samples.size());
  if (!chunked) return std::unexpected(std::move(chunked.error()));
  if (auto st = chunked->push(samples); !st) return std::unexpected(std::move(st.error()));
  return std::move(*chunked).finish();
}

}  // namespace voruduv_studio::worker::audio
