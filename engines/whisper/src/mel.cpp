// Log-mel front end: 400-point frames every 160 samples, periodic Hann window, power spectrum,
// mel filterbank, log10, then the dynamic range clamped to 8 (log10 units) below the maximum.
#include "whisper_engine/mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "thread_pool.h"

namespace whisper_engine {

namespace {

constexpr int kFrameSize = 400;
constexpr int kHop = 160;
constexpr int kBins = kFrameSize / 2 + 1;
constexpr int kReflect = kFrameSize / 2;

using Complex = std::complex<float>;

struct Tables {
  float hann[kFrameSize];
  Complex twiddle[kFrameSize];  // exp(-2 pi i k / 400)
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out{};
    for (int k = 0; k < kFrameSize; ++k) {
      const double a = 2.0 * std::numbers::pi * k / kFrameSize;
      out.hann[k] = static_cast<float>(0.5 * (1.0 - std::cos(a)));
      out.twiddle[k] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a)));
    }
    return out;
  }();
  return t;
}

// Radix-2 decimation in time down to the odd length 25, which is transformed directly.
// `in` is read with `stride`; n * stride == 400 always, so twiddles come from the 400-point table.
void fft(const float* in, int n, int stride, Complex* out) {
  const Tables& t = tables();
  if (n % 2 == 1) {
    for (int k = 0; k < n; ++k) {
      Complex sum(0.0f, 0.0f);
      for (int j = 0; j < n; ++j) sum += in[j * stride] * t.twiddle[(j * k % n) * stride];
      out[k] = sum;
    }
    return;
  }
  const int half = n / 2;
  fft(in, half, stride * 2, out);
  fft(in + stride, half, stride * 2, out + half);
  for (int k = 0; k < half; ++k) {
    const Complex even = out[k];
    const Complex odd = t.twiddle[k * stride] * out[k + half];
    out[k] = even + odd;
    out[k + half] = even - odd;
  }
}

// Non-zero bin range of each band, so the band sums skip the zero weights.
struct BandRange {
  int lo = 0;
  int hi = 0;
};

}  // namespace

Mel compute_mel(std::span<const float> samples, const MelFilters& filters, int threads) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int n_mel = filters.n_mel;
  Mel mel;
  mel.n_mel = n_mel;
  mel.n_len = static_cast<int32_t>((n + 30 * kSampleRate) / kHop);
  mel.n_len_org = static_cast<int32_t>(1 + (n + kReflect - kFrameSize) / kHop);
  mel.data.assign(static_cast<size_t>(n_mel) * static_cast<size_t>(mel.n_len), 0.0f);

  // The signal with its reflected start; everything past it is zero.
  const int64_t reflect = std::min<int64_t>(kReflect, std::max<int64_t>(n - 1, 0));
  std::vector<float> padded(static_cast<size_t>(kReflect + n + kFrameSize), 0.0f);
  for (int64_t k = 1; k <= reflect; ++k) padded[static_cast<size_t>(kReflect - k)] = samples[static_cast<size_t>(k)];
  std::copy(samples.begin(), samples.end(), padded.begin() + kReflect);
  const int64_t signal_end = kReflect + n;

  std::vector<BandRange> ranges(static_cast<size_t>(n_mel));
  for (int j = 0; j < n_mel; ++j) {
    const float* w = filters.data.data() + static_cast<size_t>(j) * kBins;
    int lo = 0;
    int hi = kBins;
    while (lo < hi && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    ranges[static_cast<size_t>(j)] = {lo, hi};
  }

  const float silent = static_cast<float>(std::log10(1e-10));
  const Tables& t = tables();
  detail::ThreadPool pool(std::max(1, threads));
  pool.parallel_ranges(mel.n_len, [&](int64_t begin, int64_t end) {
    float frame[kFrameSize];
    Complex spectrum[kFrameSize];
    double power[kBins];
    for (int64_t i = begin; i < end; ++i) {
      const int64_t start = i * kHop;
      if (start >= signal_end) {
        for (int j = 0; j < n_mel; ++j) mel.data[static_cast<size_t>(j * int64_t{mel.n_len} + i)] = silent;
        continue;
      }
      for (int k = 0; k < kFrameSize; ++k) {
        const int64_t at = start + k;
        frame[k] = at < signal_end ? padded[static_cast<size_t>(at)] * t.hann[k] : 0.0f;
      }
      fft(frame, kFrameSize, 1, spectrum);
      for (int b = 0; b < kBins; ++b) {
        const float re = spectrum[b].real();
        const float im = spectrum[b].imag();
        power[b] = static_cast<double>(re * re + im * im);
      }
      for (int j = 0; j < n_mel; ++j) {
        const float* w = filters.data.data() + static_cast<size_t>(j) * kBins;
        double sum = 0.0;
        for (int b = ranges[static_cast<size_t>(j)].lo; b < ranges[static_cast<size_t>(j)].hi; ++b) {
          sum += static_cast<double>(w[b]) * power[b];
        }
        mel.data[static_cast<size_t>(j * int64_t{mel.n_len} + i)] =
            static_cast<float>(std::log10(std::max(sum, 1e-10)));
      }
    }
  });

  float max_value = -1e20f;
  for (float v : mel.data) max_value = std::max(max_value, v);
  const float floor_value = max_value - 8.0f;
  for (float& v : mel.data) v = (std::max(v, floor_value) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace whisper_engine
