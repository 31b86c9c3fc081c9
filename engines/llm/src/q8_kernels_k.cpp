// Products of K-quant rows (super-blocks of 256 values in eight blocks of 32, with per-block
// scales) with 8-bit activation blocks on the 256-bit kernels, a few rows by a few tokens at a
// time. Each super-block's scales and integers are decoded once per tile; each block's integer
// products are summed exactly and scaled once, by the row's and the token's factors together (a
// whole super-block at once where the token's blocks share a scale); the
// weight offsets (Q4_K/Q5_K minimums, the +32 of Q6_K) come off once per super-block through the
// activations' block sums.

#include <algorithm>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "half.h"
#include "q8_activations.h"
#include "quant_blocks.h"
#include "simd.h"

namespace llm_engine {
namespace {

enum class Kind { kQ4, kQ5, kQ6 };

// What the tiles read of one token's eight activation blocks in one super-block.
struct alignas(32) SuperSums {
  float d[8];     // each block's scale
  float low[8];   // Q4_K/Q5_K: d·Σq; Q6_K: 32·d·Σq over the block's first 16 values
  float high[8];  // Q6_K: 32·d·Σq over its last 16 values
};

template <Kind K>
void fill_sums(const Q8Block* x, int64_t tokens, int64_t supers, SuperSums* out) {
  for (int64_t i = 0; i < tokens * supers; ++i, x += 8) {
    SuperSums& s = out[i];
    for (int j = 0; j < 8; ++j) {
      s.d[j] = x[j].d;
      if constexpr (K == Kind::kQ6) {
        s.low[j] = 32.0f * x[j].d * x[j].sum_low;
        s.high[j] = 32.0f * x[j].d * (x[j].sum - x[j].sum_low);
      } else {
        s.low[j] = x[j].d * x[j].sum;
        s.high[j] = 0;
      }
    }
  }
}

constexpr int64_t block_bytes(Kind k) {
  return k == Kind::kQ4   ? blocks::kQ4_KBytes
         : k == Kind::kQ5 ? blocks::kQ5_KBytes
                          : blocks::kQ6_KBytes;
}

LLM_AVX2 inline __m256 bytes_to_floats(uint64_t v) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(v))));
}

// Block j of a Q4_K/Q5_K super-block: its 32 values (0..15, or 0..31 with the fifth bits).
template <Kind K>
LLM_AVX2 inline __m256i k_block(const uint8_t* block, int j) {
  const __m256i low = _mm256_set1_epi8(15);
  const uint8_t* qs = block + (K == Kind::kQ5 ? 48 : 16);
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * (j / 2)));
  __m256i q = _mm256_and_si256(j % 2 ? _mm256_srli_epi16(raw, 4) : raw, low);
  if constexpr (K == Kind::kQ5) {
    // Bit j of each byte of qh is the fifth bit of that value of block j.
    const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16));
    const __m256i bit = j <= 4 ? _mm256_slli_epi16(qh, 4 - j) : _mm256_srli_epi16(qh, j - 4);
    q = _mm256_or_si256(q, _mm256_and_si256(bit, _mm256_set1_epi8(16)));
  }
  return q;
}

// Block j of a Q6_K super-block: its 32 values as stored, 0..63 (value + 32).
LLM_AVX2 inline __m256i q6_block(const uint8_t* block, int j) {
  const int h = j / 4, k = j % 4;
  const __m256i ql =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * h + 32 * (k % 2)));
  const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 128 + 32 * h));
  const __m256i low = _mm256_and_si256(k < 2 ? ql : _mm256_srli_epi16(ql, 4), _mm256_set1_epi8(15));
  // Bits 2k and 2k + 1 of each byte moved to bits 4 and 5 in one shift.
  const __m256i moved = k == 0   ? _mm256_slli_epi16(qh, 4)
                        : k == 1 ? _mm256_slli_epi16(qh, 2)
                        : k == 2 ? qh
                                 : _mm256_srli_epi16(qh, 2);
  return _mm256_or_si256(low, _mm256_and_si256(moved, _mm256_set1_epi8(0x30)));
}

// pshufb patterns giving, from four 16-bit scales in each half, scale 2j over the first eight
// 16-bit lanes and 2j + 1 over the last eight.
LLM_AVX2 inline __m256i q6_pick(int j) {
  const char a = static_cast<char>(4 * j), b = static_cast<char>(4 * j + 2);
  return _mm256_setr_epi8(a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a, a + 1, a,
                          a + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b,
                          b + 1, b, b + 1);
}

