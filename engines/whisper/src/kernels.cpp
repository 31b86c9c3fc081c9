// The portable and AVX2 forms of the f16 products, and the choice among the sets.
#include "kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "simd.h"
#include "tensor_types.h"
#include "whisper_engine/context.h"

namespace whisper_engine::detail {

#if defined(WHISPER_AVX512_KERNELS)
extern const Kernels kAvx512Kernels;      // kernels_avx512.cpp
extern const Kernels kAvx512VnniKernels;  // the same with the 16-bit dot products
#endif

// The 256-bit quantized products, which the AVX-512 set takes as well.
void avx2_quant_rows(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                     const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y);

// The 256-bit f16 products of one row of x, which the AVX-512 set takes as well.
void avx2_f16_row(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x,
                  const float* bias, float* y);

bool has_quant_rows(TensorType type) { return type == TensorType::kQ8_0 || type == TensorType::kQ5_0; }

void quantize_activations(const float* x, int64_t m, int64_t k, int16_t* values, float* scales) {
  for (int64_t b = 0; b < m * k / 32; ++b) {
    const float* v = x + b * 32;
    float largest = 0.0f;
    for (int t = 0; t < 32; ++t) largest = std::max(largest, std::fabs(v[t]));
    scales[b] = largest / 32767.0f;
    const float inverse = largest > 0.0f ? 32767.0f / largest : 0.0f;
    for (int t = 0; t < 32; ++t) {
      // Round to nearest by adding and taking away 1.5 * 2^23, which loops vectorise.
      const float rounded = (v[t] * inverse + 12582912.0f) - 12582912.0f;
      values[b * 32 + t] = static_cast<int16_t>(static_cast<int32_t>(rounded));
    }
  }
}

namespace {

uint16_t load_u16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

constexpr int64_t block_bytes(TensorType type) { return type == TensorType::kQ8_0 ? 34 : 22; }

// The 32 values of one stored block without its scale: q8_0 as stored, q5_0 less 16.
void block_values(TensorType type, const uint8_t* b, int* out) {
  if (type == TensorType::kQ8_0) {
    for (int j = 0; j < 32; ++j) out[j] = static_cast<int8_t>(b[2 + j]);
    return;
  }
  uint32_t qh = 0;
  std::memcpy(&qh, b + 2, 4);
  const uint8_t* qs = b + 6;
  for (int j = 0; j < 16; ++j) {
    out[j] = ((qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1) << 4)) - 16;
    out[j + 16] = ((qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4)) - 16;
  }
}

void scalar_quant_rows(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                       const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y) {
  const int64_t blocks = k / 32;
  const int64_t stride = blocks * block_bytes(type);
  int values[32];
  for (int64_t r = r0; r < r1; ++r) {
    for (int64_t i = 0; i < m; ++i) {
      const uint8_t* b = w + r * stride;
      float sum = 0.0f;
      for (int64_t jb = 0; jb < blocks; ++jb, b += block_bytes(type)) {
        block_values(type, b, values);
        const int16_t* x = xq + i * k + jb * 32;
        int32_t block = 0;
        for (int t = 0; t < 32; ++t) block += values[t] * x[t];
        sum += static_cast<float>(block) * (f16_to_f32(load_u16(b)) * xs[i * blocks + jb]);
      }
      y[i * n + r] = sum + (bias ? bias[r] : 0.0f);
    }
  }
}

void scalar_rows(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x, int64_t m,
                 const float* bias, float* y) {
  for (int64_t r = r0; r < r1; ++r) {
    const uint16_t* row = w + r * k;
    for (int64_t i = 0; i < m; ++i) {
      const float* xi = x + i * k;
      float sum = 0.0f;
      for (int64_t j = 0; j < k; ++j) sum += f16_to_f32(row[j]) * xi[j];
      y[i * n + r] = sum + (bias ? bias[r] : 0.0f);
    }
  }
}

void scalar_matvec(const uint16_t* a, int64_t rows, int64_t cols, const float* x, float scale, float* out) {
  for (int64_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (int64_t c = 0; c < cols; ++c) sum += f16_to_f32(a[r * cols + c]) * x[c];
    out[r] = scale * sum;
  }
}

void scalar_vecmat(const uint16_t* a, int64_t rows, int64_t cols, const float* s, float* out) {
  for (int64_t c = 0; c < cols; ++c) out[c] = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) out[c] += s[r] * f16_to_f32(a[r * cols + c]);
  }
}

