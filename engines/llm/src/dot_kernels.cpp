// Dot products of stored rows with float activations, block by block. The vector kernels decode
// each block's integers in registers and apply the block scales to partial sums, so a row is never
// expanded to floats in memory.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "half.h"
#include "llm_engine/tensor_type.h"
#include "quant_blocks.h"
#include "simd.h"

namespace llm_engine {
namespace {

using half::f16_to_f32;
using half::load_u16;
using simd::hsum;

// Portable path for all the types: decodes a piece into a stack buffer and multiplies it out. Each
// piece is summed in float and the pieces in double, which limits rounding error on long rows. The
// buffer's 256 floats must hold the largest block. For block types n must be a multiple of the
// block size.
float dot_scalar(TensorType type, const void* row, const float* x, int64_t n) {
  const TypeTraits& t = traits(type);
  const auto* src = static_cast<const uint8_t*>(row);
  float block[256];
  double sum = 0;
  // Plain types are decoded 256 values at a time, quantized ones one block at a time.
  const int64_t step = t.block_values == 1 ? 256 : t.block_values;
  // The source advances by whole blocks: 256 F16 values move it 512 bytes, a quantized type moves
  // it one block.
  for (int64_t i = 0; i < n; i += step, src += step / t.block_values * t.block_bytes) {
    const int64_t count = std::min(step, n - i);
    dequantize_row(type, src, block, count);
    float part = 0;
    for (int64_t k = 0; k < count; ++k) part += block[k] * x[i + k];
    sum += part;
  }
  return static_cast<float>(sum);
}

// Σ q[k]·x[k] over 8·groups int8 values held in memory.
LLM_AVX2 inline __m256 dot_i8(const int8_t* q, const float* x, int groups) {
  __m256 s = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 8 * g));
    s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(raw)), _mm256_loadu_ps(x + 8 * g), s);
  }
  // Eight partial sums are returned rather than one total, so callers can scale them per block and
  // do a single horizontal sum at the end.
  return s;
}

// Sums the activations in eight lanes. The K kernels need this because a sub-block's minimum is
// the same for all its values and factors out of the dot product.
LLM_AVX2 inline __m256 sum_x(const float* x, int groups) {
  __m256 s = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) s = _mm256_add_ps(s, _mm256_loadu_ps(x + 8 * g));
  return s;
}

LLM_AVX2 float dot_f32(const uint8_t* w, const float* x, int64_t n) {
  // Four chains, so the adds do not wait on each other.
  const auto* f = reinterpret_cast<const float*>(w);
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int64_t i = 0;
  // With n = 45, this loop takes 32 values, the next one 8 and the scalar tail the last 5.
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(f + i), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(f + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(f + i + 16), _mm256_loadu_ps(x + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(f + i + 24), _mm256_loadu_ps(x + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(f + i), _mm256_loadu_ps(x + i), a0);
  float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; i < n; ++i) s += f[i] * x[i];
  return s;
}

// Converts half floats eight at a time with F16C. The row pointer counts bytes, so value i sits at
// w + 2i and the second vector of a step starts 16 bytes on.
LLM_AVX2 float dot_f16(const uint8_t* w, const float* x, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i + 16)));
    a0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + i + 8), a1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), a0);
  }
  float s = hsum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) s += f16_to_f32(load_u16(w + 2 * i)) * x[i];
  return s;
}

LLM_AVX2 float dot_bf16(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i wide =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    // A bfloat16 is the upper half of a float32, so shifting it left by 16 bits decodes it
    // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
    acc = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_slli_epi32(wide, 16)), _mm256_loadu_ps(x + i), acc);
  }
  float s = hsum(acc);
  for (; i < n; ++i) s += half::bf16_to_f32(load_u16(w + 2 * i)) * x[i];
  return s;
}

