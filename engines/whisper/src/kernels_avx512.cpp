// The AVX-512 form of the f16 products and of the many-row float and q8_0 products, built with
// AVX-512 (and VNNI) code generation and only ever called once the processor is known to have it. It includes nothing with inline functions of its own
// (no standard containers, no shared helpers), so no AVX-512 copy of them can stand in for the
// copy the rest of the engine calls.
#include "kernels.h"

#if defined(WHISPER_AVX512_KERNELS)
// GCC 12's AVX-512 intrinsics start from deliberately undefined vectors, which its own
// uninitialised-value warnings then report in every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

namespace whisper_engine::detail {

// The 256-bit products (kernels.cpp), for what the wider ones leave to them.
void avx2_f16_row(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x,
                  const float* bias, float* y);
void avx2_quant_rows(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                     const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y);

namespace {

inline __m512 load16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m512 load16(const uint16_t* p, __mmask16 mask) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, p));
}

inline __mmask16 first(int64_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1);
}

// Lanes of a and b pairwise, within each 128-bit quarter: [a0+a2, b0+b2, a1+a3, b1+b3].
inline __m512 fold_pair(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_unpacklo_ps(a, b), _mm512_unpackhi_ps(a, b));
}

// Lane q holds the sum of the lanes of v[q].
inline __m512 sum_lanes16(const __m512 v[16]) {
  __m512 pairs[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) pairs[i] = fold_pair(v[2 * i], v[2 * i + 1]);
  __m512 quads[4];  // each quarter: the four rows' partial sums, in order
  #pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    const __m512 a = pairs[2 * i];
    const __m512 b = pairs[2 * i + 1];
    quads[i] = _mm512_add_ps(_mm512_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  __m512 halves[2];
  #pragma GCC unroll 16
  for (int i = 0; i < 2; ++i) {
    const __m512 a = quads[2 * i];
    const __m512 b = quads[2 * i + 1];
    halves[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xdd));
  }
  return _mm512_add_ps(_mm512_shuffle_f32x4(halves[0], halves[1], 0x88),
                       _mm512_shuffle_f32x4(halves[0], halves[1], 0xdd));
}

// Sixteen neighbouring rows of w (k values each) against x: sixteen independent accumulators
// keep both FMA pipes busy, and the rows stream through memory in order.
inline __m512 dot16(const uint16_t* rows, int64_t k, const float* x) {
  __m512 acc[16];
  #pragma GCC unroll 16
  for (auto& a : acc) a = _mm512_setzero_ps();
  // Sixteen strided streams are more than the hardware prefetcher follows (it halves the rate
  // from memory): fetch the next group (16 * k values, contiguous) evenly over this group's steps.
  const char* ahead = reinterpret_cast<const char*>(rows + 16 * k);
  int64_t j = 0;
  for (; j + 16 <= k; j += 16) {
    const char* p = ahead + j * 32;
    for (int line = 0; line < 8; ++line) _mm_prefetch(p + 64 * line, _MM_HINT_T0);
    const __m512 xv = _mm512_loadu_ps(x + j);
    #pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) acc[q] = _mm512_fmadd_ps(load16(rows + q * k + j), xv, acc[q]);
  }
  if (j < k) {
    const __mmask16 mask = first(k - j);
    const __m512 xv = _mm512_maskz_loadu_ps(mask, x + j);
    #pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) acc[q] = _mm512_fmadd_ps(load16(rows + q * k + j, mask), xv, acc[q]);
  }
  return sum_lanes16(acc);
}

