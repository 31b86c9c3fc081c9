// GCC 12's 512-bit intrinsics start from undefined vectors, which its flow analysis reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "packed_matmul.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "half.h"
#include "quant_blocks.h"
#include "simd.h"

namespace llm_engine {
namespace {

using half::load_u16;
using simd::load_i32;

#define LLM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,f16c,fma")))

bool cpu_has_avx512_vnni() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("f16c") &&
                          __builtin_cpu_supports("fma");
  return has;
}

// An interleaved group's blocks: the values of one, the header bytes of a row's.
constexpr int64_t group_values(TensorType type) { return type == TensorType::kQ4_K ? 256 : 32; }
constexpr int64_t group_header_bytes(TensorType type) { return type == TensorType::kQ4_K ? 16 : 2; }
// Where header byte h of row j sits in a group's block (see regroup_rows).
constexpr int64_t header_offset(int64_t h, int64_t j) {
  return h < 4 ? h / 2 * 2 * kGroupRows + 2 * j + h % 2 : 4 * kGroupRows + (h - 4) * kGroupRows + j;
}

// Writes the 16 rows from `rows` (`row_bytes` apart) to `out` as one interleaved group: its block
// b holds the rows' headers, then run m (of a block's quantized bytes / 4) holds bytes
// 4m … 4m + 3 of each row's block in turn. Header byte h of row j: the half-precision scales (d,
// and Q4_K's dmin after it) of the 16 rows side by side, then each further byte (Q4_K's packed
// scales) of the 16 rows side by side.
void regroup_rows(TensorType type, int64_t cols, const uint8_t* rows, int64_t row_bytes, uint8_t* out) {
  const int64_t units = cols / group_values(type), header = group_header_bytes(type);
  const int64_t unit_bytes = row_bytes / units, runs = (unit_bytes - header) / 4;
  for (int64_t b = 0; b < units; ++b, out += kGroupRows * unit_bytes) {
    for (int64_t j = 0; j < kGroupRows; ++j) {
      const uint8_t* in = rows + j * row_bytes + b * unit_bytes;
      for (int64_t h = 0; h < header; ++h) out[header_offset(h, j)] = in[h];
      for (int64_t m = 0; m < runs; ++m) std::memcpy(out + kGroupRows * header + 64 * m + 4 * j, in + header + 4 * m, 4);
    }
  }
}

// Two half-precision scales spread over the lanes of their blocks: [h0 ×8, h1 ×8].
LLM_AVX512 inline __m512 block_scales(uint16_t h0, uint16_t h1) {
  const __m256i halves = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(h0))),
                                                 _mm_set1_epi16(static_cast<short>(h1)), 1);
  return _mm512_cvtph_ps(halves);
}

// Each weight format yields, per pair of 32-value blocks, 64 weight bytes in value order stored
// unsigned (value + kOffset) and a float scale per 32-bit lane. Formats with super-blocks of 256
// prepare per-row state once per super-block ("unit"); formats with a separate minimum subtract
// min · d·Σq per block.

// The formats of single 32-value blocks: a unit is a pair, the last one half when the count is odd.
struct Block32Format {
  static constexpr int kPairs = 1;
  static constexpr bool kMins = false;
  struct Unit {};
  static int64_t units(int64_t cols) { return (cols / 32 + 1) / 2; }
  LLM_AVX512 static Unit unit(const uint8_t*, int64_t) { return {}; }
};

struct Q8_0Format : Block32Format {
  static constexpr int kOffset = 128;
  LLM_AVX512 static void pair(const uint8_t* row, int64_t u, int, const Unit&, bool two, __m512i& w, __m512& d) {
    const uint8_t* b = row + u * 2 * blocks::kQ8_0Bytes;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
    const __m256i hi = two ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + blocks::kQ8_0Bytes + 2))
                           : _mm256_setzero_si256();
    w = _mm512_xor_si512(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), _mm512_set1_epi8(static_cast<char>(0x80)));
    d = block_scales(load_u16(b), two ? load_u16(b + blocks::kQ8_0Bytes) : 0);
  }
};

struct Q4_0Format : Block32Format {
  static constexpr int kOffset = 8;
  LLM_AVX512 static void pair(const uint8_t* row, int64_t u, int, const Unit&, bool two, __m512i& w, __m512& d) {
    const uint8_t* b = row + u * 2 * blocks::kQ4_0Bytes;
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
    const __m128i r1 = two ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + blocks::kQ4_0Bytes + 2))
                           : _mm_setzero_si128();
    // [r0, r0, r1, r1], low nibbles in the first copy of each (values 0–15), high in the second.
    const __m512i z = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_broadcastsi128_si256(r0)),
                                         _mm256_broadcastsi128_si256(r1), 1);
    const __m512i shifts = _mm512_set_epi64(0x0004000400040004, 0x0004000400040004, 0, 0,
                                            0x0004000400040004, 0x0004000400040004, 0, 0);
    w = _mm512_and_si512(_mm512_srlv_epi16(z, shifts), _mm512_set1_epi8(15));
    d = block_scales(load_u16(b), two ? load_u16(b + blocks::kQ4_0Bytes) : 0);
  }
};

