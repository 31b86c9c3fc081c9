// Attention of many query tokens at once, as a prompt runs it. A block of query tokens, with the
// query heads that share one key/value head, meets the cache a block of rows at a time; each row
// of scores is only as wide as a cache block and the softmax is carried along (a running largest
// score and total), so the cost per cache row stays flat however long the context grows, and a
// cache block is read once per query block instead of once per query head.

#include <algorithm>
#include <cmath>
#include <vector>

#include "forward.h"
#include "simd.h"

namespace llm_engine {
namespace {

constexpr int64_t kQueryTokens = 16;  // tokens of one job at most
constexpr int kKeys = 32;             // cache rows of one block: four vectors of scores

struct Scratch {
  std::vector<float> q, kt, scores, out, largest, total;
};

// kt[i][k] = keys[base + k][i] for the block's 32 rows, the rows past n repeating the last one
// (their scores are never used); head_dim a multiple of 8.
LLM_AVX2 void transpose_keys(const float* keys, int64_t stride, int64_t base, int n, int head_dim, float* kt) {
  for (int k0 = 0; k0 < kKeys; k0 += 8) {
    const float* row[8];
    for (int j = 0; j < 8; ++j) row[j] = keys + (base + std::min(k0 + j, n - 1)) * stride;
    for (int i = 0; i < head_dim; i += 8) {
      __m256 r[8], t[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(row[j] + i);
#pragma GCC unroll 4
      for (int j = 0; j < 8; j += 2) {
        t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
        t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
      }
#pragma GCC unroll 2
      for (int j = 0; j < 8; j += 4) {
        r[j] = _mm256_shuffle_ps(t[j], t[j + 2], 0x44);
        r[j + 1] = _mm256_shuffle_ps(t[j], t[j + 2], 0xee);
        r[j + 2] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0x44);
        r[j + 3] = _mm256_shuffle_ps(t[j + 1], t[j + 3], 0xee);
      }
      // r[0..3] hold columns 0, 1, 2, 3 of rows 0-3 (low half) and 4-7 of the same rows (high half).
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        _mm256_storeu_ps(kt + (i + j) * kKeys + k0, _mm256_permute2f128_ps(r[j], r[j + 4], 0x20));
        _mm256_storeu_ps(kt + (i + j + 4) * kKeys + k0, _mm256_permute2f128_ps(r[j], r[j + 4], 0x31));
      }
    }
  }
}

// scores[r][0 … 32) = q[r] · kt[·][0 … 32) for two rows; kt is head_dim × 32, transposed keys.
LLM_AVX2 void scores_2x32(const float* q0, const float* q1, const float* kt, int head_dim, float* s0, float* s1) {
  __m256 a[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) a[i] = _mm256_setzero_ps();
  for (int i = 0; i < head_dim; ++i) {
    const float* k = kt + i * kKeys;
    const __m256 k0 = _mm256_loadu_ps(k), k1 = _mm256_loadu_ps(k + 8), k2 = _mm256_loadu_ps(k + 16),
                 k3 = _mm256_loadu_ps(k + 24);
    const __m256 b0 = _mm256_broadcast_ss(q0 + i), b1 = _mm256_broadcast_ss(q1 + i);
    a[0] = _mm256_fmadd_ps(b0, k0, a[0]);
    a[1] = _mm256_fmadd_ps(b0, k1, a[1]);
    a[2] = _mm256_fmadd_ps(b0, k2, a[2]);
    a[3] = _mm256_fmadd_ps(b0, k3, a[3]);
    a[4] = _mm256_fmadd_ps(b1, k0, a[4]);
    a[5] = _mm256_fmadd_ps(b1, k1, a[5]);
    a[6] = _mm256_fmadd_ps(b1, k2, a[6]);
    a[7] = _mm256_fmadd_ps(b1, k3, a[7]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    _mm256_storeu_ps(s0 + 8 * j, a[j]);
    _mm256_storeu_ps(s1 + 8 * j, a[4 + j]);
  }
}

LLM_AVX2 void scores_1x32(const float* q0, const float* kt, int head_dim, float* s0) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (int i = 0; i < head_dim; ++i) {
    const float* k = kt + i * kKeys;
    const __m256 b0 = _mm256_broadcast_ss(q0 + i);
    a0 = _mm256_fmadd_ps(b0, _mm256_loadu_ps(k), a0);
    a1 = _mm256_fmadd_ps(b0, _mm256_loadu_ps(k + 8), a1);
    a2 = _mm256_fmadd_ps(b0, _mm256_loadu_ps(k + 16), a2);
    a3 = _mm256_fmadd_ps(b0, _mm256_loadu_ps(k + 24), a3);
  }
  _mm256_storeu_ps(s0, a0);
  _mm256_storeu_ps(s0 + 8, a1);
  _mm256_storeu_ps(s0 + 16, a2);
  _mm256_storeu_ps(s0 + 24, a3);
}

// out[r][d … d+32) += Σ_k p[r][k] · values[k][d … d+32) over k in [0, n), for `rows` ≤ 2 rows.
LLM_AVX2 void values_32(const float* p0, const float* p1, const float* values, int64_t stride, int n, float* o0,
                        float* o1) {
  __m256 a0 = _mm256_loadu_ps(o0), a1 = _mm256_loadu_ps(o0 + 8), a2 = _mm256_loadu_ps(o0 + 16),
         a3 = _mm256_loadu_ps(o0 + 24);
  __m256 b0 = _mm256_loadu_ps(o1), b1 = _mm256_loadu_ps(o1 + 8), b2 = _mm256_loadu_ps(o1 + 16),
         b3 = _mm256_loadu_ps(o1 + 24);
  for (int k = 0; k < n; ++k) {
    const float* v = values + k * stride;
    const __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16),
                 v3 = _mm256_loadu_ps(v + 24);
    const __m256 x = _mm256_broadcast_ss(p0 + k), y = _mm256_broadcast_ss(p1 + k);
    a0 = _mm256_fmadd_ps(x, v0, a0);
    a1 = _mm256_fmadd_ps(x, v1, a1);
    a2 = _mm256_fmadd_ps(x, v2, a2);
    a3 = _mm256_fmadd_ps(x, v3, a3);
    b0 = _mm256_fmadd_ps(y, v0, b0);
    b1 = _mm256_fmadd_ps(y, v1, b1);
    b2 = _mm256_fmadd_ps(y, v2, b2);
    b3 = _mm256_fmadd_ps(y, v3, b3);
  }
  _mm256_storeu_ps(o0, a0);
  _mm256_storeu_ps(o0 + 8, a1);
  _mm256_storeu_ps(o0 + 16, a2);
  _mm256_storeu_ps(o0 + 24, a3);
  _mm256_storeu_ps(o1, b0);
  _mm256_storeu_ps(o1 + 8, b1);
  _mm256_storeu_ps(o1 + 16, b2);
  _mm256_storeu_ps(o1 + 24, b3);
}