// A row's factors for one super-block. Q4_K/Q5_K: block j's integer sum is multiplied by
// factor_j = d·scale_j (times the token's d_j), and min_low_j = dmin·min_j times the token's d·Σq
// comes off. Q6_K: the two halves' signed scales multiply the 16-bit products (`halves`, scales
// 0..7 and 8..15 in both 128-bit lanes, for q6_pick), factor is d, and d·scale times the
// token's 32·d·Σq of each half comes off (min_low the first halves', min_high the second's).
struct RowSuper {
  __m256 factor, min_low, min_high;
  __m256i halves[2];
};

template <Kind K>
LLM_AVX2 inline RowSuper row_super(const uint8_t* block) {
  RowSuper out;
  if constexpr (K == Kind::kQ6) {
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(half::load_u16(block + 208)));
    const __m128i s8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 192));
    const __m256i s16 = _mm256_cvtepi8_epi16(s8);
    out.halves[0] = _mm256_permute4x64_epi64(s16, 0x44);
    out.halves[1] = _mm256_permute4x64_epi64(s16, 0xee);
    // Even scales (first halves) then odd ones.
    const __m128i split =
        _mm_shuffle_epi8(s8, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    out.factor = d;
    out.min_low = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(split)));
    out.min_high =
        _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(split, 8))));
  } else {
    uint64_t scales = 0, mins = 0;
    blocks::k_scales_mins(block + 4, scales, mins);
    out.factor =
        _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(half::load_u16(block))), bytes_to_floats(scales));
    out.min_low =
        _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(half::load_u16(block + 2))), bytes_to_floats(mins));
    out.min_high = _mm256_setzero_ps();
  }
  return out;
}

// Block j's 32 values, and for Q6_K its 16-bit multipliers.
template <Kind K>
LLM_AVX2 inline __m256i row_block(const uint8_t* block, int j) {
  if constexpr (K == Kind::kQ6) return q6_block(block, j);
  return k_block<K>(block, j);
}

LLM_AVX2 inline __m256i q6_multipliers(const RowSuper& row, int j) {
  return _mm256_shuffle_epi8(row.halves[j / 4], q6_pick(j % 4));
}

// Per super-block and token: the token's offset sums off the accumulator and the products of
// its block scales with the row's factors into `factor` (8 floats).
template <Kind K>
LLM_AVX2 inline __m256 take_offsets(__m256 factor, __m256 min_low, __m256 min_high,
                                    const SuperSums& s, float* out, __m256 acc) {
  _mm256_store_ps(out, _mm256_mul_ps(factor, _mm256_load_ps(s.d)));
  acc = _mm256_fnmadd_ps(min_low, _mm256_load_ps(s.low), acc);
  if constexpr (K == Kind::kQ6) acc = _mm256_fnmadd_ps(min_high, _mm256_load_ps(s.high), acc);
  return acc;
}

// acc += (block sum of w · x, through the 16-bit multipliers m) · factor.
LLM_AVX2 inline __m256 block_product(__m256i w, __m256i x, __m256i m, const float* factor,
                                     __m256 acc) {
  const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(w, x), m);
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), _mm256_broadcast_ss(factor), acc);
}

template <int R, int C>
LLM_AVX2 inline void store_sums(const __m256 (&acc)[R][C], float* y, int64_t y_stride) {
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
      y[c * y_stride + r] = simd::hsum(acc[r][c]);
  }
}

// One token's super-block whose eight activation blocks share one scale.
struct alignas(32) SharedSuper {
  int16_t
      sums[16];  // Q4_K/Q5_K: each block's Σq; Q6_K: minus Σq over each 16 values, in scale order
  float d;
};

// False where some super-block's blocks have scales of their own.
template <Kind K>
bool fill_shared(const Q8Block* x, int64_t supers, SharedSuper* out) {
  for (int64_t i = 0; i < supers; ++i, x += 8) {
    SharedSuper& s = out[i];
    s.d = x[0].d;
    for (int j = 0; j < 8; ++j) {
      if (x[j].d != s.d) return false;
      if constexpr (K == Kind::kQ6) {
        s.sums[2 * j] = static_cast<int16_t>(-x[j].sum_low);
        s.sums[2 * j + 1] = static_cast<int16_t>(x[j].sum_low - x[j].sum);
      } else {
        s.sums[j] = x[j].sum;
        s.sums[8 + j] = 0;
      }
    }
  }
  return true;
}