struct Q4_KFormat {
  static constexpr int kOffset = 0;
  static constexpr int kPairs = 4;
  static constexpr bool kMins = true;
  struct Unit {
    __m512 scales;  // d · scale of sub-block j in lane j
    __m512 mins;    // dmin · min of sub-block j in lane j, lanes 8–15 zero
    const uint8_t* b;
  };
  static int64_t units(int64_t cols) { return cols / 256; }
  LLM_AVX512 static Unit unit(const uint8_t* row, int64_t u) {
    const uint8_t* b = row + u * blocks::kQ4_KBytes;
    uint64_t scales = 0, mins = 0;
    blocks::k_scales_mins(b + 4, scales, mins);
    const __m128i bytes = _mm_set_epi64x(static_cast<long long>(mins), static_cast<long long>(scales));
    const __m256i halves = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(load_u16(b)))),
                                                   _mm_set1_epi16(static_cast<short>(load_u16(b + 2))), 1);
    // Lanes 0–7 d · scale, 8–15 dmin · min.
    const __m512 both = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)), _mm512_cvtph_ps(halves));
    const __m512i upper = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 15, 14, 13, 12, 11, 10, 9, 8);
    return {both, _mm512_maskz_permutexvar_ps(0x00ff, upper, both), b};
  }
  // The 64 values of pair k of super-block `b`: sub-block 2k, then 2k + 1.
  LLM_AVX512 static __m512i values(const uint8_t* b, int k) {
    // 32 bytes: low nibbles are sub-block 2k, high nibbles sub-block 2k + 1.
    const __m512i z = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 + 32 * k)));
    const __m512i shifts = _mm512_set_epi64(0x0004000400040004, 0x0004000400040004, 0x0004000400040004,
                                            0x0004000400040004, 0, 0, 0, 0);
    return _mm512_and_si512(_mm512_srlv_epi16(z, shifts), _mm512_set1_epi8(15));
  }
  LLM_AVX512 static void pair(const uint8_t*, int64_t, int k, const Unit& unit, bool, __m512i& w, __m512& d) {
    w = values(unit.b, k);
    const __m512i index = _mm512_set_epi32(2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1,
                                           2 * k + 1, 2 * k + 1, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k);
    d = _mm512_permutexvar_ps(index, unit.scales);
  }
};

struct Q6_KFormat {
  static constexpr int kOffset = 32;
  static constexpr int kPairs = 4;
  static constexpr bool kMins = false;
  struct Unit {
    __m512 scales;  // d · scale of each run of 16 values
    const uint8_t* b;
  };
  static int64_t units(int64_t cols) { return cols / 256; }
  LLM_AVX512 static Unit unit(const uint8_t* row, int64_t u) {
    const uint8_t* b = row + u * blocks::kQ6_KBytes;
    const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 192)));
    return {_mm512_mul_ps(_mm512_cvtepi32_ps(sc), _mm512_set1_ps(_cvtsh_ss(load_u16(b + 208)))), b};
  }
  // Pair k covers values 64k … 64k + 63: half h = k / 2 of the block, quarters 2(k % 2) and
  // 2(k % 2) + 1 of that half.
  LLM_AVX512 static __m512i values(const uint8_t* b, int k) {
    const int h = k / 2, upper = k % 2;
    const __m512i ql = _mm512_loadu_si512(b + 64 * h);
    const __m512i qh = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 128 + 32 * h)));
    const __m512i low = upper ? _mm512_srli_epi16(ql, 4) : ql;
    const int s0 = 4 * upper, s1 = 4 * upper + 2;
    const __m512i shifts = _mm512_set_epi64(0x0001000100010001ll * s1, 0x0001000100010001ll * s1,
                                            0x0001000100010001ll * s1, 0x0001000100010001ll * s1,
                                            0x0001000100010001ll * s0, 0x0001000100010001ll * s0,
                                            0x0001000100010001ll * s0, 0x0001000100010001ll * s0);
    const __m512i high = _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(qh, shifts), _mm512_set1_epi8(3)), 4);
    return _mm512_or_si512(_mm512_and_si512(low, _mm512_set1_epi8(15)), high);
  }
  LLM_AVX512 static void pair(const uint8_t*, int64_t, int k, const Unit& unit, bool, __m512i& w, __m512& d) {
    w = values(unit.b, k);
    const int s = 4 * k;
    const __m512i index = _mm512_set_epi32(s + 3, s + 3, s + 3, s + 3, s + 2, s + 2, s + 2, s + 2, s + 1, s + 1,
                                           s + 1, s + 1, s, s, s, s);
    d = _mm512_permutexvar_ps(index, unit.scales);
  }
};

// The parts shared by the two tile kernels, inlined so the accumulators stay in registers.
#define LLM_TILE_PART LLM_AVX512 __attribute__((always_inline)) inline

template <class F, int C>
LLM_TILE_PART void token_pointers(const PackedActivations& x, int64_t t0, const Q8Pair* (&xp)[C], const float* (&xs)[C]) {
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    xp[c] = x.data.data() + (t0 + c) * x.pairs;
    xs[c] = F::kMins ? x.sums.data() + (t0 + c) * x.supers * 16 : nullptr;
  }
}

template <int R, int C>
LLM_TILE_PART void zero(__m512 (&acc)[R][C]) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  }
}

// Pair p of R weight rows (bytes and lane scales) with pair p of C tokens.
template <class F, int R, int C>
LLM_TILE_PART void pair_products(const __m512i (&wv)[R], const __m512 (&dw)[R], const Q8Pair* const (&xp)[C], int64_t p,
                                 __m512 (&acc)[R][C]) {
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const __m512i xq = _mm512_load_si512(xp[c][p].q);
    const __m512 dx = _mm512_load_ps(xp[c][p].d);
    const __m512 e = _mm512_load_ps(xp[c][p].e);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 dot = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(_mm512_setzero_si512(), wv[r], xq));
      const __m512 scaled = F::kOffset ? _mm512_fmsub_ps(dx, dot, e) : _mm512_mul_ps(dx, dot);
      acc[r][c] = _mm512_fmadd_ps(dw[r], scaled, acc[r][c]);
    }
  }
}