// Each block is a half-float scale followed by 16 bytes of packed 4-bit values. Low nibbles hold
// values 0 to 15 of the block and high nibbles values 16 to 31, each stored with an offset of 8. A
// first byte of 0x3A gives 10 - 8 = 2 for value 0 and 3 - 8 = -5 for value 16.
LLM_AVX2 float dot_q4_0(const uint8_t* w, const float* x, int64_t n) {
  const __m128i low = _mm_set1_epi8(15), eight = _mm_set1_epi8(8);
  __m256 acc = _mm256_setzero_ps();
  alignas(32) int8_t q[32];
  for (int64_t b = 0; b < n / 32; ++b, w += blocks::kQ4_0Bytes, x += 32) {
    const __m128i qs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2));
    _mm_store_si128(reinterpret_cast<__m128i*>(q), _mm_sub_epi8(_mm_and_si128(qs, low), eight));
    // There is no per-byte shift, so 16-bit lanes are shifted and the mask removes the bits that
    // came in from the neighbouring byte.
    _mm_store_si128(reinterpret_cast<__m128i*>(q + 16),
                    _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(qs, 4), low), eight));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(f16_to_f32(load_u16(w))), dot_i8(q, x, 4), acc);
  }
  return hsum(acc);
}

// A block is a half-float scale and 32 signed bytes, which dot_i8 can read in place without
// unpacking.
LLM_AVX2 float dot_q8_0(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  for (int64_t b = 0; b < n / 32; ++b, w += blocks::kQ8_0Bytes, x += 32) {
    const auto* q = reinterpret_cast<const int8_t*>(w + 2);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(f16_to_f32(load_u16(w))), dot_i8(q, x, 4), acc);
  }
  return hsum(acc);
}

// Handles both K types with a minimum. A block of 256 values has eight sub-blocks of 32, and a
// value decodes to d * sc * q - dmin * m, with sc and m per sub-block. The dot product therefore
// splits into a scaled integer part and a minimum times the sum of x. The layouts differ only in
// the 32 bytes of fifth bits that the five-bit type keeps before its nibbles.
LLM_AVX2 float dot_k4_k5(const uint8_t* w, const float* x, int64_t n, bool five_bits) {
  const __m256i low = _mm256_set1_epi8(15), bit4 = _mm256_set1_epi8(16);
  const int block_bytes = five_bits ? blocks::kQ5_KBytes : blocks::kQ4_KBytes;
  __m256 acc = _mm256_setzero_ps();
  alignas(32) int8_t q[64];
  for (int64_t b = 0; b < n / 256; ++b, w += block_bytes, x += 256) {
    const float d = f16_to_f32(load_u16(w));
    const float dmin = f16_to_f32(load_u16(w + 2));
    const uint8_t* scales = w + 4;
    const __m256i qh = five_bits ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16))
                                 : _mm256_setzero_si256();
    const uint8_t* qs = five_bits ? w + 48 : w + 16;
    // Each 32-byte chunk yields 64 values: the low nibbles are the first 32, the high nibbles the
    // next 32.
    for (int c = 0; c < 4; ++c) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * c));
      __m256i lo = _mm256_and_si256(raw, low);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), low);
      if (five_bits) {
        // Each byte of qh serves eight values, two per chunk. Chunk 1 uses bit 2 for its low
        // nibbles and bit 3 for its high ones. Comparing with the mask turns a set bit at whatever
        // place into all ones, from which bit4 keeps 16.
        const __m256i m0 = _mm256_set1_epi8(static_cast<char>(1 << (2 * c)));
        const __m256i m1 = _mm256_set1_epi8(static_cast<char>(1 << (2 * c + 1)));
        lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m0), m0), bit4));
        hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m1), m1), bit4));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(q), lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + 32), hi);
      for (int half_index = 0; half_index < 2; ++half_index) {
        uint8_t sc = 0, m = 0;
        // Chunk 1 with half_index 1 is sub-block 3, covering values 96 to 127.
        blocks::k_scale_min(2 * c + half_index, scales, sc, m);
        const float* xs = x + 64 * c + 32 * half_index;
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * sc), dot_i8(q + 32 * half_index, xs, 4), acc);
        // The negated multiply-add subtracts the minimum's share.
        acc = _mm256_fnmadd_ps(_mm256_set1_ps(dmin * m), sum_x(xs, 4), acc);
      }
    }
  }
  return hsum(acc);
}