// One token, R rows straight from the stored blocks, the token's blocks sharing a scale per
// super-block: each row's block sums take their 6-bit scales in the 16-bit multiply and add up
// in integers (Q6_K's +32 offsets come off there too), so the floats are touched once per
// super-block.
template <Kind K, int R>
LLM_AVX2 void row_tile(const uint8_t* w0, int64_t row_bytes, int64_t stride, int64_t supers, const Q8Block* x,
                       const SharedSuper* shared, float* y, int64_t y_step) {
  __m256 acc[R][1];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
    acc[r][0] = _mm256_setzero_ps();
  // The loop waits on memory: while it works through these rows it asks for the rows the next
  // tile takes, a share per super-block: the next four neighbours, or in stretches each row's
  // successor.
  const bool stretched = stride != row_bytes;
  const int64_t ahead_step = (stretched ? 1 : R) * row_bytes / std::max<int64_t>(supers, 1);
  for (int64_t sb = 0; sb < supers; ++sb, x += 8) {
    if (stretched) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const char* ahead = reinterpret_cast<const char*>(w0 + r * stride + row_bytes + sb * ahead_step);
        for (int64_t line = 0; line < ahead_step; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
      }
    } else {
      const char* ahead = reinterpret_cast<const char*>(w0 + R * row_bytes + sb * ahead_step);
      for (int64_t line = 0; line < ahead_step; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
    }
    const SharedSuper& s = shared[sb];
    const uint8_t* block[R];
    __m256i isum[R];
    // Q4_K/Q5_K: block j's scale in both halves of word j; Q6_K: the 16 scales as words in both
    // 128-bit lanes, twice (for q6_pick). Read from memory in the loop, not held in registers.
    alignas(32) uint32_t multipliers[R][8];
    alignas(32) int16_t halves[R][2][16];
    uint64_t mins[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      block[r] = w0 + r * stride + sb * block_bytes(K);
      if constexpr (K == Kind::kQ6) {
        const __m256i s16 =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block[r] + 192)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(halves[r][0]),
                           _mm256_permute4x64_epi64(s16, 0x44));
        _mm256_store_si256(reinterpret_cast<__m256i*>(halves[r][1]),
                           _mm256_permute4x64_epi64(s16, 0xee));
        const __m256i offsets =
            _mm256_madd_epi16(s16, _mm256_load_si256(reinterpret_cast<const __m256i*>(s.sums)));
        isum[r] = _mm256_slli_epi32(offsets, 5);
      } else {
        uint64_t scales = 0;
        blocks::k_scales_mins(block[r] + 4, scales, mins[r]);
        const __m256i words =
            _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(scales)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(multipliers[r]),
                           _mm256_or_si256(words, _mm256_slli_epi32(words, 16)));
        isum[r] = _mm256_setzero_si256();
      }
    }
    const uint32_t* m = &multipliers[0][0];
    const int16_t* h = &halves[0][0][0];
    asm("" : "+r"(m), "+r"(h));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const __m256i xq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[j].q));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        __m256i mj;
        if constexpr (K == Kind::kQ6) {
          const __m256i hr =
              _mm256_load_si256(reinterpret_cast<const __m256i*>(h + 32 * r + 16 * (j / 4)));
          mj = _mm256_shuffle_epi8(hr, q6_pick(j % 4));
        } else {
          mj = _mm256_set1_epi32(static_cast<int>(m[8 * r + j]));
        }
        const __m256i p = _mm256_maddubs_epi16(row_block<K>(block[r], j), xq);
        isum[r] = _mm256_add_epi32(isum[r], _mm256_madd_epi16(p, mj));
        // Kept in order: regrouped, the sums spill.
        asm("" : "+x"(isum[r]));
      }
    }
    const __m256 dx = _mm256_set1_ps(s.d);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      if constexpr (K == Kind::kQ6) {
        const __m256 d =
            _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(half::load_u16(block[r] + 208))), dx);
        acc[r][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum[r]), d, acc[r][0]);
      } else {
        // The row's d and dmin together, times the token's d.
        uint32_t both = 0;
        std::memcpy(&both, block[r], sizeof both);
        const __m128 f = _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(both))),
                                    _mm256_castps256_ps128(dx));
        acc[r][0] =
            _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum[r]), _mm256_broadcastss_ps(f), acc[r][0]);
        const __m128i min_sums =
            _mm_madd_epi16(_mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(mins[r]))),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(s.sums)));
        const __m256 dmin = _mm256_broadcastss_ps(_mm_movehdup_ps(f));
        acc[r][0] =
            _mm256_fnmadd_ps(_mm256_zextps128_ps256(_mm_cvtepi32_ps(min_sums)), dmin, acc[r][0]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
    y[r * y_step] = simd::hsum(acc[r][0]);
}

