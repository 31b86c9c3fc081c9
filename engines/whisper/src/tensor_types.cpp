/*
 * Converts stored weights to floats and single values between f16 and f32. dequantize_row copies
 * f32 rows, widens f16 rows and sends the other types block by block to an unpacking helper. A
 * block holds 32 values behind an f16 scale, and its size comes from block_layout, so that table
 * and the byte offsets in dequantize_row must agree.
 */
#include "tensor_types.h"

#include <bit>
#include <cstring>

#include "simd.h"

namespace whisper_engine::detail {

// Takes the raw number so that a type it doesn't know comes back as nullopt. The q5_1 size, for
// example, is 2 bytes of scale, 2 of minimum, 4 of fifth bits and 16 of nibbles: 24.
std::optional<BlockLayout> block_layout(int32_t ttype) {
  switch (static_cast<TensorType>(ttype)) {
    case TensorType::kF32: return BlockLayout{1, 4};
    case TensorType::kF16: return BlockLayout{1, 2};
    case TensorType::kQ4_0: return BlockLayout{32, 18};
    case TensorType::kQ4_1: return BlockLayout{32, 20};
    case TensorType::kQ5_0: return BlockLayout{32, 22};
    case TensorType::kQ5_1: return BlockLayout{32, 24};
    case TensorType::kQ8_0: return BlockLayout{32, 34};
  }
  return std::nullopt;
}

bool is_quantized(TensorType type) { return type != TensorType::kF32 && type != TensorType::kF16; }

const char* type_name(TensorType type) {
  switch (type) {
    case TensorType::kF32: return "f32";
    case TensorType::kF16: return "f16";
    case TensorType::kQ4_0: return "q4_0";
    case TensorType::kQ4_1: return "q4_1";
    case TensorType::kQ5_0: return "q5_0";
    case TensorType::kQ5_1: return "q5_1";
    case TensorType::kQ8_0: return "q8_0";
  }
  return "unknown";
}

float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t bits = 0;
  if (exponent == 0x1f) {
    // Infinity or NaN: the mantissa is kept, so a NaN stays a NaN.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference of the exponent biases, 127 - 15. 0x3c00 has exponent 15, which
    // becomes 127, so the result is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal: normalise the mantissa.
    int shift = 0;
    // Ends because the mantissa is not zero. For h = 1 it shifts 10 times, giving exponent 103 and
    // the value 2^-24.
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3ff;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
  } else {
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

uint16_t f32_to_f16(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const uint32_t abs = bits & 0x7fffffff;
  // NaN becomes a quiet NaN with its sign; the payload is dropped.
  if (abs > 0x7f800000) return static_cast<uint16_t>(sign | 0x7e00);
  // 0x477ff000 is 65520, halfway between the largest f16, 65504, and 65536; the tie rounds up.
  if (abs >= 0x477ff000) return static_cast<uint16_t>(sign | 0x7c00);  // overflows to infinity
  if (abs < 0x38800000) {
    // Subnormal or zero in f16: round the shifted mantissa to nearest even.
    if (abs < 0x33000000) return static_cast<uint16_t>(sign);
    const uint32_t exponent = abs >> 23;
    const uint32_t mantissa = (abs & 0x7fffff) | 0x800000;
    // Between 14 and 24 here, since the exponent runs from 102 to 112.
    const uint32_t shift = 126 - exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t midpoint = 1u << (shift - 1);
    // Rounding up from 0x3ff gives 0x400, which is the smallest normal f16, so the carry needs no
    // special case.
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Subtracting 112 << 23 changes the exponent bias: 1.0 is 0x3f800000 and becomes 0x3c00.
  uint32_t half = ((abs - 0x38000000) >> 13);
  const uint32_t rest = abs & 0x1fff;
  // A carry out of the mantissa raises the exponent, as it should; the check against 0x477ff000
  // has already taken the values that would reach infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<uint16_t>(sign | half);
}

namespace {

uint16_t load_u16(const uint8_t* p) {
  uint16_t v = 0;
  // Copied because the fields of a block need not be aligned.
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

void f16_row(const uint8_t* src, float* dst, int64_t n) {
  int64_t i = 0;
#if defined(WHISPER_SIMD)
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load_f16(src + 2 * i));
#endif
  // Takes the last n % 8 values, or the full row without SIMD.
  for (; i < n; ++i) dst[i] = f16_to_f32(load_u16(src + 2 * i));
}

void q8_0_block(const uint8_t* b, float* out) {
  const float d = f16_to_f32(load_u16(b));
  const int8_t* q = reinterpret_cast<const int8_t*>(b + 2);
#if defined(WHISPER_SIMD)
  const __m256 scale = _mm256_set1_ps(d);
  for (int k = 0; k < 32; k += 8) {
    // Loads only 8 bytes, so the last load ends with the block.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + k));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    _mm256_storeu_ps(out + k, _mm256_mul_ps(v, scale));
  }
#else
  for (int k = 0; k < 32; ++k) out[k] = static_cast<float>(q[k]) * d;
#endif
}

// The low nibbles hold values 0 to 15 and the high ones 16 to 31. With d = 0.5, m = 0 and offset
// 8, byte 0x3a gives 1.0 in the first half and -2.5 in the second.
void q4_block(const uint8_t* qs, float d, float m, int offset, float* out) {
  for (int j = 0; j < 16; ++j) {
    out[j] = static_cast<float>((qs[j] & 0x0f) - offset) * d + m;
    out[j + 16] = static_cast<float>((qs[j] >> 4) - offset) * d + m;
  }
}

#if defined(WHISPER_SIMD)
// Takes the start of the block, not of its nibbles, as q5_0_values finds the fields itself and has
// already subtracted 16.
void q5_0_block(const uint8_t* b, float d, float* out) {
  const __m256i v = q5_0_values(b);
  const __m128i lo = _mm256_castsi256_si128(v);
  const __m128i hi = _mm256_extracti128_si256(v, 1);
  const __m256 scale = _mm256_set1_ps(d);
  _mm256_storeu_ps(out, _mm256_mul_ps(bytes_to_floats(lo), scale));
  _mm256_storeu_ps(out + 8, _mm256_mul_ps(bytes_to_floats(_mm_srli_si128(lo, 8)), scale));
  _mm256_storeu_ps(out + 16, _mm256_mul_ps(bytes_to_floats(hi), scale));
  _mm256_storeu_ps(out + 24, _mm256_mul_ps(bytes_to_floats(_mm_srli_si128(hi, 8)), scale));
}
#endif

// Bit j of qh is the fifth bit of value j. A nibble of 3 with its bit set is 19, which offset 16
// turns into 3 * d.
void q5_block(const uint8_t* qs, uint32_t qh, float d, float m, int offset, float* out) {
  for (int j = 0; j < 16; ++j) {
    const int lo = (qs[j] & 0x0f) | static_cast<int>(((qh >> j) & 1) << 4);
    const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4);
    out[j] = static_cast<float>(lo - offset) * d + m;
    out[j + 16] = static_cast<float>(hi - offset) * d + m;
  }
}

}  // namespace

void dequantize_row(TensorType type, const uint8_t* src, float* dst, int64_t n) {
  switch (type) {
    case TensorType::kF32:
      std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
      return;
    case TensorType::kF16:
      f16_row(src, dst, n);
      return;
    default:
      break;
  }
  // The type must be one block_layout knows, as the result is used directly.
  const int block_bytes = block_layout(static_cast<int32_t>(type))->bytes;
  for (int64_t b = 0; b < n / 32; ++b, src += block_bytes, dst += 32) {
    const float d = f16_to_f32(load_u16(src));
    switch (type) {
      case TensorType::kQ8_0: q8_0_block(src, dst); break;
      // The types without a stored minimum subtract a fixed offset to reach negative values; q4_1
      // and q5_1 use offset 0 and add the minimum instead.
      case TensorType::kQ4_0: q4_block(src + 2, d, 0.0f, 8, dst); break;
      case TensorType::kQ4_1: q4_block(src + 4, d, f16_to_f32(load_u16(src + 2)), 0, dst); break;
#if defined(WHISPER_SIMD)
      case TensorType::kQ5_0: q5_0_block(src, d, dst); break;
#else
      case TensorType::kQ5_0: q5_block(src + 6, load_u32(src + 2), d, 0.0f, 16, dst); break;
#endif
      case TensorType::kQ5_1:
        q5_block(src + 8, load_u32(src + 4), d, f16_to_f32(load_u16(src + 2)), 0, dst);
        break;
      default: break;
    }
  }
}

}  // namespace whisper_engine::detail