// The minimums of unit u: min · d·Σq per block.
template <int R, int C>
LLM_TILE_PART void subtract_mins(const __m512 (&mins)[R], const float* const (&xs)[C], int64_t u, __m512 (&acc)[R][C]) {
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    const __m512 sums = _mm512_loadu_ps(xs[c] + 16 * u);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][c] = _mm512_fnmadd_ps(mins[r], sums, acc[r][c]);
  }
}

template <int R, int C>
LLM_TILE_PART void store(const __m512 (&acc)[R][C], float* y, int64_t y_rows, int64_t r0, int64_t t0) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) y[(t0 + c) * y_rows + r0 + r] = _mm512_reduce_add_ps(acc[r][c]);
  }
}

// R rows by C tokens. The weights are unsigned (value + offset), so each block's integer sum
// carries offset · Σq; the activations' lane sums `e` (offset · d · Σq per lane) take it out.
template <class F, int R, int C>
LLM_AVX512 void tile(const Weight& w, const PackedActivations& x, int64_t r0, int64_t t0, float* y) {
  const int64_t units = F::units(w.cols);
  const int64_t blocks32 = w.cols / 32;
  const uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = w.row(r0 + r);
  const Q8Pair* xp[C];
  const float* xs[C];
  token_pointers<F, C>(x, t0, xp, xs);
  __m512 acc[R][C];
  zero(acc);
  // With few tokens the loop waits on memory: while it works through these rows it asks for the
  // next tile's rows (they follow in memory), a share per unit.
  const int64_t ahead_step = R * w.row_bytes / std::max<int64_t>(units, 1);
  const char* ahead = reinterpret_cast<const char*>(rows[0] + R * w.row_bytes);
  for (int64_t u = 0; u < units; ++u) {
    if constexpr (C <= 2) {
      for (int64_t line = 0; line < ahead_step; line += 64) _mm_prefetch(ahead + u * ahead_step + line, _MM_HINT_T0);
    }
    typename F::Unit unit[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) unit[r] = F::unit(rows[r], u);
#pragma GCC unroll 8
    for (int k = 0; k < F::kPairs; ++k) {
      const int64_t p = u * F::kPairs + k;
      const bool two = 2 * p + 1 < blocks32;
      __m512i wv[R];
      __m512 dw[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) F::pair(rows[r], u, k, unit[r], two, wv[r], dw[r]);
      pair_products<F, R, C>(wv, dw, xp, p, acc);
    }
    if constexpr (F::kMins) {
      __m512 mins[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) mins[r] = unit[r].mins;
      subtract_mins<R, C>(mins, xs, u, acc);
    }
  }
  store<R, C>(acc, y, w.rows, r0, t0);
}

// vpshufb patterns spreading a row's scales over the 16-bit products of pair k: Q4_K, scale 2k
// over the first half and 2k + 1 over the second (bytes of a broadcast 64-bit word, zero-extended);
// Q6_K, the scale of each run of 16 values (words of a broadcast half of the 16-bit scales).
template <class F>
LLM_AVX512 inline __m512i scale_pick(int k) {
  alignas(64) int8_t pick[64];
  for (int i = 0; i < 64; ++i) {
    const int lane = i / 16;
    if constexpr (std::is_same_v<F, Q4_KFormat>) {
      pick[i] = i % 2 ? static_cast<int8_t>(-128) : static_cast<int8_t>(2 * k + lane / 2);
    } else {
      pick[i] = static_cast<int8_t>(2 * (4 * (k % 2) + lane) + i % 2);
    }
  }
  return _mm512_load_si512(pick);
}

// One token on super-block rows. Its activations share one scale per super-block (K-quant
// activations are quantized so), so each row's block sums take their integer scales in a 16-bit
// multiply-add and add up in integers, and the floats are touched once per super-block.
// Rows r0, r0 + step, … (R of them); while it works through them it asks for the rows that
// follow, a share per super-block: the next R neighbours, or each row's successor.
template <class F, int R>
LLM_AVX512 void integer_tile(const Weight& w, const PackedActivations& x, int64_t r0, int64_t step, float* y) {
  constexpr bool kQ4 = std::is_same_v<F, Q4_KFormat>;
  constexpr int64_t kBytes = kQ4 ? blocks::kQ4_KBytes : blocks::kQ6_KBytes;
  const int64_t units = F::units(w.cols);
  const uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = w.row(r0 + r * step);
  const __m512i pick[4] = {scale_pick<F>(0), scale_pick<F>(1), scale_pick<F>(2), scale_pick<F>(3)};
  __m512 acc[R];
  __m256 low[R];  // Q4_K: dmin · min · d·Σq of each block, to come off
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm512_setzero_ps();
    low[r] = _mm256_setzero_ps();
  }
  const int64_t ahead_step = w.row_bytes / std::max<int64_t>(units, 1);
  for (int64_t u = 0; u < units; ++u) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const char* ahead = reinterpret_cast<const char*>(rows[r] + (step == 1 ? R : 1) * w.row_bytes + u * ahead_step);
      for (int64_t line = 0; line < ahead_step; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
    }
    const Q8Pair* xp = x.data.data() + u * F::kPairs;
    __m512i xq[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) xq[k] = _mm512_load_si512(xp[k].q);
    const float dx = xp[0].d[0];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const uint8_t* b = rows[r] + u * kBytes;
      __m512i isum;
      float d;
      if constexpr (kQ4) {
        uint64_t scales = 0, mins = 0;
        blocks::k_scales_mins(b + 4, scales, mins);
        const __m512i sc = _mm512_set1_epi64(static_cast<long long>(scales));
        isum = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          isum = _mm512_dpwssd_epi32(isum, _mm512_maddubs_epi16(F::values(b, k), xq[k]), _mm512_shuffle_epi8(sc, pick[k]));
        }
        d = _cvtsh_ss(load_u16(b));
        const __m256 m = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(mins))));
        low[r] = _mm256_fmadd_ps(_mm256_mul_ps(m, _mm256_set1_ps(_cvtsh_ss(load_u16(b + 2)))),
                                 _mm256_loadu_ps(x.sums.data() + 16 * u), low[r]);
      } else {
        // The stored values are value + 32: −32 · scale · Σq of each run of 16 comes off first.
        const __m256i s16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 192)));
        const __m256i offsets =
            _mm256_madd_epi16(s16, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.run_sums.data() + 16 * u)));
        isum = _mm512_zextsi256_si512(_mm256_slli_epi32(offsets, 5));
        const __m512i halves[2] = {_mm512_broadcast_i32x4(_mm256_castsi256_si128(s16)),
                                   _mm512_broadcast_i32x4(_mm256_extracti128_si256(s16, 1))};
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          isum = _mm512_dpwssd_epi32(isum, _mm512_maddubs_epi16(F::values(b, k), xq[k]),
                                     _mm512_shuffle_epi8(halves[k / 2], pick[k]));
        }
        d = _cvtsh_ss(load_u16(b + 208));
      }
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_set1_ps(d * dx), acc[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) y[r0 + r * step] = _mm512_reduce_add_ps(acc[r]) - simd::hsum(low[r]);
}