// A row's super-block decoded once for a whole batch.
struct alignas(32) DecodedSuper {
  uint8_t q[256];                            // the values as stored (offsets included)
  float factor[8], min_low[8], min_high[8];  // as RowSuper
  int16_t multipliers[8][16];                // Q6_K: block j's 16-bit multipliers
};

template <Kind K>
LLM_AVX2 void decode_rows(const uint8_t* w0, int64_t row_bytes, int64_t supers, int64_t count,
                          DecodedSuper* out) {
  for (int64_t r = 0; r < count; ++r) {
    for (int64_t sb = 0; sb < supers; ++sb, ++out) {
      const uint8_t* block = w0 + r * row_bytes + sb * block_bytes(K);
      const RowSuper row = row_super<K>(block);
      _mm256_store_ps(out->factor, row.factor);
      _mm256_store_ps(out->min_low, row.min_low);
      _mm256_store_ps(out->min_high, row.min_high);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out->q + 32 * j), row_block<K>(block, j));
        if constexpr (K == Kind::kQ6) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(out->multipliers[j]),
                             q6_multipliers(row, j));
        }
      }
    }
  }
}

// R decoded rows (`supers` apart) by C tokens.
template <Kind K, int R, int C>
LLM_AVX2 void decoded_tile(const DecodedSuper* w0, int64_t supers, const Q8Block* const (&xs)[4],
                           const SuperSums* const (&sums)[4], float* y, int64_t y_stride) {
  __m256 acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
      acc[r][c] = _mm256_setzero_ps();
  }
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t sb = 0; sb < supers; ++sb) {
    alignas(32) float factor[R][C][8];
    const DecodedSuper* row[R];
    const Q8Block* x[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c)
      x[c] = xs[c] + 8 * sb;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      row[r] = w0 + r * supers + sb;
      const __m256 fr = _mm256_load_ps(row[r]->factor), low = _mm256_load_ps(row[r]->min_low);
      const __m256 high = _mm256_load_ps(row[r]->min_high);
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        acc[r][c] = take_offsets<K>(fr, low, high, sums[c][sb], factor[r][c], acc[r][c]);
      }
    }
    const float* f = &factor[0][0][0];
    asm("" : "+r"(f));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      __m256i wq[R], m[R];
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        wq[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(row[r]->q + 32 * j));
        m[r] = K == Kind::kQ6
                   ? _mm256_load_si256(reinterpret_cast<const __m256i*>(row[r]->multipliers[j]))
                   : ones;
      }
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const __m256i xq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[c][j].q));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          acc[r][c] = block_product(wq[r], xq, m[r], f + (r * C + c) * 8 + j, acc[r][c]);
        }
      }
    }
  }
  store_sums<R, C>(acc, y, y_stride);
}

template <Kind K, int R>
void decoded_tokens(int c, const DecodedSuper* w0, int64_t supers, const Q8Block* const (&xs)[4],
                    const SuperSums* const (&sums)[4], float* y, int64_t y_stride) {
  switch (c) {
    case 1:
      return decoded_tile<K, R, 1>(w0, supers, xs, sums, y, y_stride);
    case 2:
      return decoded_tile<K, R, 2>(w0, supers, xs, sums, y, y_stride);
    case 3:
      return decoded_tile<K, R, 3>(w0, supers, xs, sums, y, y_stride);
    default:
      return decoded_tile<K, R, 4>(w0, supers, xs, sums, y, y_stride);
  }
}

