#pragma once

// Byte layouts of the quantized blocks, shared by the decoders and the dot-product kernels.

#include <cstdint>
#include <cstring>

namespace llm_engine::blocks {

constexpr int kQ4_0Bytes = 18;   // f16 d, 16 bytes of nibbles
constexpr int kQ8_0Bytes = 34;   // f16 d, 32 int8
constexpr int kQ4_KBytes = 144;  // f16 d, f16 dmin, 12 scale bytes, 128 bytes of nibbles
constexpr int kQ5_KBytes = 176;  // as Q4_K plus 32 bytes of fifth bits before the nibbles
constexpr int kQ6_KBytes = 210;  // 128 ql, 64 qh, 16 int8 scales, f16 d
constexpr int kBlock32 = 32;
constexpr int kBlockK = 256;

// The 6-bit scale and min of sub-block j (0..7) from the 12 packed bytes of a Q4_K/Q5_K block.
inline void k_scale_min(int j, const uint8_t* s, uint8_t& scale, uint8_t& min) {
  if (j < 4) {
    scale = s[j] & 63;
    min = s[j + 4] & 63;
  } else {
    scale = static_cast<uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4));
    min = static_cast<uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4));
  }
}

// All eight at once: byte j of `scales` and of `mins` is k_scale_min(j, s, …).
inline void k_scales_mins(const uint8_t* s, uint64_t& scales, uint64_t& mins) {
  uint32_t u[3];
  std::memcpy(u, s, sizeof u);
  constexpr uint32_t six = 0x3f3f3f3f, four = 0x0f0f0f0f, two = 0x03030303;
  scales = (u[0] & six) | static_cast<uint64_t>((u[2] & four) | (((u[0] >> 6) & two) << 4)) << 32;
  mins = (u[1] & six) | static_cast<uint64_t>(((u[2] >> 4) & four) | (((u[1] >> 6) & two) << 4)) << 32;
}

}  // namespace llm_engine::blocks