inline float dot1(const uint16_t* row, int64_t k, const float* x) {
  __m512 a0 = _mm512_setzero_ps();
  __m512 a1 = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + 32 <= k; j += 32) {
    a0 = _mm512_fmadd_ps(load16(row + j), _mm512_loadu_ps(x + j), a0);
    a1 = _mm512_fmadd_ps(load16(row + j + 16), _mm512_loadu_ps(x + j + 16), a1);
  }
  for (; j < k; j += 16) {
    const __mmask16 mask = first(k - j);
    a0 = _mm512_fmadd_ps(load16(row + j, mask), _mm512_maskz_loadu_ps(mask, x + j), a0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// y[r] = scale * (row r . x) + bias[r] for rows [r0, r1); a null bias adds nothing.
void rows_of_one(const uint16_t* w, int64_t k, int64_t r0, int64_t r1, const float* x, const float* bias,
                 float scale, float* y) {
  const __m512 s = _mm512_set1_ps(scale);
  int64_t r = r0;
  for (; r + 16 <= r1; r += 16) {
    __m512 sums = _mm512_mul_ps(dot16(w + r * k, k, x), s);
    if (bias) sums = _mm512_add_ps(sums, _mm512_loadu_ps(bias + r));
    _mm512_storeu_ps(y + r, sums);
  }
  for (; r < r1; ++r) y[r] = scale * dot1(w + r * k, k, x) + (bias ? bias[r] : 0.0f);
}

// Four neighbouring rows of w against four rows of x (stride k), each weight converted once for
// all four; lane 4 * q + c of the result is row q . x_c.
inline __m512 dot4x4(const uint16_t* rows, int64_t k, const float* x) {
  __m512 acc[16];
  #pragma GCC unroll 16
  for (auto& a : acc) a = _mm512_setzero_ps();
  const char* ahead = reinterpret_cast<const char*>(rows + 16 * k);  // these rows of the next group
  for (int64_t j = 0; j < k; j += 16) {
    const __mmask16 mask = first(k - j);
    for (int line = 0; line < 2; ++line) _mm_prefetch(ahead + j * 8 + 64 * line, _MM_HINT_T0);
    __m512 xv[4];
    #pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) xv[c] = _mm512_maskz_loadu_ps(mask, x + c * k + j);
    #pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) {
      const __m512 wv = load16(rows + q * k + j, mask);
      #pragma GCC unroll 16
      for (int c = 0; c < 4; ++c) acc[4 * q + c] = _mm512_fmadd_ps(wv, xv[c], acc[4 * q + c]);
    }
  }
  return sum_lanes16(acc);
}

void avx512_rows(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x, int64_t m,
                 const float* bias, float* y) {
  // One row of x: one core reads a few sequential stretches faster than sixteen strided rows with
  // prefetches (about 1.4 times at one thread), so the 256-bit form's order is taken.
  if (m == 1) {
    avx2_f16_row(w, k, n, r0, r1, x, bias, y);
    return;
  }
  // Several rows of x: each group of sixteen rows of w is taken against all of them while it is
  // in the first-level cache, four rows of x at a time.
  int64_t r = r0;
  for (; r + 16 <= r1; r += 16) {
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      for (int64_t q0 = 0; q0 < 16; q0 += 4) {
        alignas(64) float sums[16];
        _mm512_store_ps(sums, dot4x4(w + (r + q0) * k, k, x + i * k));
        for (int q = 0; q < 4; ++q) {
          for (int c = 0; c < 4; ++c) {
            y[(i + c) * n + r + q0 + q] = sums[4 * q + c] + (bias ? bias[r + q0 + q] : 0.0f);
          }
        }
      }
    }
    for (; i < m; ++i) rows_of_one(w, k, r, r + 16, x + i * k, bias, 1.0f, y + i * n);
  }
  for (int64_t i = 0; i < m; ++i) rows_of_one(w, k, r, r1, x + i * k, bias, 1.0f, y + i * n);
}

void avx512_matvec(const uint16_t* a, int64_t rows, int64_t cols, const float* x, float scale, float* out) {
  rows_of_one(a, cols, 0, rows, x, nullptr, scale, out);
}

void avx512_vecmat(const uint16_t* a, int64_t rows, int64_t cols, const float* s, float* out) {
  int64_t c = 0;
  // 64 columns per pass over the rows, which are read as four stretches side by side, each into
  // sums of its own: one core reads several sequential streams faster than one, and sixteen sums
  // are in flight.
  constexpr int kStretches = 4;
  const int64_t span = rows / kStretches;
  for (; c + 64 <= cols; c += 64) {
    __m512 acc[kStretches][4];
    for (auto& stretch : acc) {
      for (auto& v : stretch) v = _mm512_setzero_ps();
    }
    for (int64_t r = 0; r < span; ++r) {
      #pragma GCC unroll 4
      for (int p = 0; p < kStretches; ++p) {
        const int64_t row = p * span + r;
        const __m512 sv = _mm512_set1_ps(s[row]);
        const uint16_t* values = a + row * cols + c;
        for (int j = 0; j < 4; ++j) acc[p][j] = _mm512_fmadd_ps(load16(values + 16 * j), sv, acc[p][j]);
      }
    }
    for (int64_t r = kStretches * span; r < rows; ++r) {
      const __m512 sv = _mm512_set1_ps(s[r]);
      for (int j = 0; j < 4; ++j) acc[0][j] = _mm512_fmadd_ps(load16(a + r * cols + c + 16 * j), sv, acc[0][j]);
    }
    for (int j = 0; j < 4; ++j) {
      _mm512_storeu_ps(out + c + 16 * j, _mm512_add_ps(_mm512_add_ps(acc[0][j], acc[1][j]),
                                                       _mm512_add_ps(acc[2][j], acc[3][j])));
    }
  }
  for (; c < cols; c += 16) {
    const __mmask16 mask = first(cols - c);
    __m512 acc = _mm512_setzero_ps();
    for (int64_t r = 0; r < rows; ++r) acc = _mm512_fmadd_ps(load16(a + r * cols + c, mask), _mm512_set1_ps(s[r]), acc);
    _mm512_mask_storeu_ps(out + c, mask, acc);
  }
}

