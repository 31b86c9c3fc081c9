// Integer dot products of quantized weight rows with 8-bit activation blocks: the block's integer
// products are summed exactly, then scaled once per block (or sub-block).

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "half.h"
#include "q8_activations.h"
#include "quant_blocks.h"
#include "simd.h"

namespace llm_engine {
namespace {

using half::load_u16;
using simd::hsum;

// Portable path, used when the vector kernels are off or do not take the type. Each weight block
// is dequantized to floats, multiplied with the raw q values 32 at a time, and scaled by that
// activation block's own d. The buffer bounds a weight block at 256 values, and `n` must be a
// whole number of weight blocks.
float dot_q8_scalar(TensorType type, const void* row, const Q8Block* x, int64_t n) {
  const TypeTraits& t = traits(type);
  const auto* src = static_cast<const uint8_t*>(row);
  float w[256];
  double sum = 0;
  for (int64_t i = 0; i < n; i += t.block_values, src += t.block_bytes) {
    dequantize_row(type, src, w, t.block_values);
    for (int64_t b = 0; b < t.block_values / 32; ++b) {
      const Q8Block& xb = x[(i / 32) + b];
      float part = 0;
      for (int k = 0; k < 32; ++k) part += w[32 * b + k] * static_cast<float>(xb.q[k]);
      sum += static_cast<double>(part) * xb.d;
    }
  }
  return static_cast<float>(sum);
}

// Eight int32 partial sums of unsigned(u) · signed(y) over 32 bytes.
LLM_AVX2 inline __m256i dot_u8_i8(__m256i u, __m256i y) {
  // The byte multiply adds neighbouring products into 16 bits with saturation, so the operands
  // must keep each pair in range: 2 · 128 · 127 = 32512 still fits under 32767. Multiplying by
  // ones then widens pairs of those to 32 bits.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, y), _mm256_set1_epi16(1));
}

// A block is a half-precision scale in two bytes, then 16 bytes of nibbles: the low nibbles are
// values 0..15, the high ones 16..31. The unsigned stored values go straight into the byte
// multiply, and their offset is gathered separately in `correction`.
LLM_AVX2 float dot_q4_0(const uint8_t* w, const Q8Block* x, int64_t n) {
  const __m128i low = _mm_set1_epi8(15);
  __m256 acc = _mm256_setzero_ps();
  float correction = 0;
  for (int64_t b = 0; b < n / 32; ++b, w += blocks::kQ4_0Bytes) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
    // There is no byte shift, so 16-bit words are shifted and the mask drops the bits that came
    // over from the neighbouring byte.
    const __m256i q = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(raw, 4), low), _mm_and_si128(raw, low));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[b].q));
    const float scale = _cvtsh_ss(load_u16(w)) * x[b].d;
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(dot_u8_i8(q, y)), acc);
    // Σ(q + 8)·y is Σq·y + 8·Σy, and Σy is already in the block. A stored 11 (weight 3) times 5
    // gives 55, less 8 · 5 leaves 15.
    correction += scale * 8.0f * x[b].sum;  // the weights are stored as q + 8
  }
  return hsum(acc) - correction;
}

// Signed weights need no offset here, so the blocks' `sum` goes unread. A weight of -128 works
// too: its magnitude wraps to the byte 0x80, which the multiply reads as unsigned 128.
LLM_AVX2 float dot_q8_0(const uint8_t* w, const Q8Block* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  for (int64_t b = 0; b < n / 32; ++b, w += blocks::kQ8_0Bytes) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[b].q));
    // |q| · (y · sign q) keeps the first factor unsigned for the byte multiply.
    const __m256i p = dot_u8_i8(_mm256_sign_epi8(q, q), _mm256_sign_epi8(y, q));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(load_u16(w)) * x[b].d), _mm256_cvtepi32_ps(p), acc);
  }
  return hsum(acc);
}

