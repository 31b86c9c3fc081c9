// The AVX-512 form of the f16 products, built with AVX-512 code generation and only ever called
// once the processor is known to have it. It includes nothing with inline functions of its own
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
  if (m == 1) {
    rows_of_one(w, k, r0, r1, x, bias, 1.0f, y);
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
  // 64 columns per pass over the rows, even and odd rows apart so eight sums are in flight.
  for (; c + 64 <= cols; c += 64) {
    __m512 even[4], odd[4];
    for (int j = 0; j < 4; ++j) even[j] = odd[j] = _mm512_setzero_ps();
    int64_t r = 0;
    for (; r + 2 <= rows; r += 2) {
      const __m512 s0 = _mm512_set1_ps(s[r]);
      const __m512 s1 = _mm512_set1_ps(s[r + 1]);
      const uint16_t* row0 = a + r * cols + c;
      const uint16_t* row1 = row0 + cols;
      for (int j = 0; j < 4; ++j) {
        even[j] = _mm512_fmadd_ps(load16(row0 + 16 * j), s0, even[j]);
        odd[j] = _mm512_fmadd_ps(load16(row1 + 16 * j), s1, odd[j]);
      }
    }
    if (r < rows) {
      const __m512 s0 = _mm512_set1_ps(s[r]);
      for (int j = 0; j < 4; ++j) even[j] = _mm512_fmadd_ps(load16(a + r * cols + c + 16 * j), s0, even[j]);
    }
    for (int j = 0; j < 4; ++j) _mm512_storeu_ps(out + c + 16 * j, _mm512_add_ps(even[j], odd[j]));
  }
  for (; c < cols; c += 16) {
    const __mmask16 mask = first(cols - c);
    __m512 acc = _mm512_setzero_ps();
    for (int64_t r = 0; r < rows; ++r) acc = _mm512_fmadd_ps(load16(a + r * cols + c, mask), _mm512_set1_ps(s[r]), acc);
    _mm512_mask_storeu_ps(out + c, mask, acc);
  }
}

}  // namespace

// The quantized products keep their 256-bit form (kernels.cpp).
void avx2_quant_rows(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                     const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y);

extern const Kernels kAvx512Kernels;
const Kernels kAvx512Kernels{KernelSet::kAvx512, "avx512+openblas", avx512_rows, avx512_matvec, avx512_vecmat,
                             avx2_quant_rows};

}  // namespace whisper_engine::detail
#endif