// Each block holds 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed scales at byte
// 192 and the block scale at byte 208. Values are six bits with an offset of 32, and there is no
// minimum term. Each half of the block gives 128 values.
LLM_AVX2 float dot_q6_k(const uint8_t* w, const float* x, int64_t n) {
  const __m256i low = _mm256_set1_epi8(15), two = _mm256_set1_epi8(3), off = _mm256_set1_epi8(32);
  __m256 acc = _mm256_setzero_ps();
  alignas(32) int8_t q[128];
  for (int64_t b = 0; b < n / 256; ++b, w += blocks::kQ6_KBytes, x += 256) {
    const auto* sc = reinterpret_cast<const int8_t*>(w + 192);
    const float d = f16_to_f32(load_u16(w + 208));
    for (int h = 0; h < 2; ++h) {
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 64 * h));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 64 * h + 32));
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 128 + 32 * h));
      // Masking before the left shift leaves at most 3 << 4 = 48 in a byte, so nothing spills into
      // its neighbour. The constant named two is 3, the mask for two bits.
      const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(qh, two), 4);
      const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), two), 4);
      const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), two), 4);
      const __m256i h3 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), two), 4);
      // The order is low nibbles of ql0, low nibbles of ql1, then the high nibbles of each, with
      // successive bit pairs of qh. A nibble of 5 with upper bits 2 gives 37, or 5 once the offset
      // is removed.
      const __m256i q0 = _mm256_or_si256(_mm256_and_si256(ql0, low), h0);
      const __m256i q1 = _mm256_or_si256(_mm256_and_si256(ql1, low), h1);
      const __m256i q2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low), h2);
      const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low), h3);
      _mm256_store_si256(reinterpret_cast<__m256i*>(q), _mm256_sub_epi8(q0, off));
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + 32), _mm256_sub_epi8(q1, off));
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + 64), _mm256_sub_epi8(q2, off));
      _mm256_store_si256(reinterpret_cast<__m256i*>(q + 96), _mm256_sub_epi8(q3, off));
      for (int s = 0; s < 8; ++s) {
        // Sixteen values per scale: scale index 8h + 2k + r/16 for value 128h + 32k + r.
        const float scale = d * sc[8 * h + s];
        // Two groups of eight cover one scale's values: h = 1 and s = 3 use scale 11 for values
        // 176 to 191.
        acc = _mm256_fmadd_ps(_mm256_set1_ps(scale), dot_i8(q + 16 * s, x + 128 * h + 16 * s, 2), acc);
      }
    }
  }
  return hsum(acc);
}

// The kernels also use fused multiply-add and half-float conversion, so AVX2 alone is not enough.
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
  return has;
}

// Relaxed access suffices because the flag guards no other data.
std::atomic<bool> g_force_scalar{false};

}  // namespace

// The environment is read on the first call only, so later changes have no effect. An unset or
// unrecognised value sets no limit.
KernelLimit kernel_limit() {
  static const KernelLimit limit = [] {
    const char* value = std::getenv("LLM_ENGINE_KERNELS");
    const std::string_view name = value ? value : "";
    if (name == "avx2") return KernelLimit::kAvx2;
    if (name == "scalar") return KernelLimit::kScalar;
    return KernelLimit::kNone;
  }();
  return limit;
}

// A limit of kAvx2 still leaves this true, since the kernels here are no wider than 256 bits.
bool simd_kernels_active() {
  return cpu_has_avx2() && kernel_limit() != KernelLimit::kScalar && !g_force_scalar.load(std::memory_order_relaxed);
}

void force_scalar_kernels(bool on) { g_force_scalar.store(on, std::memory_order_relaxed); }

float dot_row(TensorType type, const void* row, const float* x, int64_t n) {
  // Asked on every call, so force_scalar_kernels takes effect from the next row.
  if (!simd_kernels_active()) return dot_scalar(type, row, x, n);
  const auto* w = static_cast<const uint8_t*>(row);
  switch (type) {
    case TensorType::kF32: return dot_f32(w, x, n);
    case TensorType::kF16: return dot_f16(w, x, n);
    case TensorType::kBF16: return dot_bf16(w, x, n);
    case TensorType::kQ4_0: return dot_q4_0(w, x, n);
    case TensorType::kQ8_0: return dot_q8_0(w, x, n);
    case TensorType::kQ4_K: return dot_k4_k5(w, x, n, false);
    case TensorType::kQ5_K: return dot_k4_k5(w, x, n, true);
    case TensorType::kQ6_K: return dot_q6_k(w, x, n);
  }
  // Reached only by a value outside the enumeration.
  return 0;
}

}  // namespace llm_engine
