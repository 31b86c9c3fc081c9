/*
 * Decodes rows of tensor data into plain floats and describes the storage formats it can decode. A
 * numeric id becomes a type, the type's traits give values and bytes per block, and row_bytes
 * turns those into the size of a row. dequantize_row then picks the decoder for the type, which
 * walks the row block by block and applies the scales held in each block. The block decoders
 * handle whole blocks only, so a row length should be a multiple of the block's values.
 */
#include "llm_engine/tensor_type.h"

#include <array>

#include "half.h"
#include "quant_blocks.h"

namespace llm_engine {
namespace {

using half::f16_to_f32;
using half::load_u16;

// Each block is a half-float scale followed by 16 bytes. The low nibbles hold values 0 to 15 and
// the high nibbles values 16 to 31, so the two halves are not interleaved. Nibbles are biased by
// 8: byte 0x3A with scale 0.5 gives (10 - 8) * 0.5 = 1 and (3 - 8) * 0.5 = -2.5.
void dequantize_q4_0(const uint8_t* src, float* out, int64_t n) {
  for (int64_t b = 0; b < n / blocks::kBlock32; ++b, src += blocks::kQ4_0Bytes, out += 32) {
    const float d = f16_to_f32(load_u16(src));
    const uint8_t* qs = src + 2;
    for (int k = 0; k < 16; ++k) {
      out[k] = static_cast<float>((qs[k] & 15) - 8) * d;
      out[k + 16] = static_cast<float>((qs[k] >> 4) - 8) * d;
    }
  }
}

void dequantize_q8_0(const uint8_t* src, float* out, int64_t n) {
  for (int64_t b = 0; b < n / blocks::kBlock32; ++b, src += blocks::kQ8_0Bytes, out += 32) {
    const float d = f16_to_f32(load_u16(src));
    // Read as signed, with no bias to remove: 0xFF must count as -1, not 255.
    const auto* q = reinterpret_cast<const int8_t*>(src + 2);
    for (int k = 0; k < 32; ++k) out[k] = static_cast<float>(q[k]) * d;
  }
}

// Q4_K and Q5_K share everything but the fifth bit; `qh` is null for Q4_K.
void dequantize_k4_k5(const uint8_t* src, float* out, int64_t n, bool five_bits) {
  const int block_bytes = five_bits ? blocks::kQ5_KBytes : blocks::kQ4_KBytes;
  for (int64_t b = 0; b < n / blocks::kBlockK; ++b, src += block_bytes, out += 256) {
    const float d = f16_to_f32(load_u16(src));
    const float dmin = f16_to_f32(load_u16(src + 2));
    const uint8_t* scales = src + 4;
    const uint8_t* qh = five_bits ? src + 16 : nullptr;
    const uint8_t* qs = five_bits ? src + 48 : src + 16;
    // Each pass fills 64 values from 32 bytes: low nibbles go to sub-block 2c, high nibbles to 2c
    // + 1, each with its own scale and minimum.
    for (int c = 0; c < 4; ++c) {
      uint8_t sc0 = 0, m0 = 0, sc1 = 0, m1 = 0;
      blocks::k_scale_min(2 * c, scales, sc0, m0);
      blocks::k_scale_min(2 * c + 1, scales, sc1, m1);
      const float d0 = d * sc0, min0 = dmin * m0;
      const float d1 = d * sc1, min1 = dmin * m1;
      for (int i = 0; i < 32; ++i) {
        int lo = qs[32 * c + i] & 15;
        int hi = qs[32 * c + i] >> 4;
        // One qh byte serves position i of all eight sub-blocks, one bit each. In pass c = 1, bit
        // 2 extends the low nibble and bit 3 the high one, so a nibble of 5 becomes 21 when its
        // bit is set.
        if (qh) {
          lo |= ((qh[i] >> (2 * c)) & 1) << 4;
          hi |= ((qh[i] >> (2 * c + 1)) & 1) << 4;
        }
        out[64 * c + i] = d0 * static_cast<float>(lo) - min0;
        out[64 * c + 32 + i] = d1 * static_cast<float>(hi) - min1;
      }
    }
  }
}

// A block holds 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed scales and, last,
// the half-float scale for the whole block.
void dequantize_q6_k(const uint8_t* src, float* out, int64_t n) {
  for (int64_t b = 0; b < n / blocks::kBlockK; ++b, src += blocks::kQ6_KBytes, out += 256) {
    const uint8_t* ql = src;
    const uint8_t* qh = src + 128;
    const auto* sc = reinterpret_cast<const int8_t*>(src + 192);
    const float d = f16_to_f32(load_u16(src + 208));
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 32; ++i) {
        // A scale covers 16 values, so each run of 32 needs two. With h = 1 and i = 20, is = 9 and
        // q3 takes scale 15, the last.
        const int is = 8 * h + i / 16;
        // Nibble 5 with upper bits 2 gives 5 + 32 = 37, less the bias of 32 is 5; the range is -32
        // to 31.
        const int q0 = ((ql[64 * h + i] & 15) | ((qh[32 * h + i] & 3) << 4)) - 32;
        const int q1 = ((ql[64 * h + 32 + i] & 15) | (((qh[32 * h + i] >> 2) & 3) << 4)) - 32;
        const int q2 = ((ql[64 * h + i] >> 4) | (((qh[32 * h + i] >> 4) & 3) << 4)) - 32;
        const int q3 = ((ql[64 * h + 32 + i] >> 4) | (((qh[32 * h + i] >> 6) & 3) << 4)) - 32;
        out[128 * h + i] = d * static_cast<float>(sc[is + 0]) * static_cast<float>(q0);
        out[128 * h + 32 + i] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q1);
        out[128 * h + 64 + i] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q2);
        out[128 * h + 96 + i] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q3);
      }
    }
  }
}

}  // namespace