// Rows of x the float product takes at a time, and columns of y: 24 sums in registers, fed by two
// loads of w and twelve broadcasts of x a step.
constexpr int64_t kTileRows = 12;
constexpr int64_t kPanelCols = 32;
constexpr int64_t kMaxDepth = 128;  // as matmul.cpp passes them

// y[R x 32] = (accumulate ? y : bias or 0) + x[R x kc] . panel, where panel holds the 32 columns'
// weights interleaved ([kc][32]) and x has rows of stride ldx.
template <int R>
[[gnu::always_inline]] inline void tile(const float* panel, int64_t kc, const float* x, int64_t ldx, float* y,
                                        int64_t ldy, const float* bias, bool accumulate) {
  __m512 lo[R], hi[R];
  #pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    if (accumulate) {
      lo[i] = _mm512_loadu_ps(y + i * ldy);
      hi[i] = _mm512_loadu_ps(y + i * ldy + 16);
    } else if (bias) {
      lo[i] = _mm512_loadu_ps(bias);
      hi[i] = _mm512_loadu_ps(bias + 16);
    } else {
      lo[i] = _mm512_setzero_ps();
      hi[i] = _mm512_setzero_ps();
    }
  }
  for (int64_t j = 0; j < kc; ++j) {
    const __m512 w0 = _mm512_load_ps(panel + j * kPanelCols);
    const __m512 w1 = _mm512_load_ps(panel + j * kPanelCols + 16);
    const float* column = x + j;
    #pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m512 xv = _mm512_set1_ps(column[i * ldx]);
      lo[i] = _mm512_fmadd_ps(xv, w0, lo[i]);
      hi[i] = _mm512_fmadd_ps(xv, w1, hi[i]);
    }
  }
  #pragma GCC unroll 16
  for (int i = 0; i < R; ++i) {
    _mm512_storeu_ps(y + i * ldy, lo[i]);
    _mm512_storeu_ps(y + i * ldy + 16, hi[i]);
  }
}