// R rows by C tokens of 32-value blocks through the 16-bit multiply-add, each weight block decoded
// once for the C tokens. 4-bit weights stay unsigned (value + 8) and d·Σq per lane (8·d·Σq over
// the eight lanes) takes the offset out; 8-bit weights hand their signs to the activations.
template <bool kEight, int R, int C>
LLM_AVX2 void tile_avx2(const uint8_t* w0, int64_t row_bytes, int64_t nb, const Q8Block* const (&xs)[4], float* y,
                        int64_t y_stride) {
  __m256 acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  const __m128i low = _mm_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  const int64_t block_bytes = kEight ? blocks::kQ8_0Bytes : blocks::kQ4_0Bytes;
  for (int64_t b = 0; b < nb; ++b) {
    // `wq` is filled only for 8-bit weights, whose signs are needed again for each token; 4-bit
    // weights use `wa` alone.
    __m256i wq[R], wa[R];
    __m256 dw[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const uint8_t* block = w0 + r * row_bytes + b * block_bytes;
      dw[r] = _mm256_set1_ps(_cvtsh_ss(load_u16(block)));
      if constexpr (kEight) {
        wq[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
        wa[r] = _mm256_sign_epi8(wq[r], wq[r]);
      } else {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2));
        wa[r] = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(raw, 4), low), _mm_and_si128(raw, low));
      }
    }
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const Q8Block& xb = xs[c][b];
      const __m256i xq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb.q));
      const __m256 dx = _mm256_set1_ps(xb.d);
      const __m256 e = _mm256_set1_ps(kEight ? 0.0f : xb.d * static_cast<float>(xb.sum));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const __m256i products = _mm256_maddubs_epi16(wa[r], kEight ? _mm256_sign_epi8(xq, wq[r]) : xq);
        const __m256 dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(products, ones));
        // The token's scale and offset are applied first and the row's scale in the next step, so
        // `e` depends on the token alone and serves all R rows.
        const __m256 scaled = kEight ? _mm256_mul_ps(dx, dot) : _mm256_fmsub_ps(dx, dot, e);
        acc[r][c] = _mm256_fmadd_ps(dw[r], scaled, acc[r][c]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    // `y` already points at the tile's first row and token, so r and c are offsets within the
    // tile.
    for (int c = 0; c < C; ++c) y[c * y_stride + r] = hsum(acc[r][c]);
  }
}

// Turns the run-time token count, 1 to 4, into a template argument so that the tile's loops have
// fixed bounds and can unroll.
template <bool kEight, int R>
void tile_tokens_avx2(int c, const uint8_t* w0, int64_t row_bytes, int64_t nb, const Q8Block* const (&xs)[4], float* y,
                      int64_t y_stride) {
  switch (c) {
    case 1: return tile_avx2<kEight, R, 1>(w0, row_bytes, nb, xs, y, y_stride);
    case 2: return tile_avx2<kEight, R, 2>(w0, row_bytes, nb, xs, y, y_stride);
    case 3: return tile_avx2<kEight, R, 3>(w0, row_bytes, nb, xs, y, y_stride);
    default: return tile_avx2<kEight, R, 4>(w0, row_bytes, nb, xs, y, y_stride);
  }
}

