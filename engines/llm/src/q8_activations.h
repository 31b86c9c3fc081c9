#pragma once

// Activations quantized to 8-bit blocks of 32, for integer dot products with quantized weights.
// Faster than float activations by several times, at the cost of rounding each activation to
// one of 255 levels per block (the reference engine does the same).

#include <cstdint>

#include "llm_engine/tensor_type.h"

namespace llm_engine {

struct Q8Block {
  float d = 0;          // value = d · q
  int16_t sum = 0;      // Σ q over the block
  int16_t sum_low = 0;  // Σ q over its first 16 values
  int8_t q[32] = {};
};

// Which blocks share a scale: each its own, or the eight of each 256 values, taken from their
// largest magnitude. The super-block formats' one-token kernels then scale a row's eight block
// sums together, in integers, which roughly halves their work per block, at the cost of coarser
// steps in blocks far smaller than the largest of their super-block.
enum class Q8Scales { kPerBlock, kPerSuperBlock };

// `n` a multiple of 32 (of 256 for kPerSuperBlock).
void quantize_q8(const float* x, int64_t n, Q8Block* out, Q8Scales scales = Q8Scales::kPerBlock);
// The scales that products with the type's rows quantize their activations with.
Q8Scales q8_scales(TensorType type);

// Whether dot_row_q8 handles the type (the quantized ones; plain types stay in float).
bool has_q8_kernel(TensorType type);
float dot_row_q8(TensorType type, const void* row, const Q8Block* x, int64_t n);

// y[t · y_stride + r] = row r · token t for `count` rows (`row_bytes` apart from `rows`) of `cols`
// values and `tokens` tokens of cols/32 blocks each, on the 256-bit kernels a few rows and tokens
// at a time. False, with nothing done, for types or CPUs without that kernel.
bool tiled_rows_q8(TensorType type, const uint8_t* rows, int64_t row_bytes, int64_t cols, int64_t count,
                   const Q8Block* x, int64_t tokens, float* y, int64_t y_stride);
// The same for Q4_K, Q5_K and Q6_K rows, for one token too (four rows at a time).
bool tiled_rows_k(TensorType type, const uint8_t* rows, int64_t row_bytes, int64_t cols, int64_t count,
                  const Q8Block* x, int64_t tokens, float* y, int64_t y_stride);

}  // namespace llm_engine