constexpr int kMaxTokens = 4;

template <class F, int R>
void tile_tokens(int c, const Weight& w, const PackedActivations& x, int64_t r0, int64_t t0, float* y) {
  switch (c) {
    case 1: return tile<F, R, 1>(w, x, r0, t0, y);
    case 2: return tile<F, R, 2>(w, x, r0, t0, y);
    case 3: return tile<F, R, 3>(w, x, r0, t0, y);
    default: return tile<F, R, 4>(w, x, r0, t0, y);
  }
}

// A batch decodes each panel of rows once into plain bytes and lane scales, so the token tiles
// that pass over it do no unpacking: the rows of a 64-value pair as the kernels take them.
struct alignas(64) DecodedPair {
  uint8_t w[64];
  float d[16];
};

template <class F>
LLM_AVX512 void decode_rows(const Weight& w, int64_t r0, int64_t rows, DecodedPair* out, float* mins) {
  const int64_t units = F::units(w.cols);
  const int64_t blocks32 = w.cols / 32;
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* row = w.row(r0 + r);
    for (int64_t u = 0; u < units; ++u) {
      const typename F::Unit unit = F::unit(row, u);
      for (int k = 0; k < F::kPairs; ++k) {
        const int64_t p = u * F::kPairs + k;
        __m512i wv;
        __m512 dw;
        F::pair(row, u, k, unit, 2 * p + 1 < blocks32, wv, dw);
        _mm512_store_si512(out->w, wv);
        _mm512_store_ps(out->d, dw);
        ++out;
      }
      if constexpr (F::kMins) {
        _mm512_storeu_ps(mins, unit.mins);
        mins += 16;
      }
    }
  }
}

// R decoded rows (`units` units apart) by C tokens.
template <class F, int R, int C>
LLM_AVX512 void decoded_tile(const DecodedPair* rows, const float* mins, int64_t units, const PackedActivations& x,
                             int64_t t0, float* y, int64_t y_rows, int64_t r0) {
  const int64_t pairs = units * F::kPairs;
  const Q8Pair* xp[C];
  const float* xs[C];
  token_pointers<F, C>(x, t0, xp, xs);
  __m512 acc[R][C];
  zero(acc);
  for (int64_t u = 0; u < units; ++u) {
#pragma GCC unroll 8
    for (int k = 0; k < F::kPairs; ++k) {
      const int64_t p = u * F::kPairs + k;
      __m512i wv[R];
      __m512 dw[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        wv[r] = _mm512_load_si512(rows[r * pairs + p].w);
        dw[r] = _mm512_load_ps(rows[r * pairs + p].d);
      }
      pair_products<F, R, C>(wv, dw, xp, p, acc);
    }
    if constexpr (F::kMins) {
      __m512 unit_mins[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) unit_mins[r] = _mm512_loadu_ps(mins + (r * units + u) * 16);
      subtract_mins<R, C>(unit_mins, xs, u, acc);
    }
  }
  store<R, C>(acc, y, y_rows, r0, t0);
}

template <class F, int R>
void decoded_tokens(int c, const DecodedPair* rows, const float* mins, int64_t units, const PackedActivations& x,
                    int64_t t0, float* y, int64_t y_rows, int64_t r0) {
  switch (c) {
    case 1: return decoded_tile<F, R, 1>(rows, mins, units, x, t0, y, y_rows, r0);
    case 2: return decoded_tile<F, R, 2>(rows, mins, units, x, t0, y, y_rows, r0);
    case 3: return decoded_tile<F, R, 3>(rows, mins, units, x, t0, y, y_rows, r0);
    default: return decoded_tile<F, R, 4>(rows, mins, units, x, t0, y, y_rows, r0);
  }
}


