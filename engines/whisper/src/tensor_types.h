#pragma once

#include <cstdint>
#include <optional>

#include "whisper_engine/context.h"

namespace whisper_engine::detail {

// Values per block and bytes per block of each stored element type.
struct BlockLayout {
  int values = 1;
  int bytes = 4;
};

std::optional<BlockLayout> block_layout(int32_t ttype);
bool is_quantized(TensorType type);
const char* type_name(TensorType type);

// Bytes of `values` consecutive elements along a row (`values` a multiple of the block size).
inline int64_t row_bytes(BlockLayout layout, int64_t values) {
  return values / layout.values * layout.bytes;
}

float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);

// Decodes `n` values of one row (n a multiple of the type's block size) into floats.
void dequantize_row(TensorType type, const uint8_t* src, float* dst, int64_t n);

}  // namespace whisper_engine::detail