constexpr Kernels kScalarKernels{KernelSet::kScalar, "scalar+openblas", scalar_rows, scalar_matvec,
                                 scalar_vecmat, scalar_quant_rows, nullptr, nullptr};

#if defined(WHISPER_SIMD)
// Lane q holds the sum of the lanes of v[q].
inline __m256 sum_lanes8(const __m256 v[8]) {
  const __m256 t0 = _mm256_hadd_ps(v[0], v[1]);
  const __m256 t1 = _mm256_hadd_ps(v[2], v[3]);
  const __m256 t2 = _mm256_hadd_ps(v[4], v[5]);
  const __m256 t3 = _mm256_hadd_ps(v[6], v[7]);
  const __m256 u0 = _mm256_hadd_ps(t0, t1);
  const __m256 u1 = _mm256_hadd_ps(t2, t3);
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

float dot_tail(const uint16_t* w, const float* x, int64_t from, int64_t k) {
  float sum = 0.0f;
  for (int64_t j = from; j < k; ++j) sum += f16_to_f32(w[j]) * x[j];
  return sum;
}

// How far ahead of a pass over quantized rows the next pass's stretch is fetched.
constexpr int64_t kFarAhead = 16384;

// How far ahead in its own stretch each row of a pass over kStreams stretches is fetched.
constexpr int64_t kStreamAhead = 2048;

// What a pass over a group of rows fetches: nothing, or the next group into the first-level cache.
enum class Ahead { kNothing, kNext };

// Eight neighbouring rows of w (k values each) against x; lane q is row q . x. The eight rows are
// one contiguous stretch of memory, and so is the next group, which eight strided streams keep
// the hardware prefetcher from finding.
template <Ahead kAhead>
[[gnu::always_inline]] inline __m256 dot8(const uint16_t* rows, int64_t k, const float* x) {
  const int64_t k8 = k / 8 * 8;
  const char* next = reinterpret_cast<const char*>(rows + 8 * k);
  __m256 acc[8];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (int64_t j = 0; j < k8; j += 8) {
    const char* p = next + j * 16;  // 128 bytes of the next group per 128 bytes of this one
    if constexpr (kAhead == Ahead::kNext) {
      _mm_prefetch(p, _MM_HINT_T0);
      _mm_prefetch(p + 64, _MM_HINT_T0);
    }
    const __m256 xv = _mm256_loadu_ps(x + j);
    for (int q = 0; q < 8; ++q) acc[q] = _mm256_fmadd_ps(load_f16(rows + q * k + j), xv, acc[q]);
  }
  __m256 sums = sum_lanes8(acc);
  if (k8 < k) {
    alignas(32) float tail[8];
    for (int q = 0; q < 8; ++q) tail[q] = dot_tail(rows + q * k, x, k8, k);
    sums = _mm256_add_ps(sums, _mm256_load_ps(tail));
  }
  return sums;
}

// Two neighbouring rows of w against four rows of x (stride k), each weight converted once for
// all four; lane 4 * q + c is row q . x_c. With kNext, the same two rows of the next group (which
// starts 8 * k values on) are fetched.
template <Ahead kAhead>
[[gnu::always_inline]] inline __m256 dot2x4(const uint16_t* rows, int64_t k, const float* x) {
  const int64_t k8 = k / 8 * 8;
  const char* next = reinterpret_cast<const char*>(rows + 8 * k);
  __m256 acc[8];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (int64_t j = 0; j < k8; j += 8) {
    if constexpr (kAhead == Ahead::kNext) _mm_prefetch(next + j * 4, _MM_HINT_T0);  // 32 bytes a step
    __m256 xv[4];
    for (int c = 0; c < 4; ++c) {
      xv[c] = _mm256_loadu_ps(x + c * k + j);
      asm("" : "+x"(xv[c]));  // loaded once into a register, not once per row of w
    }
    const __m256 w0 = load_f16(rows + j);
    const __m256 w1 = load_f16(rows + k + j);
    for (int c = 0; c < 4; ++c) {
      acc[c] = _mm256_fmadd_ps(w0, xv[c], acc[c]);
      acc[4 + c] = _mm256_fmadd_ps(w1, xv[c], acc[4 + c]);
    }
  }
  __m256 sums = sum_lanes8(acc);
  if (k8 < k) {
    alignas(32) float tail[8];
    for (int q = 0; q < 2; ++q) {
      for (int c = 0; c < 4; ++c) tail[4 * q + c] = dot_tail(rows + q * k, x + c * k, k8, k);
    }
    sums = _mm256_add_ps(sums, _mm256_load_ps(tail));
  }
  return sums;
}

float dot1(const uint16_t* row, int64_t k, const float* x) {
  const int64_t k8 = k / 8 * 8;
  __m256 a = _mm256_setzero_ps();
  for (int64_t j = 0; j < k8; j += 8) a = _mm256_fmadd_ps(load_f16(row + j), _mm256_loadu_ps(x + j), a);
  return hsum(a) + dot_tail(row, x, k8, k);
}

// How many stretches of rows one row of x is taken against side by side. One core reads memory
// fastest with a few sequential streams, which the hardware prefetcher follows by itself; eight
// rows read side by side (strided streams) or software prefetches came out slower.
constexpr int kStreams = 4;

// Row p of `rows` (k values each, from any addresses) . x in the lanes of out[p].
template <int S>
[[gnu::always_inline]] inline void dots(const uint16_t* const* rows, int64_t k, const float* x, __m256* out) {
  const int64_t k8 = k / 8 * 8;
  __m256 acc[S];
  for (auto& a : acc) a = _mm256_setzero_ps();
  for (int64_t j = 0; j < k8; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
    for (int p = 0; p < S; ++p) acc[p] = _mm256_fmadd_ps(load_f16(rows[p] + j), xv, acc[p]);
  }
  for (int p = 0; p < S; ++p) {
    out[p] = k8 < k ? _mm256_add_ps(acc[p], _mm256_setr_ps(dot_tail(rows[p], x, k8, k), 0, 0, 0, 0, 0, 0, 0))
                    : acc[p];
  }
}

// y[r] = scale * (row r . x) + bias[r] for rows [r0, r1); a null bias adds nothing. The rows are
// kStreams stretches of whole groups of eight, each read in address order, and what is left over.
void rows_of_one(const uint16_t* w, int64_t k, int64_t r0, int64_t r1, const float* x, const float* bias,
                 float scale, float* y) {
  const __m256 s = _mm256_set1_ps(scale);
  auto store8 = [&](int64_t r, __m256 dots8) {
    __m256 sums = _mm256_mul_ps(dots8, s);
    if (bias) sums = _mm256_add_ps(sums, _mm256_loadu_ps(bias + r));
    _mm256_storeu_ps(y + r, sums);
  };
  const int64_t span = (r1 - r0) / (8 * kStreams) * 8;  // rows a stretch
  for (int64_t g = 0; g < span; g += 8) {
    __m256 v[kStreams][8];
    for (int q = 0; q < 8; ++q) {
      const uint16_t* rows[kStreams];
      __m256 out[kStreams];
      for (int p = 0; p < kStreams; ++p) rows[p] = w + (r0 + p * span + g + q) * k;
      dots<kStreams>(rows, k, x, out);
      for (int p = 0; p < kStreams; ++p) v[p][q] = out[p];
    }
    for (int p = 0; p < kStreams; ++p) store8(r0 + p * span + g, sum_lanes8(v[p]));
  }
  int64_t r = r0 + kStreams * span;
  for (; r + 8 <= r1; r += 8) store8(r, dot8<Ahead::kNothing>(w + r * k, k, x));
  for (; r < r1; ++r) y[r] = scale * dot1(w + r * k, k, x) + (bias ? bias[r] : 0.0f);
}

void avx2_rows(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x, int64_t m,
               const float* bias, float* y) {
  if (m == 1) {
    rows_of_one(w, k, r0, r1, x, bias, 1.0f, y);
    return;
  }
  // Several rows of x: each group of eight rows of w is taken against all of them while it is in
  // the first-level cache, four rows of x at a time, fetching the next group once. Without the
  // far prefetch here: with five rows of x it cost a fifth of the speed, its lines pushing out the
  // group being read again.
  int64_t r = r0;
  for (; r + 8 <= r1; r += 8) {
    const uint16_t* rows = w + r * k;
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      for (int64_t q0 = 0; q0 < 8; q0 += 2) {
        alignas(32) float sums[8];
        _mm256_store_ps(sums, i == 0 ? dot2x4<Ahead::kNext>(rows + q0 * k, k, x)
                                     : dot2x4<Ahead::kNothing>(rows + q0 * k, k, x + i * k));
        for (int q = 0; q < 2; ++q) {
          for (int c = 0; c < 4; ++c) {
            y[(i + c) * n + r + q0 + q] = sums[4 * q + c] + (bias ? bias[r + q0 + q] : 0.0f);
          }
        }
      }
    }
    for (; i < m; ++i) {
      __m256 sums = i == 0 ? dot8<Ahead::kNext>(rows, k, x) : dot8<Ahead::kNothing>(rows, k, x + i * k);
      if (bias) sums = _mm256_add_ps(sums, _mm256_loadu_ps(bias + r));
      _mm256_storeu_ps(y + i * n + r, sums);
    }
  }
  for (int64_t i = 0; i < m; ++i) rows_of_one(w, k, r, r1, x + i * k, bias, 1.0f, y + i * n);
}