// The same eight dimensions at a time, for the head sizes that 32 does not divide.
LLM_AVX2 void values_8(const float* p0, const float* values, int64_t stride, int n, float* o0) {
  __m256 a = _mm256_loadu_ps(o0);
  for (int k = 0; k < n; ++k) a = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + k), _mm256_loadu_ps(values + k * stride), a);
  _mm256_storeu_ps(o0, a);
}

// One row's scores of a block, seen from k = lo to hi: folds them into the row's running largest
// score and total, leaves s[k] = exp(s[k] − largest) there and 0 elsewhere, and returns the factor
// by which the row's earlier sums shrink.
LLM_AVX2 float fold_scores(float* s, int lo, int hi, float& largest, float& total) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i first = _mm256_set1_epi32(lo - 1), past = _mm256_set1_epi32(hi + 1);
  __m256 inside[kKeys / 8];
  __m256 top = _mm256_set1_ps(largest);
#pragma GCC unroll 4
  for (int j = 0; j < kKeys / 8; ++j) {
    const __m256i index = _mm256_add_epi32(lane, _mm256_set1_epi32(8 * j));
    inside[j] = _mm256_castsi256_ps(_mm256_and_si256(_mm256_cmpgt_epi32(index, first), _mm256_cmpgt_epi32(past, index)));
    top = _mm256_max_ps(top, _mm256_blendv_ps(_mm256_set1_ps(-INFINITY), _mm256_loadu_ps(s + 8 * j), inside[j]));
  }
  const float new_largest = simd::hmax(top);
  const float carried = largest == -INFINITY ? 0.0f : _mm256_cvtss_f32(simd::exp(_mm256_set1_ps(largest - new_largest)));
  largest = new_largest;
  const __m256 top_v = _mm256_set1_ps(new_largest);
  __m256 sum = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int j = 0; j < kKeys / 8; ++j) {
    const __m256 e = _mm256_and_ps(simd::exp(_mm256_sub_ps(_mm256_loadu_ps(s + 8 * j), top_v)), inside[j]);
    _mm256_storeu_ps(s + 8 * j, e);
    sum = _mm256_add_ps(sum, e);
  }
  total = total * carried + simd::hsum(sum);
  return carried;
}

LLM_AVX2 void scale_row(float* x, int n, float by) {
  const __m256 f = _mm256_set1_ps(by);
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), f));
}