// One token whose blocks share their scales per super-block streams the rows four at a time.
// A batch (or a token with a scale per block) decodes a panel of rows that stays in the
// first-level cache, then every tile of two rows by four tokens passes over it.
template <Kind K>
void tiled_rows_k_avx2(const uint8_t* rows, int64_t row_bytes, int64_t cols, int64_t count,
                       const Q8Block* x, int64_t tokens, float* y, int64_t y_stride) {
  const int64_t nb = cols / 32, supers = cols / 256;
  if (tokens == 1) {
    thread_local std::vector<SharedSuper> shared;
    if (static_cast<int64_t>(shared.size()) < supers) shared.resize(static_cast<size_t>(supers));
    if (fill_shared<K>(x, supers, shared.data())) {
      // Q6_K rows go as four stretches side by side, each read in order: streams the core's
      // prefetcher follows further than four neighbouring rows. Q4_K/Q5_K rows, shorter for
      // their work, went no faster that way and take four neighbours at a time.
      const int64_t per = K == Kind::kQ6 ? count / 4 : 1;
      const int64_t tiles = K == Kind::kQ6 ? per : count / 4;
      for (int64_t i = 0; i < tiles; ++i) {
        const int64_t first = K == Kind::kQ6 ? i : 4 * i;
        row_tile<K, 4>(rows + first * row_bytes, row_bytes, per * row_bytes, supers, x, shared.data(), y + first, per);
      }
      for (int64_t r = 4 * tiles; r < count; ++r)
        row_tile<K, 1>(rows + r * row_bytes, row_bytes, row_bytes, supers, x, shared.data(), y + r, 1);
      return;
    }
  }
  thread_local std::vector<SuperSums> all_sums;
  if (static_cast<int64_t>(all_sums.size()) < tokens * supers) {
    all_sums.resize(static_cast<size_t>(tokens * supers));
  }
  fill_sums<K>(x, tokens, supers, all_sums.data());
  const int64_t decoded_row = supers * static_cast<int64_t>(sizeof(DecodedSuper));
  const int64_t panel = std::max<int64_t>(2, (24 << 10) / decoded_row / 2 * 2);
  thread_local std::vector<DecodedSuper> decoded;
  if (static_cast<int64_t>(decoded.size()) < panel * supers)
    decoded.resize(static_cast<size_t>(panel * supers));
  const Q8Block* xs[4];
  const SuperSums* sums[4];
  for (int64_t pr = 0; pr < count; pr += panel) {
    const int64_t pe = std::min(count, pr + panel);
    decode_rows<K>(rows + pr * row_bytes, row_bytes, supers, pe - pr, decoded.data());
    for (int64_t t = 0; t < tokens; t += 4) {
      const int c = static_cast<int>(std::min<int64_t>(4, tokens - t));
      for (int i = 0; i < 4; ++i) {
        const int64_t token = std::min(t + i, tokens - 1);
        xs[i] = x + token * nb;
        sums[i] = all_sums.data() + token * supers;
      }
      int64_t r = pr;
      for (; r + 2 <= pe; r += 2) {
        decoded_tokens<K, 2>(c, decoded.data() + (r - pr) * supers, supers, xs, sums,
                             y + t * y_stride + r, y_stride);
      }
      for (; r < pe; ++r) {
        decoded_tokens<K, 1>(c, decoded.data() + (r - pr) * supers, supers, xs, sums,
                             y + t * y_stride + r, y_stride);
      }
    }
  }
}

}  // namespace

bool tiled_rows_k(TensorType type, const uint8_t* rows, int64_t row_bytes, int64_t cols,
                  int64_t count, const Q8Block* x, int64_t tokens, float* y, int64_t y_stride) {
  if (!simd_kernels_active() || cols % blocks::kBlockK != 0) return false;
  switch (type) {
    case TensorType::kQ4_K:
      tiled_rows_k_avx2<Kind::kQ4>(rows, row_bytes, cols, count, x, tokens, y, y_stride);
      return true;
    case TensorType::kQ5_K:
      tiled_rows_k_avx2<Kind::kQ5>(rows, row_bytes, cols, count, x, tokens, y, y_stride);
      return true;
    case TensorType::kQ6_K:
      tiled_rows_k_avx2<Kind::kQ6>(rows, row_bytes, cols, count, x, tokens, y, y_stride);
      return true;
    default:
      return false;
  }
}

}  // namespace llm_engine