void avx2_matvec(const uint16_t* a, int64_t rows, int64_t cols, const float* x, float scale, float* out) {
  rows_of_one(a, cols, 0, rows, x, nullptr, scale, out);
}

void avx2_vecmat(const uint16_t* a, int64_t rows, int64_t cols, const float* s, float* out) {
  // A head's values are short rows in order; they are read as kStreams stretches side by side,
  // since one stretch alone keeps too few loads in flight to hide memory latency. All of them
  // add into the same sums.
  const int64_t span = rows / kStreams;
  int64_t c = 0;
  // Up to 64 columns in registers per pass over the rows.
  for (; c + 64 <= cols; c += 64) {
    __m256 acc[8];
    for (auto& v : acc) v = _mm256_setzero_ps();
    auto add_row = [&](int64_t r) {
      const __m256 sv = _mm256_set1_ps(s[r]);
      const uint16_t* row = a + r * cols + c;
      for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(load_f16(row + 8 * j), sv, acc[j]);
    };
    for (int64_t r = 0; r < span; ++r) {
      for (int p = 0; p < kStreams; ++p) add_row(p * span + r);
    }
    for (int64_t r = kStreams * span; r < rows; ++r) add_row(r);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(out + c + 8 * j, acc[j]);
  }
  for (; c < cols; ++c) {
    float sum = 0.0f;
    for (int64_t r = 0; r < rows; ++r) sum += s[r] * f16_to_f32(a[r * cols + c]);
    out[c] = sum;
  }
}

