/*
 * Computes the activation, normalisation, softmax and vector loops on float arrays that the caller
 * owns, without shared state or allocation. Where WHISPER_SIMD is defined, the maximum, sum and
 * dot product run over AVX2 blocks and a scalar loop takes the tail; otherwise that loop takes the
 * whole row. The two paths add in different orders, so results may differ in the last bits.
 * Softmax is built on exp_shifted, which combines the maximum, fast_exp and the sum.
 */
#include "ops.h"

#include <algorithm>
#include <cmath>

#include "simd.h"

namespace whisper_engine::detail {

void gelu(float* x, int64_t n) {
  // Dividing by 1 + exp(-u) is the sigmoid factor: for x = 1, u is about 1.667 and the result
  // about 0.841.
  constexpr float kScale = 2.0f * 0.7978845608f;
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float u = kScale * (v + 0.044715f * v * v * v);
    x[i] = v / (1.0f + fast_exp(-u));
  }
}

void layer_norm(const float* x, int64_t rows, int64_t d, const float* weight, const float* bias,
                float* out) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* o = out + r * d;
    // Sums are kept in double so that long rows do not lose small terms.
    double sum = 0.0;
    for (int64_t i = 0; i < d; ++i) sum += in[i];
    const float mean = static_cast<float>(sum / static_cast<double>(d));
    double var = 0.0;
    for (int64_t i = 0; i < d; ++i) {
      const float c = in[i] - mean;
      var += static_cast<double>(c) * c;
    }
    // The epsilon inside the root keeps a constant row finite: its variance is 0 and it comes out
    // as the bias.
    const float inv = static_cast<float>(1.0 / std::sqrt(var / static_cast<double>(d) + 1e-5));
    for (int64_t i = 0; i < d; ++i) o[i] = (in[i] - mean) * inv * weight[i] + bias[i];
  }
}

namespace {

// An empty row gives -infinity.
float max_of(const float* x, int64_t n) {
  int64_t i = 0;
  float best = -INFINITY;
#if defined(WHISPER_SIMD)
  __m256 m0 = _mm256_set1_ps(-INFINITY);
  __m256 m1 = m0;
  for (; i + 16 <= n; i += 16) {
    m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + i));
    m1 = _mm256_max_ps(m1, _mm256_loadu_ps(x + i + 8));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(m0, m1));
  for (float v : lanes) best = std::max(best, v);
#endif
  for (; i < n; ++i) best = std::max(best, x[i]);
  return best;
}

float sum_of(const float* x, int64_t n) {
  int64_t i = 0;
  float sum = 0.0f;
#if defined(WHISPER_SIMD)
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_ps(s0, _mm256_loadu_ps(x + i));
    s1 = _mm256_add_ps(s1, _mm256_loadu_ps(x + i + 8));
  }
  sum = hsum(_mm256_add_ps(s0, s1));
#endif
  for (; i < n; ++i) sum += x[i];
  return sum;
}

}  // namespace

float exp_shifted(float* x, int64_t n, float* shift) {
  *shift = max_of(x, n);
  // A local copy, since a write to x[i] could otherwise be taken to change *shift, also a float.
  const float m = *shift;
  // Its own loop, without the sum, so it vectorises.
  for (int64_t i = 0; i < n; ++i) x[i] = fast_exp(x[i] - m);
  return sum_of(x, n);
}

// The largest entry becomes exp(0) = 1 first, so large inputs do not overflow: {1000, 1000} gives
// {1, 1}, then {0.5, 0.5}.
void softmax(float* x, int64_t n) {
  float shift = 0.0f;
  const float inv = 1.0f / exp_shifted(x, n, &shift);
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

float dot(const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  float sum = 0.0f;
#if defined(WHISPER_SIMD)
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps();
  __m256 acc3 = _mm256_setzero_ps();
  // For n = 45 this takes 32 values, the next loop 8 and the scalar one 5.
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  sum = hsum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
#endif
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void axpy(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace whisper_engine::detail
