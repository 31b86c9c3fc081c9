// Log-mel front end: 400-point frames every 160 samples, periodic Hann window, power spectrum,
// mel filterbank, log10, then the dynamic range clamped to 8 (log10 units) below the maximum.
#include "whisper_engine/mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "mel_frames.h"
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

// Log10 band powers of frames [first, first + count): `padded` holds the signal with its
// reflected start from padded index `origin` on, and is zero from `signal_end`; band j of frame
// first + f goes to out[j * stride + f].
void log_frames(const float* padded, int64_t origin, int64_t signal_end, int64_t first, int64_t count,
                const MelFilters& filters, const std::vector<BandRange>& ranges, detail::ThreadPool& pool,
                float* out, int64_t stride) {
  const int n_mel = filters.n_mel;
  const float silent = static_cast<float>(std::log10(1e-10));
  const Tables& t = tables();
  pool.parallel_ranges(count, [&](int64_t begin, int64_t end) {
    float frame[kFrameSize];
    Complex spectrum[kFrameSize];
    double power[kBins];
    for (int64_t f = begin; f < end; ++f) {
      const int64_t start = (first + f) * kHop;
      if (start >= signal_end) {
        for (int j = 0; j < n_mel; ++j) out[j * stride + f] = silent;
        continue;
      }
      for (int k = 0; k < kFrameSize; ++k) {
        const int64_t at = start + k;
        frame[k] = at < signal_end ? padded[at - origin] * t.hann[k] : 0.0f;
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
        out[j * stride + f] = static_cast<float>(std::log10(std::max(sum, 1e-10)));
      }
    }
  });
}

std::vector<BandRange> band_ranges(const MelFilters& filters) {
  std::vector<BandRange> ranges(static_cast<size_t>(filters.n_mel));
  for (int j = 0; j < filters.n_mel; ++j) {
    const float* w = filters.data.data() + static_cast<size_t>(j) * kBins;
    int lo = 0;
    int hi = kBins;
    while (lo < hi && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    ranges[static_cast<size_t>(j)] = {lo, hi};
  }
  return ranges;
}

void normalise(std::span<float> values, float peak) {
  const float floor_value = peak - 8.0f;
  for (float& v : values) v = (std::max(v, floor_value) + 4.0f) / 4.0f;
}

// Frames a spectrogram of n samples has, 30 s of padding included, and frames of real content.
int32_t total_frames(int64_t n) { return static_cast<int32_t>((n + 30 * kSampleRate) / kHop); }
int32_t content_frames(int64_t n) { return static_cast<int32_t>(1 + (n + kReflect - kFrameSize) / kHop); }

// Padded samples [begin, end) of a source (padded index p is sample p - kReflect), the reflected
// start and the zeros past the end included.
Status read_padded(const SampleSource& source, int64_t begin, int64_t end, std::vector<float>& out) {
  const int64_t n = source.size();
  out.assign(static_cast<size_t>(end - begin), 0.0f);
  const int64_t lo = std::max<int64_t>(begin, kReflect);
  const int64_t hi = std::min<int64_t>(end, kReflect + n);
  if (lo < hi) {
    if (auto read = source.read(lo - kReflect, {out.data() + (lo - begin), static_cast<size_t>(hi - lo)}); !read) {
      return read;
    }
  }
  // The reflected start: padded[kReflect - k] = sample k for 1 <= k <= min(kReflect, n - 1).
  const int64_t reflect = std::min<int64_t>(kReflect, std::max<int64_t>(n - 1, 0));
  if (begin < kReflect && reflect > 0) {
    std::vector<float> head(static_cast<size_t>(reflect + 1));
    if (auto read = source.read(0, head); !read) return read;
    for (int64_t k = 1; k <= reflect; ++k) {
      const int64_t p = kReflect - k;
      if (p >= begin && p < end) out[static_cast<size_t>(p - begin)] = head[static_cast<size_t>(k)];
    }
  }
  return {};
}

// Frames read from a source in one piece: 30 s, as a window.
constexpr int64_t kPieceFrames = kWindowFrames;

}  // namespace