// Rows in panels that stay in the first-level cache while every token tile passes over them.
template <bool kEight>
void tiled_rows_avx2(const uint8_t* rows, int64_t row_bytes, int64_t cols, int64_t count, const Q8Block* x,
                     int64_t tokens, float* y, int64_t y_stride) {
  const int64_t nb = cols / 32;
  // Rows that fit in 16 KiB, rounded down to an even number so that only the last panel can leave
  // a single row, and at least two. Rows of 2304 bytes give 16384 / 2304 = 7, so 6.
  const int64_t panel = std::max<int64_t>(2, (16 << 10) / std::max<int64_t>(row_bytes, 1) / 2 * 2);
  for (int64_t pr = 0; pr < count; pr += panel) {
    const int64_t pe = std::min(count, pr + panel);
    for (int64_t t = 0; t < tokens; t += 4) {
      const int c = static_cast<int>(std::min<int64_t>(4, tokens - t));
      const Q8Block* xs[4];
      // Past the last token the pointers repeat it, which keeps them inside `x`; the tile reads
      // only the first c. With 6 tokens and t = 4, c is 2 and the indices are 4, 5, 5, 5.
      for (int i = 0; i < 4; ++i) xs[i] = x + std::min(t + i, tokens - 1) * nb;
      int64_t r = pr;
      for (; r + 2 <= pe; r += 2) tile_tokens_avx2<kEight, 2>(c, rows + r * row_bytes, row_bytes, nb, xs, y + t * y_stride + r, y_stride);
      for (; r < pe; ++r) tile_tokens_avx2<kEight, 1>(c, rows + r * row_bytes, row_bytes, nb, xs, y + t * y_stride + r, y_stride);
    }
  }
}

}  // namespace

bool tiled_rows_q8(TensorType type, const uint8_t* rows, int64_t row_bytes, int64_t cols, int64_t count,
                   const Q8Block* x, int64_t tokens, float* y, int64_t y_stride) {
  if (!simd_kernels_active()) return false;
  switch (type) {
    case TensorType::kQ4_0: tiled_rows_avx2<false>(rows, row_bytes, cols, count, x, tokens, y, y_stride); return true;
    case TensorType::kQ8_0: tiled_rows_avx2<true>(rows, row_bytes, cols, count, x, tokens, y, y_stride); return true;
    // The super-block formats end here as well; their tiles are reached through tiled_rows_k.
    default: return false;
  }
}

namespace {

// The values of a run of blocks that share one scale (`span` values from x).
int64_t span_values(Q8Scales scales) { return scales == Q8Scales::kPerSuperBlock ? 256 : 32; }

// `n` must be a multiple of `span`, since whole spans are read. Every block of a span gets the
// same d, which is what lets the one-token super-block kernel take its shared-scale path.
void quantize_q8_scalar(const float* x, int64_t n, Q8Block* out, int64_t span) {
  for (int64_t s = 0; s < n; s += span) {
    float amax = 0;
    for (int64_t k = 0; k < span; ++k) amax = std::max(amax, std::fabs(x[s + k]));
    // The scale is kept at half precision, as in the 8-bit block format.
    const float d = amax / 127.0f;
    // An all-zero span has d = 0; a zero inverse then gives q = 0 throughout instead of dividing
    // by zero. The q values use this unrounded d, while the stored one has passed through half
    // precision.
    const float inverse = d > 0 ? 1.0f / d : 0.0f;
    for (int64_t b = s / 32; b < (s + span) / 32; ++b) {
      Q8Block& o = out[b];
      o.d = half::f16_to_f32(half::f32_to_f16(d));
      int sum = 0, sum_low = 0;
      for (int k = 0; k < 32; ++k) {
        o.q[k] = static_cast<int8_t>(std::lroundf(x[32 * b + k] * inverse));
        sum += o.q[k];
        if (k < 16) sum_low += o.q[k];
      }
      // 32 values of magnitude up to 127 sum to at most 4064, well within 16 bits.
      o.sum = static_cast<int16_t>(sum);
      o.sum_low = static_cast<int16_t>(sum_low);
    }
  }
}

// The same values: products rounded half away from zero, as lroundf does.
LLM_AVX2 void quantize_q8_avx2(const float* x, int64_t n, Q8Block* out, int64_t span) {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  for (int64_t s = 0; s < n; s += span) {
    __m256 amax = _mm256_setzero_ps();
    for (int64_t k = s; k < s + span; k += 8) amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign_mask, _mm256_loadu_ps(x + k)));
    // Folds the eight lane maxima to four, then two, then one.
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float d = _mm_cvtss_f32(m) / 127.0f;
    const float inverse = d > 0 ? 1.0f / d : 0.0f;
    for (int64_t b = s / 32; b < (s + span) / 32; ++b) {
      Q8Block& o = out[b];
      o.d = half::f16_to_f32(half::f32_to_f16(d));
      __m256i q[4];
      for (int g = 0; g < 4; ++g) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(x + 32 * b + 8 * g), _mm256_set1_ps(inverse));
        // The vector rounding modes have no half-away-from-zero, so truncate and step by one with
        // p's sign when the dropped part is at least 0.5: -2.5 truncates to -2 and steps to -3.
        // Adding 0.5 before truncating would wrongly take 0.49999997 up to 1.
        const __m256 t = _mm256_round_ps(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 half_up = _mm256_cmp_ps(_mm256_andnot_ps(sign_mask, _mm256_sub_ps(p, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
        const __m256 step = _mm256_and_ps(half_up, _mm256_or_ps(_mm256_and_ps(p, sign_mask), _mm256_set1_ps(1.0f)));
        q[g] = _mm256_cvttps_epi32(_mm256_add_ps(t, step));
      }
      // Eight lanes of four 32-bit values each to 32 bytes in order.
      const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xd8);
      // Packing works within each 128-bit half and leaves the quarters in the order 0, 2, 1, 3;
      // 0xd8 swaps the middle two back.
      const __m256i words_high = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[2], q[3]), 0xd8);
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(words, words_high), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.q), bytes);
      // q[0] and q[1] hold the first 16 values, so this partial sum is what `sum_low` needs and
      // also half of the full sum.
      const __m256i low = _mm256_add_epi32(q[0], q[1]);
      const __m256i all = _mm256_add_epi32(low, _mm256_add_epi32(q[2], q[3]));
      o.sum = static_cast<int16_t>(simd::hsum_i32(all));
      o.sum_low = static_cast<int16_t>(simd::hsum_i32(low));
    }
  }
}

}  // namespace