// Stored rows in panels that stay in the core's cache while every token tile passes over them.
// One token (generation) of 8-bit rows has nothing to share between rows and waits on memory: it
// takes the rows one at a time in memory order, one stream per thread, which the memory system
// feeds faster than tiles reading several rows side by side. The super-block formats sum in
// integers over four stretches of rows.
template <class F>
void stored_rows(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y) {
  if (tokens == 1 && std::is_same_v<F, Q8_0Format>) {
    for (int64_t r = begin; r < end; ++r) tile<F, 1, 1>(w, x, r, 0, y);
    return;
  }
  if constexpr (std::is_same_v<F, Q4_KFormat> || std::is_same_v<F, Q6_KFormat>) {
    if (tokens == 1) {
      // Four stretches of rows side by side, each read in order: streams the core's prefetcher
      // follows further than four neighbouring rows.
      const int64_t per = (end - begin) / 4;
      for (int64_t i = 0; i < per; ++i) integer_tile<F, 4>(w, x, begin + i, per, y);
      for (int64_t r = begin + 4 * per; r < end; ++r) integer_tile<F, 1>(w, x, r, 1, y);
      return;
    }
  }
  const int64_t panel = std::max<int64_t>(4, (256 << 10) / std::max<int64_t>(w.row_bytes, 1) / 4 * 4);
  for (int64_t pr = begin; pr < end; pr += panel) {
    const int64_t pe = std::min(end, pr + panel);
    for (int64_t t = 0; t < tokens; t += kMaxTokens) {
      const int c = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t));
      int64_t r = pr;
      for (; r + 4 <= pe; r += 4) tile_tokens<F, 4>(c, w, x, r, t, y);
      for (; r < pe; ++r) tile_tokens<F, 1>(c, w, x, r, t, y);
    }
  }
}

// A batch over rows of at most this many pairs decodes each panel of rows first; with fewer
// tokens the decoding does not pay, and wider decoded rows crowd the activations out of cache.
constexpr int64_t kMaxDecodedPairs = 64;

void regrouped_batch(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y);

template <class F>
void rows_of(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y) {
  if constexpr (std::is_same_v<F, Q4_KFormat>) {
    if (tokens > 2) {
      const int64_t whole = begin + (end - begin) / kGroupRows * kGroupRows;
      regrouped_batch(w, x, tokens, begin, whole, y);
      begin = whole;
      if (begin == end) return;
    }
  }
  if (tokens <= 2 || F::units(w.cols) * F::kPairs > kMaxDecodedPairs) {
    stored_rows<F>(w, x, tokens, begin, end, y);
    return;
  }
  const int64_t units = F::units(w.cols);
  const int64_t pairs = units * F::kPairs;
  const int64_t decoded_row_bytes = pairs * static_cast<int64_t>(sizeof(DecodedPair));
  const int64_t panel = std::max<int64_t>(4, (256 << 10) / decoded_row_bytes / 4 * 4);
  thread_local std::vector<DecodedPair> decoded;
  thread_local std::vector<float> mins;
  if (static_cast<int64_t>(decoded.size()) < panel * pairs) decoded.resize(static_cast<size_t>(panel * pairs));
  if (F::kMins && static_cast<int64_t>(mins.size()) < panel * units * 16) mins.resize(static_cast<size_t>(panel * units * 16));
  for (int64_t pr = begin; pr < end; pr += panel) {
    const int64_t pe = std::min(end, pr + panel);
    decode_rows<F>(w, pr, pe - pr, decoded.data(), mins.data());
    for (int64_t t = 0; t < tokens; t += kMaxTokens) {
      const int c = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t));
      int64_t r = pr;
      for (; r + 4 <= pe; r += 4) {
        decoded_tokens<F, 4>(c, decoded.data() + (r - pr) * pairs, mins.data() + (r - pr) * units * 16, units, x, t,
                             y, w.rows, r);
      }
      for (; r < pe; ++r) {
        decoded_tokens<F, 1>(c, decoded.data() + (r - pr) * pairs, mins.data() + (r - pr) * units * 16, units, x, t,
                             y, w.rows, r);
      }
    }
  }
}


// Interleaved rows. A group of 16 rows stores each block as the 16 half-precision scales, then
// runs of 64 bytes: run m holds, for each row in turn, bytes 4m … 4m + 3 of that row's block. For
// 4-bit rows (four runs) those are values 4m … 4m + 3 in the low nibbles and 4m + 16 … 4m + 19 in
// the high ones; for 8-bit rows (eight runs) values 4m … 4m + 3. One load then gives, per 32-bit
// lane (one row), the four values a dot-product instruction takes, for 16 rows at once: the
// products land in the lanes of their rows and need no reduction.
// RV groups (`group_bytes` apart, from `g0`) by C tokens (`x` rows of `nb` blocks from token t0).
template <TensorType T, int RV, int C>
LLM_AVX512 void group_tile(const uint8_t* g0, int64_t group_bytes, int64_t nb, const Q8Block* x, int64_t t0, float* y,
                           int64_t y_rows, int64_t r0) {
  static_assert(T == TensorType::kQ4_0 || T == TensorType::kQ8_0);
  // The instruction takes unsigned weights: 4-bit ones are stored as value + 8, 8-bit ones get
  // + 128 by flipping their sign bits, so each sum starts at −offset · Σq.
  constexpr int kOffset = T == TensorType::kQ8_0 ? 128 : 8;
  const Q8Block* xc[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) xc[c] = x + (t0 + c) * nb;
  __m512 acc[RV][C];
  zero(acc);
  const __m512i low = _mm512_set1_epi8(15), sign = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* block = g0 + b * group_block_bytes(T);
    if constexpr (C == 1) {
#pragma GCC unroll 8
      for (int v = 0; v < RV; ++v) prefetch_group_block<group_block_bytes(T)>(block + v * group_bytes);
    }
    __m512i sums[RV][C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m512i start = _mm512_set1_epi32(-kOffset * xc[c][b].sum);
#pragma GCC unroll 8
      for (int v = 0; v < RV; ++v) sums[v][c] = start;
    }
    if constexpr (T == TensorType::kQ8_0) {
#pragma GCC unroll 8
      for (int m = 0; m < 8; ++m) {
        __m512i wv[RV];
#pragma GCC unroll 8
        for (int v = 0; v < RV; ++v) {
          wv[v] = _mm512_xor_si512(_mm512_loadu_si512(block + v * group_bytes + kGroupScaleBytes + 64 * m), sign);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          const __m512i xm = _mm512_set1_epi32(load_i32(xc[c][b].q + 4 * m));
#pragma GCC unroll 8
          for (int v = 0; v < RV; ++v) sums[v][c] = _mm512_dpbusd_epi32(sums[v][c], wv[v], xm);
        }
      }
    } else {
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        __m512i lo[RV], hi[RV];
#pragma GCC unroll 8
        for (int v = 0; v < RV; ++v) {
          const __m512i z = _mm512_loadu_si512(block + v * group_bytes + kGroupScaleBytes + 64 * m);
          lo[v] = _mm512_and_si512(z, low);
          hi[v] = _mm512_and_si512(_mm512_srli_epi16(z, 4), low);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          const __m512i xl = _mm512_set1_epi32(load_i32(xc[c][b].q + 4 * m));
          const __m512i xh = _mm512_set1_epi32(load_i32(xc[c][b].q + 16 + 4 * m));
#pragma GCC unroll 8
          for (int v = 0; v < RV; ++v) {
            sums[v][c] = _mm512_dpbusd_epi32(sums[v][c], lo[v], xl);
            sums[v][c] = _mm512_dpbusd_epi32(sums[v][c], hi[v], xh);
          }
        }
      }
    }