// All panels against rows [i, i + R) of x, the rows first copied side by side: rows of x a whole
// number of pages apart (5120 values) would fall into the same first-level cache sets.
// The next tile's rows are fetched meanwhile: rows of x far apart are strided reads the hardware
// prefetcher leaves alone, and the copy would wait on each of them.
template <int R>
inline void tile_rows(const float* panels, int64_t n_panels, int64_t kc, const float* x, int64_t ldx, float* y,
                      int64_t ldy, const float* bias, bool accumulate, float* near, int64_t ahead_rows) {
  for (int r = 0; r < R; ++r) __builtin_memcpy(near + r * kc, x + r * ldx, static_cast<size_t>(kc) * sizeof(float));
  for (int64_t r = R; r < R + ahead_rows; ++r) {
    const char* row = reinterpret_cast<const char*>(x + r * ldx);
    for (int64_t b = 0; b < kc * static_cast<int64_t>(sizeof(float)); b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
  }
  for (int64_t p = 0; p < n_panels; ++p) {
    tile<R>(panels + p * kc * kPanelCols, kc, near, kc, y + p * kPanelCols, ldy,
            bias ? bias + p * kPanelCols : nullptr, accumulate);
  }
}

void avx512_f32_product(const float* w, int64_t cols, int64_t kc, const float* x, int64_t ldx, int64_t m, float* y,
                        int64_t ldy, const float* bias, bool accumulate) {
  // The columns' weights interleaved a panel at a time, so each step loads two whole vectors.
  alignas(64) float panels[4 * kPanelCols * kMaxDepth];
  alignas(64) float near[kTileRows * kMaxDepth];
  const int64_t n_panels = cols / kPanelCols;
  for (int64_t p = 0; p < n_panels; ++p) {
    float* panel = panels + p * kc * kPanelCols;
    for (int64_t c = 0; c < kPanelCols; ++c) {
      const float* row = w + (p * kPanelCols + c) * kc;
      for (int64_t j = 0; j < kc; ++j) panel[j * kPanelCols + c] = row[j];
    }
  }
  auto ahead = [&](int64_t i, int64_t rows) { return m - i - rows < rows ? m - i - rows : rows; };
  int64_t i = 0;
  for (; i + kTileRows <= m; i += kTileRows) {
    tile_rows<kTileRows>(panels, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, near,
                         ahead(i, kTileRows));
  }
  for (; i + 4 <= m; i += 4) {
    tile_rows<4>(panels, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, near, ahead(i, 4));
  }
  for (; i < m; ++i) tile_rows<1>(panels, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, near, 0);
}

// Many rows of x against a slice of a q8_0 matrix with the processor's 16-bit dot products: the
// weights stay 8-bit integers, x is rounded to 16 bits a block of 32 as the few-row products do,
// and each block's sums are exact in integers before its two scales. Twice the multiply-adds of
// the float product a step.
constexpr int64_t kQ8Bytes = 34;
// Six rows of x a tile: with twelve, GCC keeps the integer sums in memory.
constexpr int kQuantRows = 6;

// Rows [i, i + R) of x, kc values from column 0, as 16-bit blocks and their scales.
template <int R>
inline void quantize_rows(const float* x, int64_t ldx, int64_t kc, int16_t* values, float* scales) {
  const int64_t blocks = kc / 32;
  for (int r = 0; r < R; ++r) {
    for (int64_t b = 0; b < blocks; ++b) {
      const float* v = x + r * ldx + b * 32;
      const __m512 lo = _mm512_loadu_ps(v);
      const __m512 hi = _mm512_loadu_ps(v + 16);
      const float largest = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(lo), _mm512_abs_ps(hi)));
      scales[r * blocks + b] = largest / 32767.0f;
      const __m512 inverse = _mm512_set1_ps(largest > 0.0f ? 32767.0f / largest : 0.0f);
      const __m512i qlo = _mm512_cvtps_epi32(_mm512_mul_ps(lo, inverse));
      const __m512i qhi = _mm512_cvtps_epi32(_mm512_mul_ps(hi, inverse));
      int16_t* out = values + r * kc + b * 32;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtsepi32_epi16(qlo));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm512_cvtsepi32_epi16(qhi));
    }
  }
}

// y[R x 32] (+)= x[R x kc] . panel for one panel of 32 columns: `pairs` holds the weights as
// neighbouring pairs of k, a block's 16 pairs for the 32 columns in turn, `scales` each block's
// 32 column scales.
template <int R>
[[gnu::always_inline]] inline void quant_tile(const int16_t* pairs, const float* scales, int64_t kc,
                                              const int16_t* xq, const float* xs, float* y, int64_t ldy,
                                              const float* bias, bool accumulate) {
  const int64_t blocks = kc / 32;
  alignas(64) float sums[R][32];
  for (int i = 0; i < R; ++i) {
    for (int h = 0; h < 2; ++h) {
      const __m512 start = accumulate ? _mm512_loadu_ps(y + i * ldy + 16 * h)
                           : bias     ? _mm512_loadu_ps(bias + 16 * h)
                                      : _mm512_setzero_ps();
      _mm512_store_ps(sums[i] + 16 * h, start);
    }
  }
  for (int64_t b = 0; b < blocks; ++b) {
    __m512i lo[R], hi[R];
    #pragma GCC unroll 16
    for (int i = 0; i < R; ++i) lo[i] = hi[i] = _mm512_setzero_si512();
    const int16_t* w = pairs + b * 16 * 64;
    for (int kp = 0; kp < 16; ++kp) {
      const __m512i w0 = _mm512_load_si512(w + kp * 64);
      const __m512i w1 = _mm512_load_si512(w + kp * 64 + 32);
      #pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        int32_t pair;
        __builtin_memcpy(&pair, xq + i * kc + b * 32 + 2 * kp, sizeof pair);
        const __m512i xv = _mm512_set1_epi32(pair);
        lo[i] = _mm512_dpwssd_epi32(lo[i], xv, w0);
        hi[i] = _mm512_dpwssd_epi32(hi[i], xv, w1);
      }
    }
    const __m512 d0 = _mm512_load_ps(scales + b * 32);
    const __m512 d1 = _mm512_load_ps(scales + b * 32 + 16);
    #pragma GCC unroll 16
    for (int i = 0; i < R; ++i) {
      const __m512 s = _mm512_set1_ps(xs[i * blocks + b]);
      _mm512_store_ps(sums[i], _mm512_fmadd_ps(_mm512_cvtepi32_ps(lo[i]), _mm512_mul_ps(d0, s), _mm512_load_ps(sums[i])));
      _mm512_store_ps(sums[i] + 16,
                      _mm512_fmadd_ps(_mm512_cvtepi32_ps(hi[i]), _mm512_mul_ps(d1, s), _mm512_load_ps(sums[i] + 16)));
    }
  }
  for (int i = 0; i < R; ++i) {
    _mm512_storeu_ps(y + i * ldy, _mm512_load_ps(sums[i]));
    _mm512_storeu_ps(y + i * ldy + 16, _mm512_load_ps(sums[i] + 16));
  }
}