// The 32 values of a stored block without the scale, as two vectors of 16-bit integers.
template <TensorType kType>
[[gnu::always_inline]] inline void block_words(const uint8_t* b, __m256i& lo, __m256i& hi) {
  if constexpr (kType == TensorType::kQ8_0) {
    lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2)));
    hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18)));
  } else {
    const __m256i v = q5_0_values(b);
    lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v));
    hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1));
  }
}

// What a pass over quantized rows fetches: the next pass's stretch, when its rows are neighbours,
// or what follows each row in its own stretch, when they lie in kStreams stretches apart.
enum class Fetch { kNextPass, kOwnStretch };

// R rows of w, `gap` bytes apart, against M rows of x (stride k): out[q * M + i] = row q . x_i.
// Each block is widened once for all M rows of x; its products with a row of x sum in 32-bit
// integers (at most 4 * 128 * 32767 a lane), then take the two scales.
template <TensorType kType, int R, int M, Fetch kFetch = Fetch::kNextPass>
[[gnu::always_inline]] inline void rows_tile(const uint8_t* rows, int64_t gap, int64_t k, const int16_t* xq,
                                             const float* xs, float* out) {
  constexpr int64_t kBytes = block_bytes(kType);
  const int64_t blocks = k / 32;
  __m256 acc[R * M];
  for (auto& a : acc) a = _mm256_setzero_ps();
  // Neighbouring rows: the pass reads R * gap bytes from `rows` on; the next pass's stretch is
  // fetched at the same pace, kFarAhead on, since the rows alone keep too few loads in flight.
  const char* ahead = reinterpret_cast<const char*>(rows) + R * gap + kFarAhead;
  for (int64_t jb = 0; jb < blocks; ++jb) {
    const int16_t* xj = xq + jb * 32;
    if constexpr (kFetch == Fetch::kNextPass) {
      const char* fetch = ahead + jb * R * kBytes;
      for (int64_t f = 0; f < R * kBytes; f += 64) _mm_prefetch(fetch + f, _MM_HINT_T0);
    } else {
      for (int q = 0; q < R; ++q) {
        _mm_prefetch(reinterpret_cast<const char*>(rows) + q * gap + jb * kBytes + kStreamAhead, _MM_HINT_T0);
      }
    }
    for (int q = 0; q < R; ++q) {
      const uint8_t* b = rows + q * gap + jb * kBytes;
      __m256i lo, hi;
      block_words<kType>(b, lo, hi);
      const float dw = _cvtsh_ss(load_u16(b));
      for (int i = 0; i < M; ++i) {
        const __m256i* x = reinterpret_cast<const __m256i*>(xj + i * k);
        const __m256i p = _mm256_add_epi32(_mm256_madd_epi16(lo, _mm256_loadu_si256(x)),
                                           _mm256_madd_epi16(hi, _mm256_loadu_si256(x + 1)));
        acc[q * M + i] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(dw * xs[i * blocks + jb]), acc[q * M + i]);
      }
    }
  }
  for (int t = 0; t < R * M; ++t) out[t] = hsum(acc[t]);
}

