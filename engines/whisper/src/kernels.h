#pragma once

#include <cstdint>
#include <vector>

namespace whisper_engine {
enum class TensorType : int32_t;  // whisper_engine/context.h
}

namespace whisper_engine::detail {

// The instruction sets a product can run on; the widest one the build and the processor both
// have is chosen at start, and tests and benchmarks may pick a narrower one.
enum class KernelSet { kScalar, kAvx2, kAvx512 };

// Whether matrices of `type` have quant_rows (q8_0 and q5_0).
bool has_quant_rows(TensorType type);

// m rows of k floats (k a multiple of 32) as 16-bit integers, each block of 32 values under a scale
// of its largest magnitude / 32767 (`scales`: k / 32 a row). Rounding moves a product by about a
// hundred-thousandth of its terms' size, where 8 bits moved logits by more than conformance allows.
void quantize_activations(const float* x, int64_t m, int64_t k, int16_t* values, float* scales);

// The products over f16 matrices that decoding a token waits for, in one instruction set.
struct Kernels {
  KernelSet set;
  const char* name;  // as kernel_set() prints it
  // y[i * n + r] = row r of w . x_i (+ bias[r]) for rows [r0, r1) of w (n rows of k values) and
  // the m rows of x (k values each).
  void (*f16_rows)(const uint16_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1, const float* x,
                   int64_t m, const float* bias, float* y);
  // out[r] = scale * (row r of a, rows x cols) . x
  void (*f16_matvec)(const uint16_t* a, int64_t rows, int64_t cols, const float* x, float scale,
                     float* out);
  // out[c] = sum over r of s[r] * a[r][c], for a of rows x cols
  void (*f16_vecmat)(const uint16_t* a, int64_t rows, int64_t cols, const float* s, float* out);
  // y[i * n + r] = row r of w . x_i (+ bias[r]) for rows [r0, r1) of a matrix of a has_quant_rows
  // type (k / 32 blocks a row, n rows back to back) and the m rows of x as quantize_activations
  // gives them. Each block's sum is exact in integers, then scaled.
  void (*quant_rows)(TensorType type, const uint8_t* w, int64_t k, int64_t n, int64_t r0, int64_t r1,
                     const int16_t* xq, const float* xs, int64_t m, const float* bias, float* y);
  // Many rows of x against a slice of a float matrix: y[i * ldy + c] = x_i . w_c for the m rows of
  // x (stride ldx) and the `cols` rows of w (kc values each, back to back; cols a multiple of 32 up
  // to 128, kc at most 128), added to y when `accumulate`, else to bias[c] or nothing. Null where
  // OpenBLAS does these products.
  void (*f32_product)(const float* w, int64_t cols, int64_t kc, const float* x, int64_t ldx, int64_t m, float* y,
                      int64_t ldy, const float* bias, bool accumulate);
  // The same for `cols` rows of a q8_0 matrix as stored (`stride` bytes apart, from its values
  // pointing at the slice's first block), kc a multiple of 32; x is rounded to 16 bits
  // a block as for quant_rows. Null where the processor has no 16-bit dot product instruction.
  void (*q8_0_product)(const uint8_t* w, int64_t stride, int64_t cols, int64_t kc, const float* x, int64_t ldx,
                       int64_t m, float* y, int64_t ldy, const float* bias, bool accumulate);
};

// The chosen set.
const Kernels& kernels();

// The sets this build can run on this processor, narrowest first.
std::vector<KernelSet> supported_kernel_sets();

// One set's kernels, whether chosen or not; only for a supported set.
const Kernels& kernels_of(KernelSet set);

// Makes `set` the chosen one; false (and nothing changed) when it is not supported. Not to be
// called while the engine is running.
bool choose_kernels(KernelSet set);

}  // namespace whisper_engine::detail