template <int R>
inline void quant_tile_rows(const int16_t* pairs, const float* scales, int64_t n_panels, int64_t kc, const float* x,
                            int64_t ldx, float* y, int64_t ldy, const float* bias, bool accumulate, int16_t* xq,
                            float* xs, int64_t ahead_rows) {
  quantize_rows<R>(x, ldx, kc, xq, xs);
  for (int64_t r = R; r < R + ahead_rows; ++r) {
    const char* row = reinterpret_cast<const char*>(x + r * ldx);
    for (int64_t b = 0; b < kc * static_cast<int64_t>(sizeof(float)); b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
  }
  const int64_t blocks = kc / 32;
  for (int64_t p = 0; p < n_panels; ++p) {
    quant_tile<R>(pairs + p * blocks * 16 * 64, scales + p * blocks * 32, kc, xq, xs, y + p * kPanelCols, ldy,
                  bias ? bias + p * kPanelCols : nullptr, accumulate);
  }
}

inline float f16_value(const uint8_t* p) {
  uint16_t h;
  __builtin_memcpy(&h, p, sizeof h);
  return _cvtsh_ss(h);
}

void avx512_q8_0_product(const uint8_t* w, int64_t stride, int64_t cols, int64_t kc, const float* x, int64_t ldx,
                         int64_t m, float* y, int64_t ldy, const float* bias, bool accumulate) {
  alignas(64) int16_t pairs[4 * kPanelCols * kMaxDepth];
  alignas(64) float scales[4 * kPanelCols * (kMaxDepth / 32)];
  alignas(64) int16_t xq[kTileRows * kMaxDepth];
  float xs[kTileRows * (kMaxDepth / 32)];
  const int64_t n_panels = cols / kPanelCols;
  const int64_t blocks = kc / 32;
  for (int64_t p = 0; p < n_panels; ++p) {
    for (int64_t b = 0; b < blocks; ++b) {
      int16_t* out = pairs + (p * blocks + b) * 16 * 64;
      for (int64_t c = 0; c < kPanelCols; ++c) {
        const uint8_t* block = w + (p * kPanelCols + c) * stride + b * kQ8Bytes;
        scales[(p * blocks + b) * 32 + c] = f16_value(block);
        const int8_t* q = reinterpret_cast<const int8_t*>(block + 2);
        for (int kp = 0; kp < 16; ++kp) {
          out[kp * 64 + 2 * c] = q[2 * kp];
          out[kp * 64 + 2 * c + 1] = q[2 * kp + 1];
        }
      }
    }
  }
  auto ahead = [&](int64_t i, int64_t rows) { return m - i - rows < rows ? m - i - rows : rows; };
  int64_t i = 0;
  for (; i + kQuantRows <= m; i += kQuantRows) {
    quant_tile_rows<kQuantRows>(pairs, scales, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, xq,
                                xs, ahead(i, kQuantRows));
  }
  for (; i + 4 <= m; i += 4) {
    quant_tile_rows<4>(pairs, scales, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, xq, xs,
                       ahead(i, 4));
  }
  for (; i < m; ++i) {
    quant_tile_rows<1>(pairs, scales, n_panels, kc, x + i * ldx, ldx, y + i * ldy, ldy, bias, accumulate, xq, xs, 0);
  }
}

}  // namespace

extern const Kernels kAvx512Kernels;
const Kernels kAvx512Kernels{KernelSet::kAvx512, "avx512+openblas", avx512_rows, avx512_matvec, avx512_vecmat,
                             avx2_quant_rows, avx512_f32_product, nullptr};
extern const Kernels kAvx512VnniKernels;
const Kernels kAvx512VnniKernels{KernelSet::kAvx512, "avx512-vnni+openblas", avx512_rows, avx512_matvec,
                                 avx512_vecmat, avx2_quant_rows, avx512_f32_product, avx512_q8_0_product};

}  // namespace whisper_engine::detail
#endif