// Rows [r0, r1) of w against rows [i0, i0 + M) of x, R rows of w a pass.
template <TensorType kType, int R, int M>
void rows_pass(const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const int16_t* xq,
               const float* xs, int64_t i0, const float* bias, float* y) {
  const int64_t stride = k / 32 * block_bytes(kType);
  const int16_t* x = xq + i0 * k;
  const float* scales = xs + i0 * (k / 32);
  int64_t r = r0;
  float out[R * M];
  if constexpr (R == kStreams && M == 1) {
    // One row of x: each pass takes a row from each of kStreams stretches, which a core reads
    // faster than one stretch of neighbouring rows, above all while other cores load memory too.
    const int64_t span = (r1 - r0) / kStreams;
    for (int64_t g = 0; g < span; ++g) {
      rows_tile<kType, R, M, Fetch::kOwnStretch>(w + (r0 + g) * stride, span * stride, k, x, scales, out);
      for (int q = 0; q < R; ++q) {
        const int64_t row = r0 + q * span + g;
        y[i0 * n + row] = out[q] + (bias ? bias[row] : 0.0f);
      }
    }
    r = r0 + kStreams * span;
  }
  for (; r + R <= r1; r += R) {
    rows_tile<kType, R, M>(w + r * stride, stride, k, x, scales, out);
    for (int q = 0; q < R; ++q) {
      for (int i = 0; i < M; ++i) y[(i0 + i) * n + r + q] = out[q * M + i] + (bias ? bias[r + q] : 0.0f);
    }
  }
  if constexpr (R > 1) {
    if (r < r1) rows_pass<kType, 1, M>(w, k, n, r, r1, xq, xs, i0, bias, y);
  }
}

