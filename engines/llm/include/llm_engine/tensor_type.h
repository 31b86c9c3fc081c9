#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace llm_engine {

// Storage types of tensor data; the values are the ids the GGUF file uses.
enum class TensorType : uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ4_0 = 2,
  kQ8_0 = 8,
  kQ4_K = 12,
  kQ5_K = 13,
  kQ6_K = 14,
  kBF16 = 30,
};

struct TypeTraits {
  std::string_view name;
  int64_t block_values;  // values per block, along a row
  int64_t block_bytes;
};

// The type for a file's type id, or nothing for a type this engine cannot compute with.
std::optional<TensorType> tensor_type_from_id(uint32_t id);
const TypeTraits& traits(TensorType type);

// Bytes of one row of `n` values; `n` must be a multiple of the block size.
int64_t row_bytes(TensorType type, int64_t n);

// Decodes `n` values (a multiple of the block size) stored as `type` at `src` into `out`.
// The results are bit-identical to the reference decoder.
void dequantize_row(TensorType type, const void* src, float* out, int64_t n);

// Dot product of one stored row of `n` values with float activations, computed on the blocks
// without decoding the row to memory. Uses AVX2/FMA when the CPU has them.
float dot_row(TensorType type, const void* row, const float* x, int64_t n);

// Whether dot_row runs the vector kernels on this CPU (false: portable scalar code).
bool simd_kernels_active();
// Forces the portable kernels, so tests can compare both paths on one machine.
void force_scalar_kernels(bool on);
// The kernels this process runs matrix products with ("avx512-vnni", "avx2" or "scalar"), so a
// figure can be traced to the code that produced it. LLM_ENGINE_KERNELS=avx2 or =scalar, read
// once, holds a process to the 256-bit or the portable kernels whatever the CPU has.
const char* kernel_set();

}  // namespace llm_engine
