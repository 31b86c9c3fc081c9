#pragma once

// The numeric steps of the forward passes, on float activations laid out token-major.

#include <cstdint>
#include <span>

#include <vector>

#include "model_data.h"
#include "packed_matmul.h"
#include "q8_activations.h"
#include "thread_pool.h"

namespace llm_engine::ops {

// Room for the quantized activations of one product, reused from product to product.
struct MatmulScratch {
  std::vector<Q8Block> q8;
  PackedActivations packed;
};

// y[t][r] = Σ_i W[r][i] · x[t][i] for `tokens` rows of x (stride W.cols) into y (stride W.rows).
// With `scratch` the activations are quantized to 8-bit blocks for quantized weights.
void matmul(ThreadPool& pool, const Weight& w, const float* x, int64_t tokens, float* y, MatmulScratch* scratch);

// Several products of one input (the same width), y_i = W_i · x: with the tiled kernels the
// input is quantized once and all rows run as one loop, one wait for the threads instead of one
// per matrix.
struct Product {
  const Weight* w;
  float* y;
};
void matmuls(ThreadPool& pool, std::span<const Product> products, const float* x, int64_t tokens, MatmulScratch* scratch);

// out = x / sqrt(mean(x²) + eps) · weight (weight may be null: no weight). In place is fine.
void rms_norm(const float* x, const float* weight, float eps, int64_t n, float* out);

// Rotary embedding: the cosines and sines of one position (dims/2 pairs, angle
// position · base^(−2i/dims) / factor_i), then applied to each head in place, rotating adjacent
// pairs (2i, 2i+1) or halves (i, i + dims/2).
enum class RopeStyle { kAdjacent, kHalves };
void rope_angles(int dims, int64_t position, double base, const float* freq_factors, float* cos, float* sin);
void rope_apply(float* head, int dims, const float* cos, const float* sin, RopeStyle style);

float gelu_tanh(float z);
float silu(float z);

// z = cap · tanh(z / cap) over n values.
void soft_cap(float* z, int64_t n, float cap);

// gate[i] = f(gate[i]) · up[i], with f the tanh-approximated GELU or SiLU.
enum class Gate { kGeluTanh, kSilu };
void gated(Gate f, float* gate, const float* up, int64_t n);

// Decodes row `token` of an embedding table.
void embedding_row(const Weight& table, int64_t token, float* out);

}  // namespace llm_engine::ops
