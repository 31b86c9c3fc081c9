#pragma once

#include <bit>
#include <cstdint>

namespace whisper_engine::detail {

// exp(x) to about 2 ulp, written so loops over it vectorise (no branches, no library call).
inline float fast_exp(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  const float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = x - n * 0.693145752f - n * 1.42860677e-6f;
  float p = 1.98756912e-4f;
  p = p * r + 1.39819994e-3f;
  p = p * r + 8.33345205e-3f;
  p = p * r + 4.16657962e-2f;
  p = p * r + 1.66666657e-1f;
  p = p * r + 0.5f;
  p = p * r * r + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// GELU with the tanh approximation, in place: x * sigmoid(2 * sqrt(2/pi) * (x + 0.044715 x^3)).
void gelu(float* x, int64_t n);

// Layer norm of each of `rows` rows of `d` values (eps 1e-5), scaled and shifted.
void layer_norm(const float* x, int64_t rows, int64_t d, const float* weight, const float* bias,
                float* out);

// In-place softmax of one row; returns nothing, the row sums to 1.
void softmax(float* x, int64_t n);

// x[i] = exp(x[i] - max of x) in place, the max into *shift; returns the sum of the new x. A
// softmax left unnormalised, for a row taken in pieces.
float exp_shifted(float* x, int64_t n, float* shift);

float dot(const float* a, const float* b, int64_t n);

// y += a * x
void axpy(float a, const float* x, float* y, int64_t n);

}  // namespace whisper_engine::detail