#pragma GCC unroll 8
    for (int v = 0; v < RV; ++v) {
      const __m512 dw = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + v * group_bytes)));
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        acc[v][c] = _mm512_fmadd_ps(_mm512_mul_ps(dw, _mm512_set1_ps(xc[c][b].d)), _mm512_cvtepi32_ps(sums[v][c]), acc[v][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < RV; ++v) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(y + (t0 + c) * y_rows + r0 + v * kGroupRows, acc[v][c]);
  }
}

// Packed scale byte s of a Q4_K group block's 16 rows, one a lane.
LLM_AVX512 inline __m512i group_scale_byte(const uint8_t* head, int s) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(head + header_offset(4 + s, 0))));
}

// Q4_K rows regrouped (see regroup_rows): per super-block the 16 rows' d, dmin and packed 6-bit
// scales side by side, then runs of four bytes of each row. Each pair of blocks sums exactly, its
// low nibbles against block 2k of the activations and its high ones against block 2k + 1; the
// block scales and minimums are unpacked for the 16 rows at once, one row a lane.
template <int RV, int C>
LLM_AVX512 void k_group_tile(const uint8_t* g0, int64_t group_bytes, int64_t nb, const Q8Block* x, int64_t t0,
                             float* y, int64_t y_rows, int64_t r0) {
  constexpr int64_t kUnitBytes = group_block_bytes(TensorType::kQ4_K);
  constexpr int64_t kRuns = kGroupRows * group_header_bytes(TensorType::kQ4_K);
  const Q8Block* xc[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) xc[c] = x + (t0 + c) * nb;
  __m512 acc[RV][C];
  zero(acc);
  const __m512i low = _mm512_set1_epi8(15), six = _mm512_set1_epi32(63), four = _mm512_set1_epi32(15);
  for (int64_t u = 0; u < nb / 8; ++u) {
    const uint8_t* unit = g0 + u * kUnitBytes;
#pragma GCC unroll 1
    for (int k = 0; k < 4; ++k) {
      __m512i sums[2][RV][C];
#pragma GCC unroll 8
      for (int v = 0; v < RV; ++v) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) sums[0][v][c] = sums[1][v][c] = _mm512_setzero_si512();
      }
#pragma GCC unroll 8
      for (int m = 0; m < 8; ++m) {
        __m512i lo[RV], hi[RV];
#pragma GCC unroll 8
        for (int v = 0; v < RV; ++v) {
          const __m512i z = _mm512_loadu_si512(unit + v * group_bytes + kRuns + 64 * (8 * k + m));
          lo[v] = _mm512_and_si512(z, low);
          hi[v] = _mm512_and_si512(_mm512_srli_epi16(z, 4), low);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
          const __m512i xl = _mm512_set1_epi32(load_i32(xc[c][8 * u + 2 * k].q + 4 * m));
          const __m512i xh = _mm512_set1_epi32(load_i32(xc[c][8 * u + 2 * k + 1].q + 4 * m));
#pragma GCC unroll 8
          for (int v = 0; v < RV; ++v) {
            sums[0][v][c] = _mm512_dpbusd_epi32(sums[0][v][c], lo[v], xl);
            sums[1][v][c] = _mm512_dpbusd_epi32(sums[1][v][c], hi[v], xh);
          }
        }
      }
#pragma GCC unroll 8
      for (int v = 0; v < RV; ++v) {
        const uint8_t* head = unit + v * group_bytes;
        const __m512 d = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(head)));
        const __m512 dmin = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(head + 2 * kGroupRows)));
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
          const int j = 2 * k + h;
          __m512i scale, min;
          if (j < 4) {
            scale = _mm512_and_si512(group_scale_byte(head, j), six);
            min = _mm512_and_si512(group_scale_byte(head, j + 4), six);
          } else {
            // Low four bits in byte j + 4, the top two in bits 6–7 of bytes j − 4 (scale) and j (min).
            const __m512i packed = group_scale_byte(head, j + 4);
            const __m512i scale_top = _mm512_srli_epi32(group_scale_byte(head, j - 4), 6);
            const __m512i min_top = _mm512_srli_epi32(group_scale_byte(head, j), 6);
            scale = _mm512_or_si512(_mm512_and_si512(packed, four), _mm512_slli_epi32(scale_top, 4));
            min = _mm512_or_si512(_mm512_srli_epi32(packed, 4), _mm512_slli_epi32(min_top, 4));
          }
          const __m512 row_scale = _mm512_mul_ps(_mm512_cvtepi32_ps(scale), d);
          const __m512 row_min = _mm512_mul_ps(_mm512_cvtepi32_ps(min), dmin);