template <TensorType kType>
void quant_rows_of(const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const int16_t* xq,
                   const float* xs, int64_t m, const float* bias, float* y) {
  // Four rows of w a pass for one row of x, where the widening is paid once a row anyway; with
  // more rows of x, one or two rows of w against up to eight of x, so a beam's rows share it.
  for (int64_t i = 0; i < m;) {
    switch (std::min<int64_t>(m - i, 8)) {
      case 1: rows_pass<kType, 4, 1>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 1; break;
      case 2: rows_pass<kType, 2, 2>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 2; break;
      case 3: rows_pass<kType, 1, 3>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 3; break;
      case 4: rows_pass<kType, 1, 4>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 4; break;
      case 5: rows_pass<kType, 1, 5>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 5; break;
      case 6: rows_pass<kType, 1, 6>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 6; break;
      case 7: rows_pass<kType, 1, 7>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 7; break;
      default: rows_pass<kType, 1, 8>(w, k, n, r0, r1, xq, xs, i, bias, y); i += 8; break;
    }
  }
}

constexpr Kernels kAvx2Kernels{KernelSet::kAvx2, "avx2-fma-f16c+openblas", avx2_rows, avx2_matvec, avx2_vecmat,
                               avx2_quant_rows, nullptr, nullptr};
#endif

bool processor_has(KernelSet set) {
  switch (set) {
    case KernelSet::kScalar: return true;
    case KernelSet::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    case KernelSet::kAvx512:
      return processor_has(KernelSet::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq");
  }
  return false;
}

const Kernels* built(KernelSet set) {
  switch (set) {
    case KernelSet::kScalar: return &kScalarKernels;
#if defined(WHISPER_SIMD)
    case KernelSet::kAvx2: return &kAvx2Kernels;
#endif
#if defined(WHISPER_AVX512_KERNELS)
    case KernelSet::kAvx512:
      return __builtin_cpu_supports("avx512vnni") ? &kAvx512VnniKernels : &kAvx512Kernels;
#endif
    default: return nullptr;
  }
}

// The widest supported set, or the one WHISPER_ENGINE_KERNELS names ("avx2", "scalar") where it
// is supported, so the narrower paths can be measured and tested on a wider processor.
const Kernels* initial() {
  const std::vector<KernelSet> sets = supported_kernel_sets();
  if (const char* value = std::getenv("WHISPER_ENGINE_KERNELS")) {
    const std::string_view wanted(value);
    for (KernelSet set : sets) {
      const std::string_view name(built(set)->name);
      if (name.substr(0, name.find_first_of("-+")) == wanted) return built(set);
    }
  }
  return built(sets.back());
}

std::atomic<const Kernels*>& chosen() {
  static std::atomic<const Kernels*> current{initial()};
  return current;
}

}  // namespace

#if defined(WHISPER_SIMD)
void avx2_f16_row(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x,
                  const float* bias, float* y) {
  avx2_rows(w, k, n, r0, r1, x, 1, bias, y);
}

void avx2_quant_rows(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                     const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y) {
  if (type == TensorType::kQ8_0) {
    quant_rows_of<TensorType::kQ8_0>(w, k, n, r0, r1, xq, xs, m, bias, y);
  } else {
    quant_rows_of<TensorType::kQ5_0>(w, k, n, r0, r1, xq, xs, m, bias, y);
  }
}
#endif

std::vector<KernelSet> supported_kernel_sets() {
  std::vector<KernelSet> sets;
  for (KernelSet set : {KernelSet::kScalar, KernelSet::kAvx2, KernelSet::kAvx512}) {
    if (built(set) && processor_has(set)) sets.push_back(set);
  }
  return sets;
}

const Kernels& kernels() { return *chosen().load(std::memory_order_relaxed); }

const Kernels& kernels_of(KernelSet set) { return built(set) ? *built(set) : kScalarKernels; }

bool choose_kernels(KernelSet set) {
  if (!built(set) || !processor_has(set)) return false;
  chosen().store(built(set), std::memory_order_relaxed);
  return true;
}

}  // namespace whisper_engine::detail