std::optional<TensorType> tensor_type_from_id(uint32_t id) {
  switch (id) {
    case 0: return TensorType::kF32;
    case 1: return TensorType::kF16;
    case 2: return TensorType::kQ4_0;
    case 8: return TensorType::kQ8_0;
    case 12: return TensorType::kQ4_K;
    case 13: return TensorType::kQ5_K;
    case 14: return TensorType::kQ6_K;
    case 30: return TensorType::kBF16;
    default: return std::nullopt;
  }
}

// The tables are static, so the returned reference stays valid after the call.
const TypeTraits& traits(TensorType type) {
  static const TypeTraits kF32{"F32", 1, 4}, kF16{"F16", 1, 2}, kBF16{"BF16", 1, 2},
      kQ4_0{"Q4_0", 32, blocks::kQ4_0Bytes}, kQ8_0{"Q8_0", 32, blocks::kQ8_0Bytes},
      kQ4_K{"Q4_K", 256, blocks::kQ4_KBytes}, kQ5_K{"Q5_K", 256, blocks::kQ5_KBytes},
      kQ6_K{"Q6_K", 256, blocks::kQ6_KBytes};
  switch (type) {
    case TensorType::kF32: return kF32;
    case TensorType::kF16: return kF16;
    case TensorType::kBF16: return kBF16;
    case TensorType::kQ4_0: return kQ4_0;
    case TensorType::kQ8_0: return kQ8_0;
    case TensorType::kQ4_K: return kQ4_K;
    case TensorType::kQ5_K: return kQ5_K;
    case TensorType::kQ6_K: return kQ6_K;
  }
  return kF32;
}

int64_t row_bytes(TensorType type, int64_t n) {
  const TypeTraits& t = traits(type);
  // Divides first, so a partial block at the end adds no bytes.
  return n / t.block_values * t.block_bytes;
}

void dequantize_row(TensorType type, const void* src, float* out, int64_t n) {
  const auto* bytes = static_cast<const uint8_t*>(src);
  switch (type) {
    case TensorType::kF32:
      // Copying bytes puts no alignment demand on `src`.
      std::memcpy(out, src, static_cast<size_t>(n) * sizeof(float));
      return;
    case TensorType::kF16:
      for (int64_t i = 0; i < n; ++i) out[i] = f16_to_f32(load_u16(bytes + 2 * i));
      return;
    case TensorType::kBF16:
      for (int64_t i = 0; i < n; ++i) out[i] = half::bf16_to_f32(load_u16(bytes + 2 * i));
      return;
    case TensorType::kQ4_0: return dequantize_q4_0(bytes, out, n);
    case TensorType::kQ8_0: return dequantize_q8_0(bytes, out, n);
    case TensorType::kQ4_K: return dequantize_k4_k5(bytes, out, n, false);
    case TensorType::kQ5_K: return dequantize_k4_k5(bytes, out, n, true);
    case TensorType::kQ6_K: return dequantize_q6_k(bytes, out, n);
  }
}

}  // namespace llm_engine