Mel compute_mel(std::span<const float> samples, const MelFilters& filters, int threads) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int n_mel = filters.n_mel;
  Mel mel;
  mel.n_mel = n_mel;
  mel.n_len = total_frames(n);
  mel.n_len_org = content_frames(n);
  mel.data.assign(static_cast<size_t>(n_mel) * static_cast<size_t>(mel.n_len), 0.0f);

  // The signal with its reflected start; everything past it is zero.
  const int64_t reflect = std::min<int64_t>(kReflect, std::max<int64_t>(n - 1, 0));
  std::vector<float> padded(static_cast<size_t>(kReflect + n + kFrameSize), 0.0f);
  for (int64_t k = 1; k <= reflect; ++k) padded[static_cast<size_t>(kReflect - k)] = samples[static_cast<size_t>(k)];
  std::copy(samples.begin(), samples.end(), padded.begin() + kReflect);

  detail::ThreadPool pool(std::max(1, threads));
  log_frames(padded.data(), 0, kReflect + n, 0, mel.n_len, filters, band_ranges(filters), pool, mel.data.data(),
             mel.n_len);

  float max_value = -1e20f;
  for (float v : mel.data) max_value = std::max(max_value, v);
  normalise(mel.data, max_value);
  return mel;
}

Status SpanSource::read(int64_t offset, std::span<float> out) const {
  if (offset < 0 || offset + static_cast<int64_t>(out.size()) > size()) return fail("sample read out of range");
  std::copy_n(samples_.begin() + offset, out.size(), out.begin());
  return {};
}

namespace detail {

Result<float> mel_peak(const SampleSource& source, const MelFilters& filters, ThreadPool& pool,
                       const std::atomic<bool>* cancel) {
  const int64_t n = source.size();
  const int64_t frames = total_frames(n);
  const std::vector<BandRange> ranges = band_ranges(filters);
  std::vector<float> padded;
  std::vector<float> values;
  float peak = -1e20f;
  for (int64_t first = 0; first < frames; first += kPieceFrames) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return fail("transcription cancelled");
    const int64_t count = std::min(kPieceFrames, frames - first);
    const int64_t begin = first * kHop;
    if (begin >= kReflect + n) {
      // Every later frame is silent.
      peak = std::max(peak, static_cast<float>(std::log10(1e-10)));
      break;
    }
    if (auto read = read_padded(source, begin, (first + count - 1) * kHop + kFrameSize, padded); !read) {
      return std::unexpected(read.error());
    }
    values.resize(static_cast<size_t>(filters.n_mel * count));
    log_frames(padded.data(), begin, kReflect + n, first, count, filters, ranges, pool, values.data(), count);
    for (float v : values) peak = std::max(peak, v);
  }
  return peak;
}

Status mel_frames(const SampleSource& source, const MelFilters& filters, ThreadPool& pool, int64_t first,
                  int32_t count, float peak, Mel& out) {
  const int64_t n = source.size();
  out.n_mel = filters.n_mel;
  out.n_len = count;
  out.n_len_org = std::max<int32_t>(0, std::min<int32_t>(count, static_cast<int32_t>(content_frames(n) - first)));
  out.data.assign(static_cast<size_t>(filters.n_mel) * static_cast<size_t>(count), 0.0f);
  if (count <= 0) return {};
  const int64_t begin = first * kHop;
  std::vector<float> padded;
  if (auto read = read_padded(source, begin, (first + count - 1) * kHop + kFrameSize, padded); !read) return read;
  log_frames(padded.data(), begin, kReflect + n, first, count, filters, band_ranges(filters), pool, out.data.data(),
             count);
  normalise(out.data, peak);
  return {};
}

Result<bool> frames_silent(const SampleSource& source, int64_t first, int32_t count) {
  if (count <= 0) return true;
  std::vector<float> padded;
  if (auto read = read_padded(source, first * kHop, (first + count - 1) * kHop + kFrameSize, padded); !read) {
    return std::unexpected(read.error());
  }
  // Four 16-bit steps (about -78 dBFS): an Opus decoder's floor after sound stays within them,
  // while the quietest speech a microphone gives is tens of steps above.
  constexpr float kFloor = 1.0f / 8192.0f;
  return std::all_of(padded.begin(), padded.end(), [](float v) { return std::fabs(v) <= kFloor; });
}

int32_t mel_total_frames(int64_t samples) { return total_frames(samples); }
int32_t mel_content_frames(int64_t samples) { return content_frames(samples); }

}  // namespace detail
}  // namespace whisper_engine
