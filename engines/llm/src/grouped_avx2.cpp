// 256-bit kernels for 4-bit matrices interleaved in groups of 16 rows (see interleave_rows). Each
// half of a group (eight rows) reads a run of a block as one vector whose lane j holds row j's four
// bytes, so four activation bytes broadcast to every lane meet eight rows at once and the sums land
// in the rows' lanes with no reduction; the eight scales load as one vector too.

#include <immintrin.h>

#include <algorithm>

#include "packed_matmul.h"
#include "simd.h"

namespace llm_engine {
namespace {

using simd::load_i32;

// Half-group h of the matrix (eight rows from row 8h): where its scales and its first run sit in
// block 0; block b is kGroupBlockBytes further.
struct Half {
  const uint8_t* scales;
  const uint8_t* runs;
};

inline Half half_at(const uint8_t* data, int64_t group_bytes, int64_t h) {
  const uint8_t* group = data + h / 2 * group_bytes;
  const int64_t side = h % 2;
  return {group + 16 * side, group + kGroupScaleBytes + 32 * side};
}

// H half-groups by C tokens. The weights are unsigned (value + 8), so a block's products sum to
// Σ w·q + 8 Σq, taken out before scaling. The products of one block stay in 16 bits: each lane
// sums 16 products of at most 15 · 127.
constexpr int64_t kPrefetchBlocks = 16;

template <int H, int C>
LLM_AVX2 void halves_tile(const Half (&hs)[H], int64_t nb, const Q8Block* const (&xs)[C], float* y, int64_t y_stride) {
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[H][C];
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[h][c] = _mm256_setzero_ps();
  }
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t at = b * kGroupBlockBytes;
    if constexpr (C == 1) {
      // One token waits on memory: ask for each group's bytes well ahead of their use.
#pragma GCC unroll 8
      for (int h = 0; h < H; h += 2) {
        const char* ahead = reinterpret_cast<const char*>(hs[h].scales) + at + kPrefetchBlocks * kGroupBlockBytes;
        for (int line = 0; line < kGroupBlockBytes; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
      }
    }
    __m256i sums[H][C];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      __m256i lo[H], hi[H];
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) {
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hs[h].runs + at + 64 * m));
        lo[h] = _mm256_and_si256(z, low);
        hi[h] = _mm256_and_si256(_mm256_srli_epi16(z, 4), low);
      }
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const __m256i xl = _mm256_set1_epi32(load_i32(xs[c][b].q + 4 * m));
        const __m256i xh = _mm256_set1_epi32(load_i32(xs[c][b].q + 16 + 4 * m));
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
          const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo[h], xl), _mm256_maddubs_epi16(hi[h], xh));
          sums[h][c] = m == 0 ? p : _mm256_add_epi16(sums[h][c], p);
        }
      }
    }
    __m256 dw[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) dw[h] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hs[h].scales + at)));
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m256i offset = _mm256_set1_epi32(8 * xs[c][b].sum);
      const __m256 dx = _mm256_set1_ps(xs[c][b].d);
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) {
        const __m256i exact = _mm256_sub_epi32(_mm256_madd_epi16(sums[h][c], ones), offset);
        acc[h][c] = _mm256_fmadd_ps(_mm256_mul_ps(dw[h], dx), _mm256_cvtepi32_ps(exact), acc[h][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) _mm256_storeu_ps(y + c * y_stride + 8 * h, acc[h][c]);
  }
}

template <int H, int C>
void halves_from(const uint8_t* data, int64_t group_bytes, int64_t h0, int64_t nb, const Q8Block* const (&xs)[C],
                 float* y, int64_t y_stride) {
  Half hs[H];
  for (int h = 0; h < H; ++h) hs[h] = half_at(data, group_bytes, h0 + h);
  halves_tile<H, C>(hs, nb, xs, y + 8 * h0, y_stride);
}

constexpr int kTileTokens = 3;

// One group (both halves) by the c (1 … kTileTokens) tokens from t.
void group_tokens(int c, const uint8_t* data, int64_t group_bytes, int64_t g, int64_t nb, const Q8Block* x, int64_t t,
                  float* y, int64_t y_stride) {
  const Q8Block* xs[kTileTokens];
  for (int i = 0; i < kTileTokens; ++i) xs[i] = x + (t + std::min(i, c - 1)) * nb;
  float* out = y + t * y_stride;
  switch (c) {
    case 1: return halves_from<2, 1>(data, group_bytes, 2 * g, nb, {xs[0]}, out, y_stride);
    case 2: return halves_from<2, 2>(data, group_bytes, 2 * g, nb, {xs[0], xs[1]}, out, y_stride);
    default: return halves_from<2, 3>(data, group_bytes, 2 * g, nb, {xs[0], xs[1], xs[2]}, out, y_stride);
  }
}

}  // namespace

// One token streams two groups at a time; a batch takes the groups in panels that stay in the
// core's cache while every tile of tokens passes over them.
void grouped_rows_avx2(const Weight& w, const Q8Block* x, int64_t tokens, int64_t row_begin, int64_t row_end, float* y) {
  const int64_t nb = w.cols / 32;
  const int64_t group_bytes = kGroupRows * w.row_bytes;
  const int64_t g_begin = row_begin / kGroupRows, g_end = row_end / kGroupRows;
  if (tokens == 1) {
    int64_t g = g_begin;
    for (; g + 2 <= g_end; g += 2) halves_from<4, 1>(w.data, group_bytes, 2 * g, nb, {x}, y, w.rows);
    if (g < g_end) halves_from<2, 1>(w.data, group_bytes, 2 * g, nb, {x}, y, w.rows);
    return;
  }
  const int64_t panel = std::max<int64_t>(1, (256 << 10) / std::max<int64_t>(group_bytes, 1));
  for (int64_t pg = g_begin; pg < g_end; pg += panel) {
    const int64_t pe = std::min(g_end, pg + panel);
    for (int64_t t = 0; t < tokens; t += kTileTokens) {
      const int c = static_cast<int>(std::min<int64_t>(kTileTokens, tokens - t));
      for (int64_t g = pg; g < pe; ++g) group_tokens(c, w.data, group_bytes, g, nb, x, t, y, w.rows);
    }
  }
}

}  // namespace llm_engine