#pragma GCC unroll 8
          for (int c = 0; c < C; ++c) {
            const Q8Block& xb = xc[c][8 * u + j];
            acc[v][c] = _mm512_fmadd_ps(_mm512_mul_ps(row_scale, _mm512_set1_ps(xb.d)), _mm512_cvtepi32_ps(sums[h][v][c]),
                                        acc[v][c]);
            acc[v][c] = _mm512_fnmadd_ps(row_min, _mm512_set1_ps(xb.d * static_cast<float>(xb.sum)), acc[v][c]);
          }
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < RV; ++v) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(y + (t0 + c) * y_rows + r0 + v * kGroupRows, acc[v][c]);
  }
}

template <TensorType T, int RV, int C>
void group_tile_of(const uint8_t* g0, int64_t group_bytes, int64_t nb, const Q8Block* x, int64_t t0, float* y,
                   int64_t y_rows, int64_t r0) {
  if constexpr (T == TensorType::kQ4_K) {
    k_group_tile<RV, C>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
  } else {
    group_tile<T, RV, C>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
  }
}

template <TensorType T, int RV>
void group_tokens(int c, const uint8_t* g0, int64_t group_bytes, int64_t nb, const Q8Block* x, int64_t t0, float* y,
                  int64_t y_rows, int64_t r0) {
  switch (c) {
    case 1: return group_tile_of<T, RV, 1>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
    case 2: return group_tile_of<T, RV, 2>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
    case 3: return group_tile_of<T, RV, 3>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
    default: return group_tile_of<T, RV, 4>(g0, group_bytes, nb, x, t0, y, y_rows, r0);
  }
}

// A batch on Q4_K rows as stored: each panel of 16-row groups is regrouped once into the
// interleaved form, which every token tile then sums in whole blocks in integers.
void regrouped_batch(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y) {
  const int64_t nb = w.cols / 32, group_bytes = kGroupRows * w.row_bytes;
  const int64_t panel = std::max<int64_t>(2, (256 << 10) / group_bytes / 2 * 2);
  thread_local std::vector<uint8_t> grouped;
  if (static_cast<int64_t>(grouped.size()) < panel * group_bytes) grouped.resize(static_cast<size_t>(panel * group_bytes));
  for (int64_t pr = begin; pr < end; pr += panel * kGroupRows) {
    const int64_t groups = std::min(panel, (end - pr) / kGroupRows);
    for (int64_t g = 0; g < groups; ++g) {
      regroup_rows(w.type, w.cols, w.row(pr + g * kGroupRows), w.row_bytes, grouped.data() + g * group_bytes);
    }
    for (int64_t t = 0; t < tokens; t += kMaxTokens) {
      const int c = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t));
      int64_t g = 0;
      for (; g + 2 <= groups; g += 2) {
        group_tokens<TensorType::kQ4_K, 2>(c, grouped.data() + g * group_bytes, group_bytes, nb, x.blocks.data(), t, y,
                                           w.rows, pr + g * kGroupRows);
      }
      for (; g < groups; ++g) {
        group_tokens<TensorType::kQ4_K, 1>(c, grouped.data() + g * group_bytes, group_bytes, nb, x.blocks.data(), t, y,
                                           w.rows, pr + g * kGroupRows);
      }
    }
  }
}

// Groups [begin, end) / 16 in panels that stay in the core's cache while every token tile passes
// over them; one token (generation) streams four groups at a time.
template <TensorType T>
void grouped_rows(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y) {
  const int64_t nb = w.cols / 32;
  const int64_t group_bytes = kGroupRows * w.row_bytes;
  const Q8Block* blocks_of = x.blocks.data();
  const int64_t g_begin = begin / kGroupRows, g_end = end / kGroupRows;
  if (tokens == 1) {
    int64_t g = g_begin;
    for (; g + 4 <= g_end; g += 4) group_tile<T, 4, 1>(w.data + g * group_bytes, group_bytes, nb, blocks_of, 0, y, w.rows, g * kGroupRows);
    for (; g < g_end; ++g) group_tile<T, 1, 1>(w.data + g * group_bytes, group_bytes, nb, blocks_of, 0, y, w.rows, g * kGroupRows);
    return;
  }
  const int64_t panel = std::max<int64_t>(2, (256 << 10) / std::max<int64_t>(group_bytes, 1) / 2 * 2);
  for (int64_t pg = g_begin; pg < g_end; pg += panel) {
    const int64_t pe = std::min(g_end, pg + panel);
    for (int64_t t = 0; t < tokens; t += kMaxTokens) {
      const int c = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t));
      int64_t g = pg;
      for (; g + 2 <= pe; g += 2) {
        group_tokens<T, 2>(c, w.data + g * group_bytes, group_bytes, nb, blocks_of, t, y, w.rows, g * kGroupRows);
      }
      for (; g < pe; ++g) group_tokens<T, 1>(c, w.data + g * group_bytes, group_bytes, nb, blocks_of, t, y, w.rows, g * kGroupRows);
    }
  }
}

}  // namespace

bool can_interleave(const Weight& w) {
  const bool grouped_type = w.type == TensorType::kQ4_0 || w.type == TensorType::kQ8_0;
  return !w.interleaved && grouped_type && simd_kernels_active() && w.rows % kGroupRows == 0 && w.cols % 32 == 0;
}

