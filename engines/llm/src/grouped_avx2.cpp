// 256-bit kernels for 4- and 8-bit matrices interleaved in groups of 16 rows (see interleave_rows).
// Each half of a group (eight rows) reads a run of a block as one vector whose lane j holds row j's
// four bytes, so four activation bytes broadcast to every lane meet eight rows at once and the sums
// land in the rows' lanes with no reduction; the eight scales load as one vector too.

#include <immintrin.h>

#include <algorithm>

#include "packed_matmul.h"
#include "simd.h"

namespace llm_engine {
namespace {

using simd::load_i32;

// The pieces both formats' tiles share, inlined so the accumulators stay in registers.
#define LLM_GROUP_PART LLM_AVX2 __attribute__((always_inline)) inline

// Half h of the groups from `first` (rows 8h … 8h + 7) has its scales 16 · (h % 2) bytes into each
// block of group h / 2 and its part of run m 32 · (h % 2) bytes into that run.
template <int H>
LLM_GROUP_PART void half_pointers(const uint8_t* first, int64_t group_bytes, const uint8_t* (&scales)[H],
                                  const uint8_t* (&runs)[H]) {
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h) {
    scales[h] = first + h / 2 * group_bytes + 16 * (h % 2);
    runs[h] = first + h / 2 * group_bytes + kGroupScaleBytes + 32 * (h % 2);
  }
}

template <int H, int C>
LLM_GROUP_PART void zero(__m256 (&acc)[H][C]) {
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[h][c] = _mm256_setzero_ps();
  }
}

// acc += the rows' scales (block at `at`) · token c's scale · the block's exact integer sums.
template <int H, int C>
LLM_GROUP_PART void add_block(const uint8_t* const (&scales)[H], int64_t at, const Q8Block* const (&xs)[C], int64_t b,
                              const __m256i (&exact)[H][C], __m256 (&acc)[H][C]) {
#pragma GCC unroll 8
  for (int h = 0; h < H; ++h) {
    const __m256 dw = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales[h] + at)));
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      acc[h][c] = _mm256_fmadd_ps(_mm256_mul_ps(dw, _mm256_set1_ps(xs[c][b].d)), _mm256_cvtepi32_ps(exact[h][c]), acc[h][c]);
    }
  }
}

template <int H, int C>
LLM_GROUP_PART void store(const __m256 (&acc)[H][C], float* y, int64_t y_stride) {
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) _mm256_storeu_ps(y + c * y_stride + 8 * h, acc[h][c]);
  }
}

// G groups (`group_bytes` apart from `first`) by C tokens, into y[c · y_stride + row], a half of a
// group (eight rows) to a vector. The weights are unsigned (value + 8), so a block's products sum
// to Σ w·q + 8 Σq, and 8 Σq is taken out before scaling. A block's products stay in 16 bits: each
// lane sums 16 products of at most 15 · 127.
template <int G, int C>
LLM_AVX2 void groups_tile(const uint8_t* first, int64_t group_bytes, int64_t nb, const Q8Block* const (&xs)[C], float* y,
                          int64_t y_stride) {
  constexpr int H = 2 * G;
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i ones = _mm256_set1_epi16(1);
  const uint8_t* scales[H];
  const uint8_t* runs[H];
  half_pointers(first, group_bytes, scales, runs);
  __m256 acc[H][C];
  zero(acc);
  for (int64_t b = 0; b < nb; ++b) {
    constexpr int64_t kBlockBytes = group_block_bytes(TensorType::kQ4_0);
    const int64_t at = b * kBlockBytes;
    if constexpr (C == 1) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) prefetch_group_block<kBlockBytes>(first + g * group_bytes + at);
    }
    __m256i sums[H][C];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      __m256i lo[H], hi[H];
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) {
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs[h] + at + 64 * m));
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
    __m256i exact[H][C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m256i offset = _mm256_set1_epi32(8 * xs[c][b].sum);
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) exact[h][c] = _mm256_sub_epi32(_mm256_madd_epi16(sums[h][c], ones), offset);
    }
    add_block(scales, at, xs, b, exact, acc);
  }
  store(acc, y, y_stride);
}

// The same for 8-bit rows, eight runs a block. The byte multiply takes one unsigned factor: the
// weights give up their signs to the activations (|w| · (x · sign w)), and each run's 16-bit pair
// sums (at most 2 · 128 · 127) widen to 32 bits before the next run adds to them.
template <int G, int C>
LLM_AVX2 void groups_tile_q8(const uint8_t* first, int64_t group_bytes, int64_t nb, const Q8Block* const (&xs)[C],
                             float* y, int64_t y_stride) {
  constexpr int H = 2 * G;
  constexpr int64_t kBlockBytes = group_block_bytes(TensorType::kQ8_0);
  const __m256i ones = _mm256_set1_epi16(1);
  const uint8_t* scales[H];
  const uint8_t* runs[H];
  half_pointers(first, group_bytes, scales, runs);
  __m256 acc[H][C];
  zero(acc);
  for (int64_t b = 0; b < nb; ++b) {
    const int64_t at = b * kBlockBytes;
    if constexpr (C == 1) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) prefetch_group_block<kBlockBytes>(first + g * group_bytes + at);
    }
    __m256i sums[H][C];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
      __m256i w[H], magnitude[H];