void quantize_q8(const float* x, int64_t n, Q8Block* out, Q8Scales scales) {
  if (simd_kernels_active()) return quantize_q8_avx2(x, n, out, span_values(scales));
  quantize_q8_scalar(x, n, out, span_values(scales));
}

// The choice affects precision and speed, not whether the kernels work: given per-block scales,
// tiled_rows_k finds that they differ and takes its batch path even for one token.
Q8Scales q8_scales(TensorType type) {
  switch (type) {
    case TensorType::kQ4_K: case TensorType::kQ5_K: case TensorType::kQ6_K:
      return Q8Scales::kPerSuperBlock;
    default:
      return Q8Scales::kPerBlock;
  }
}

// Keep this list in step with the cases of dot_row_q8. A type missing from it would still get a
// result there, through the scalar path.
bool has_q8_kernel(TensorType type) {
  switch (type) {
    case TensorType::kQ4_0: case TensorType::kQ8_0: case TensorType::kQ4_K: case TensorType::kQ5_K:
    case TensorType::kQ6_K:
      return true;
    default:
      return false;
  }
}

float dot_row_q8(TensorType type, const void* row, const Q8Block* x, int64_t n) {
  if (!simd_kernels_active()) return dot_q8_scalar(type, row, x, n);
  const auto* w = static_cast<const uint8_t*>(row);
  switch (type) {
    case TensorType::kQ4_0: return dot_q4_0(w, x, n);
    case TensorType::kQ8_0: return dot_q8_0(w, x, n);
    case TensorType::kQ4_K: case TensorType::kQ5_K: case TensorType::kQ6_K: {
      // The super-block formats' one row is a tile of one.
      float y = 0;
      // False here means `n` is not a multiple of the super-block size or the type has no tile;
      // `y` is then unset and the scalar path computes the row. The output stride is irrelevant
      // with a single token.
      if (tiled_rows_k(type, w, row_bytes(type, n), n, 1, x, 1, &y, 1)) return y;
      return dot_q8_scalar(type, row, x, n);
    }
    default: return dot_q8_scalar(type, row, x, n);
  }
}

}  // namespace llm_engine