void interleave_rows(Weight& w, uint8_t* data) {
  const int64_t group_bytes = kGroupRows * w.row_bytes;
  std::vector<uint8_t> rows(static_cast<size_t>(group_bytes));
  for (int64_t g = 0; g < w.rows / kGroupRows; ++g) {
    uint8_t* group = data + g * group_bytes;
    std::memcpy(rows.data(), group, rows.size());
    regroup_rows(w.type, w.cols, rows.data(), w.row_bytes, group);
  }
  w.interleaved = true;
}

const uint8_t* read_row(const Weight& w, int64_t r, uint8_t* out) {
  if (!w.interleaved) return w.row(r);
  const int64_t units = w.cols / group_values(w.type), header = group_header_bytes(w.type);
  const int64_t unit_bytes = w.row_bytes / units, runs = (unit_bytes - header) / 4;
  const int64_t j = r % kGroupRows;
  const uint8_t* group = w.data + r / kGroupRows * kGroupRows * w.row_bytes;
  for (int64_t b = 0; b < units; ++b) {
    const uint8_t* in = group + b * kGroupRows * unit_bytes;
    uint8_t* block = out + b * unit_bytes;
    for (int64_t h = 0; h < header; ++h) block[h] = in[header_offset(h, j)];
    for (int64_t m = 0; m < runs; ++m) std::memcpy(block + header + 4 * m, in + kGroupRows * header + 64 * m + 4 * j, 4);
  }
  return out;
}

const char* kernel_set() {
  if (!simd_kernels_active()) return "scalar";
  return cpu_has_avx512_vnni() && kernel_limit() == KernelLimit::kNone ? "avx512-vnni" : "avx2";
}

bool packed_kernel_available(TensorType type) {
  if (!simd_kernels_active() || !cpu_has_avx512_vnni() || kernel_limit() != KernelLimit::kNone) return false;
  switch (type) {
    case TensorType::kQ4_0: case TensorType::kQ8_0: case TensorType::kQ4_K: case TensorType::kQ6_K:
      return true;
    default:
      return false;
  }
}

void size_packed(PackedActivations& x, int64_t tokens, int64_t n) {
  x.pairs = (n / 32 + 1) / 2;
  x.supers = n % 256 == 0 ? n / 256 : 0;
  if (static_cast<int64_t>(x.data.size()) < tokens * x.pairs) x.data.resize(static_cast<size_t>(tokens * x.pairs));
  if (static_cast<int64_t>(x.sums.size()) < tokens * x.supers * 16) {
    x.sums.resize(static_cast<size_t>(tokens * x.supers * 16));
    x.run_sums.resize(x.sums.size());
  }
}

int weight_offset(TensorType type) {
  switch (type) {
    case TensorType::kQ4_0: return Q4_0Format::kOffset;
    case TensorType::kQ8_0: return Q8_0Format::kOffset;
    case TensorType::kQ4_K: return Q4_KFormat::kOffset;
    case TensorType::kQ6_K: return Q6_KFormat::kOffset;
    default: return 0;
  }
}

LLM_AVX512 void pack_token(const Q8Block* blocks, int64_t n, int64_t t, TensorType type, PackedActivations& x) {
  const int64_t count = n / 32;
  const float offset = static_cast<float>(weight_offset(type));
  Q8Pair* pairs = x.data.data() + t * x.pairs;
  for (int64_t p = 0; p < x.pairs; ++p) {
    for (int half_index = 0; half_index < 2; ++half_index) {
      const int64_t b = 2 * p + half_index;
      int8_t* q = pairs[p].q + 32 * half_index;
      float* d = pairs[p].d + 8 * half_index;
      float* e = pairs[p].e + 8 * half_index;
      if (b < count) {
        const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[b].q));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), values);
        _mm256_storeu_ps(d, _mm256_set1_ps(blocks[b].d));
        // Sums of each lane's four values.
        const __m256i sums = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1), values);
        _mm256_storeu_ps(e, _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(offset * blocks[b].d)));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_setzero_si256());
        _mm256_storeu_ps(d, _mm256_setzero_ps());
        _mm256_storeu_ps(e, _mm256_setzero_ps());
      }
    }
  }
  float* sums = x.sums.data() + t * x.supers * 16;
  int16_t* run_sums = x.run_sums.data() + t * x.supers * 16;
  for (int64_t s = 0; s < x.supers; ++s) {
    for (int j = 0; j < 16; ++j) {
      sums[16 * s + j] = j < 8 ? blocks[8 * s + j].d * static_cast<float>(blocks[8 * s + j].sum) : 0.0f;
      const Q8Block& b = blocks[8 * s + j / 2];
      run_sums[16 * s + j] = static_cast<int16_t>(j % 2 ? b.sum_low - b.sum : -b.sum_low);
    }
  }
}

void packed_matmul_rows(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t row_begin,
                        int64_t row_end, float* y) {
  if (w.interleaved) {
    if (w.type == TensorType::kQ8_0) return grouped_rows<TensorType::kQ8_0>(w, x, tokens, row_begin, row_end, y);
    return grouped_rows<TensorType::kQ4_0>(w, x, tokens, row_begin, row_end, y);
  }
  switch (w.type) {
    case TensorType::kQ4_0: return rows_of<Q4_0Format>(w, x, tokens, row_begin, row_end, y);
    case TensorType::kQ8_0: return rows_of<Q8_0Format>(w, x, tokens, row_begin, row_end, y);
    case TensorType::kQ4_K: return rows_of<Q4_KFormat>(w, x, tokens, row_begin, row_end, y);
    case TensorType::kQ6_K: return rows_of<Q6_KFormat>(w, x, tokens, row_begin, row_end, y);
    default: return;
  }
}

}  // namespace llm_engine