#pragma GCC unroll 8
      for (int h = 0; h < H; ++h) {
        w[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs[h] + at + 64 * m));
        magnitude[h] = _mm256_sign_epi8(w[h], w[h]);
      }
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) {
        const __m256i xq = _mm256_set1_epi32(load_i32(xs[c][b].q + 4 * m));
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
          const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude[h], _mm256_sign_epi8(xq, w[h])), ones);
          sums[h][c] = m == 0 ? p : _mm256_add_epi32(sums[h][c], p);
        }
      }
    }
    add_block(scales, at, xs, b, sums, acc);
  }
  store(acc, y, y_stride);
}

// The kernels of each format, and the tokens a batch tile takes.
struct Q4Groups {
  static constexpr int kTokens = 3;
  template <int G, int C>
  static void tile(const uint8_t* first, int64_t group_bytes, int64_t nb, const Q8Block* const (&xs)[C], float* y,
                   int64_t y_stride) {
    groups_tile<G, C>(first, group_bytes, nb, xs, y, y_stride);
  }
};

struct Q8Groups {
  static constexpr int kTokens = 4;
  template <int G, int C>
  static void tile(const uint8_t* first, int64_t group_bytes, int64_t nb, const Q8Block* const (&xs)[C], float* y,
                   int64_t y_stride) {
    groups_tile_q8<G, C>(first, group_bytes, nb, xs, y, y_stride);
  }
};

// Group g by the c (1 … K::kTokens) tokens from t.
template <class K>
void group_tokens(int c, const uint8_t* data, int64_t group_bytes, int64_t g, int64_t nb, const Q8Block* x, int64_t t,
                  float* y, int64_t y_stride) {
  const Q8Block* xs[4];
  for (int i = 0; i < 4; ++i) xs[i] = x + (t + std::min(i, c - 1)) * nb;
  const uint8_t* group = data + g * group_bytes;
  float* out = y + t * y_stride + g * kGroupRows;
  switch (c) {
    case 1: return K::template tile<1, 1>(group, group_bytes, nb, {xs[0]}, out, y_stride);
    case 2: return K::template tile<1, 2>(group, group_bytes, nb, {xs[0], xs[1]}, out, y_stride);
    case 3:
      if constexpr (K::kTokens >= 3) return K::template tile<1, 3>(group, group_bytes, nb, {xs[0], xs[1], xs[2]}, out, y_stride);
      [[fallthrough]];
    default:
      if constexpr (K::kTokens >= 4) return K::template tile<1, 4>(group, group_bytes, nb, {xs[0], xs[1], xs[2], xs[3]}, out, y_stride);
  }
}

// One token streams four groups at a time: more streams a core reads side by side keep more of
// its loads in flight than the compute of four groups costs in spilled registers. A batch takes
// the groups in panels that stay in the core's cache while every tile of tokens passes over them.
template <class K>
void grouped_rows(const Weight& w, const Q8Block* x, int64_t tokens, int64_t row_begin, int64_t row_end, float* y) {
  const int64_t nb = w.cols / 32;
  const int64_t group_bytes = kGroupRows * w.row_bytes;
  const int64_t g_begin = row_begin / kGroupRows, g_end = row_end / kGroupRows;
  if (tokens == 1) {
    int64_t g = g_begin;
    for (; g + 4 <= g_end; g += 4) K::template tile<4, 1>(w.data + g * group_bytes, group_bytes, nb, {x}, y + g * kGroupRows, w.rows);
    for (; g + 2 <= g_end; g += 2) K::template tile<2, 1>(w.data + g * group_bytes, group_bytes, nb, {x}, y + g * kGroupRows, w.rows);
    if (g < g_end) K::template tile<1, 1>(w.data + g * group_bytes, group_bytes, nb, {x}, y + g * kGroupRows, w.rows);
    return;
  }
  const int64_t panel = std::max<int64_t>(1, (256 << 10) / std::max<int64_t>(group_bytes, 1));
  for (int64_t pg = g_begin; pg < g_end; pg += panel) {
    const int64_t pe = std::min(g_end, pg + panel);
    for (int64_t t = 0; t < tokens; t += K::kTokens) {
      const int c = static_cast<int>(std::min<int64_t>(K::kTokens, tokens - t));
      for (int64_t g = pg; g < pe; ++g) group_tokens<K>(c, w.data, group_bytes, g, nb, x, t, y, w.rows);
    }
  }
}

}  // namespace

void grouped_rows_avx2(const Weight& w, const Q8Block* x, int64_t tokens, int64_t row_begin, int64_t row_end, float* y) {
  if (w.type == TensorType::kQ8_0) return grouped_rows<Q8Groups>(w, x, tokens, row_begin, row_end, y);
  grouped_rows<Q4Groups>(w, x, tokens, row_begin, row_end, y);
}

}  // namespace llm_engine