// One job: query tokens t0 … t0+nt of the heads that read key/value head `kv_head`.
LLM_AVX2 void attend_block(const float* q, int64_t t0, int64_t nt, int kv_head, int group, int head_dim,
                           int64_t q_stride, const float* keys, const float* values, int64_t kv_stride,
                           int64_t first_position, int64_t window, float scale, float* out, Scratch& w) {
  const int rows = static_cast<int>(nt) * group;
  const size_t row_floats = static_cast<size_t>(head_dim);
  w.q.resize(static_cast<size_t>(rows) * row_floats);
  w.out.assign(static_cast<size_t>(rows) * row_floats, 0.0f);
  w.scores.resize(static_cast<size_t>(rows + 1) * kKeys);
  w.kt.resize(static_cast<size_t>(head_dim) * kKeys);
  w.largest.assign(static_cast<size_t>(rows), -INFINITY);
  w.total.assign(static_cast<size_t>(rows), 0.0f);
  // Row r is token t0 + r / group, head kv_head·group + r % group; its queries carry the scale.
  for (int r = 0; r < rows; ++r) {
    const float* src = q + (t0 + r / group) * q_stride + static_cast<int64_t>(kv_head * group + r % group) * head_dim;
    std::transform(src, src + head_dim, w.q.data() + r * row_floats, [scale](float x) { return x * scale; });
  }
  const float* kv_keys = keys + static_cast<int64_t>(kv_head) * head_dim;
  const float* kv_values = values + static_cast<int64_t>(kv_head) * head_dim;
  const auto lowest = [&](int64_t pos) { return window > 0 ? std::max<int64_t>(0, pos - window + 1) : int64_t{0}; };
  const int64_t first = lowest(first_position + t0), last = first_position + t0 + nt - 1;
  float* const scratch_row = w.scores.data() + static_cast<size_t>(rows) * kKeys;
  for (int64_t base = first; base <= last; base += kKeys) {
    const int n = static_cast<int>(std::min<int64_t>(kKeys, last + 1 - base));
    transpose_keys(kv_keys, kv_stride, base, n, head_dim, w.kt.data());
    int r = 0;
    for (; r + 2 <= rows; r += 2) {
      scores_2x32(w.q.data() + r * row_floats, w.q.data() + (r + 1) * row_floats, w.kt.data(), head_dim,
                  w.scores.data() + r * kKeys, w.scores.data() + (r + 1) * kKeys);
    }
    if (r < rows) scores_1x32(w.q.data() + r * row_floats, w.kt.data(), head_dim, w.scores.data() + r * kKeys);
    // Each row sees a stretch of the block: from its window's start to its own position.
    for (r = 0; r < rows; ++r) {
      float* s = w.scores.data() + r * kKeys;
      const int64_t pos = first_position + t0 + r / group;
      const int lo = static_cast<int>(std::max<int64_t>(0, lowest(pos) - base));
      const int hi = static_cast<int>(std::min<int64_t>(n - 1, pos - base));
      if (lo > hi) {
        std::fill(s, s + kKeys, 0.0f);
        continue;
      }
      const float carried = fold_scores(s, lo, hi, w.largest[r], w.total[r]);
      if (carried != 1.0f) scale_row(w.out.data() + r * row_floats, head_dim, carried);
    }
    const float* block_values = kv_values + base * kv_stride;
    for (r = 0; r < rows; r += 2) {
      const float* p0 = w.scores.data() + r * kKeys;
      // An odd last row pairs with a row of zeros whose sums land in scratch.
      const bool pair = r + 1 < rows;
      const float* p1 = pair ? p0 + kKeys : scratch_row;
      if (!pair) std::fill(scratch_row, scratch_row + kKeys, 0.0f);
      float* o0 = w.out.data() + r * row_floats;
      int d = 0;
      for (; d + 32 <= head_dim; d += 32) {
        float spare[32];
        float* o1 = pair ? o0 + row_floats + d : spare;
        if (!pair) std::fill(spare, spare + 32, 0.0f);
        values_32(p0, p1, block_values + d, kv_stride, n, o0 + d, o1);
      }
      for (; d < head_dim; d += 8) {
        values_8(p0, block_values + d, kv_stride, n, o0 + d);
        if (pair) values_8(p1, block_values + d, kv_stride, n, o0 + row_floats + d);
      }
    }
  }
  for (int r = 0; r < rows; ++r) {
    float* dst = out + (t0 + r / group) * q_stride + static_cast<int64_t>(kv_head * group + r % group) * head_dim;
    const float inverse = 1.0f / w.total[r];
    const float* o = w.out.data() + r * row_floats;
    for (int i = 0; i < head_dim; ++i) dst[i] = o[i] * inverse;
  }
}

}  // namespace

void attend_prompt(SessionState& s, const float* q, int64_t tokens, int n_head, int n_head_kv, int head_dim,
                   const float* keys, const float* values, int64_t first_position, int64_t window, float scale,
                   float* out) {
  const int group = n_head / n_head_kv;
  const int64_t kv_stride = static_cast<int64_t>(n_head_kv) * head_dim;
  const int64_t q_stride = static_cast<int64_t>(n_head) * head_dim;
  // Shorter query blocks when the batch and the key/value heads are too few to keep every thread
  // busy, as a short continuation of a model with one key/value head is.
  const int64_t per_block =
      std::clamp<int64_t>(tokens * n_head_kv / (2 * s.pool.size()), 1, kQueryTokens);
  const int64_t blocks = (tokens + per_block - 1) / per_block;
  s.pool.parallel_for(blocks * n_head_kv, 1, [&](int64_t begin, int64_t end) {
    Scratch w;
    for (int64_t job = begin; job < end; ++job) {
      const int64_t t0 = (job / n_head_kv) * per_block;
      attend_block(q, t0, std::min(per_block, tokens - t0), static_cast<int>(job % n_head_kv), group, head_dim,
                   q_stride, keys, values, kv_stride, first_position, window, scale, out, w);
    }
  });
}

}  // namespace llm_engine
