#pragma once

// Products of quantized weight rows with 8-bit activations on the 512-bit integer dot-product
// instructions, a few rows by up to eight tokens at a time: each weight block is decoded once per
// tile instead of once per token, and each activation block once per few rows.

#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "llm_engine/tensor_type.h"
#include "model_data.h"
#include "q8_activations.h"
#include "quant_blocks.h"

namespace llm_engine {

// 64 activations (two 8-bit blocks) of one token as the kernels read them: the values, each
// block's scale repeated over its eight 32-bit lanes, and per lane (four values) the weight
// format's offset times the scale times their sum.
struct alignas(64) Q8Pair {
  int8_t q[64];
  float d[16];
  float e[16];
};

struct PackedActivations {
  int64_t pairs = 0;   // per token
  int64_t supers = 0;  // per token: groups of 256 values (0 when the width is not a multiple)
  std::vector<Q8Pair> data;   // [token][pair]
  std::vector<float> sums;    // [token][super][16]: d·Σq of each block of 32, lanes 8–15 zero
  std::vector<int16_t> run_sums;  // [token][super][16]: −Σq of each run of 16 values
  std::vector<Q8Block> blocks;  // [token][block]: the plain blocks, for interleaved weights and Q4_K batches
};

// Rows per group of an interleaved matrix, and the bytes of one block of a group (a super-block
// for Q4_K, whose batches regroup their rows so): the rows' headers (16 half-precision scales;
// for Q4_K their d, dmin and scale bytes), then runs of 64 bytes (see regroup_rows).
constexpr int64_t kGroupRows = 16;
constexpr int64_t kGroupScaleBytes = kGroupRows * 2;
constexpr int64_t group_block_bytes(TensorType type) {
  return kGroupRows * (type == TensorType::kQ8_0   ? blocks::kQ8_0Bytes
                       : type == TensorType::kQ4_K ? blocks::kQ4_KBytes
                                                   : blocks::kQ4_0Bytes);
}

// With one token the grouped kernels wait on memory: each group's block bytes are asked for this
// far ahead of their use.
constexpr int64_t kGroupPrefetchBytes = 16 * group_block_bytes(TensorType::kQ4_0);

template <int64_t kBlockBytes>
inline void prefetch_group_block(const uint8_t* block) {
  const char* ahead = reinterpret_cast<const char*>(block + kGroupPrefetchBytes / kBlockBytes * kBlockBytes);
  for (int64_t line = 0; line < kBlockBytes; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
}

// Whether `w` has an interleaved form the kernels of this CPU read: groups of 16 rows whose blocks
// sit side by side, taken 16 rows (512-bit kernels) or twice eight (256-bit) at a time (4- or
// 8-bit blocks of 32; a row count that is a multiple of 16).
bool can_interleave(const Weight& w);
// Rearranges the rows of `w` (can_interleave; its bytes are `data`, writable) in place into that
// form and marks it interleaved.
void interleave_rows(Weight& w, uint8_t* data);

// Row r of `w` as stored in the file: w.row(r), or for an interleaved matrix the row gathered
// into `out` (w.row_bytes long).
const uint8_t* read_row(const Weight& w, int64_t r, uint8_t* out);

// Whether this CPU and the weight type have a packed kernel (and the portable path is not forced).
bool packed_kernel_available(TensorType type);

// Sizes `x` for `tokens` tokens of width `n` (a multiple of 32).
void size_packed(PackedActivations& x, int64_t tokens, int64_t n);
// Regroups the 8-bit blocks of token `t` (n/32 of them) into `x`, for weights of `type`.
void pack_token(const Q8Block* blocks, int64_t n, int64_t t, TensorType type, PackedActivations& x);

// y[t · w.rows + r] = row r of `w` · token t, for rows [row_begin, row_end) and every token. For an
// interleaved matrix the range is in whole groups and the tokens are `x.blocks`.
void packed_matmul_rows(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t row_begin,
                        int64_t row_end, float* y);

// The same for an interleaved matrix on the 256-bit kernels (the CPU must have them): rows
// [row_begin, row_end) in whole groups, tokens of w.cols / 32 blocks each from `x`.
void grouped_rows_avx2(const Weight& w, const Q8Block* x, int64_t tokens, int64_t row_begin, int64_t row_end, float* y);

}  // namespace llm_engine
