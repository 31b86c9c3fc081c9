#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "whisper_engine/context.h"

namespace whisper_engine::detail {

// One tensor record's data as stored, copied into its own allocation (4-byte aligned for f32
// access). The allocation is not zeroed first: the read fills it.
struct Tensor {
  TensorType type = TensorType::kF32;
  int64_t ne[4] = {1, 1, 1, 1};         // innermost first
  std::unique_ptr<float[]> storage;     // the record's bytes, sized up to whole floats

  int64_t cols() const { return ne[0]; }
  int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage.get()); }
  // Only for f32 tensors.
  const float* f32() const { return storage.get(); }
  bool present() const { return storage != nullptr; }
};

struct Attention {
  Tensor query_w, query_b, key_w, value_w, value_b, out_w, out_b;
};

struct EncoderLayer {
  Tensor attn_ln_w, attn_ln_b;
  Attention attn;
  Tensor mlp_ln_w, mlp_ln_b, mlp0_w, mlp0_b, mlp2_w, mlp2_b;
};

struct DecoderLayer {
  Tensor attn_ln_w, attn_ln_b;
  Attention attn;
  Tensor cross_attn_ln_w, cross_attn_ln_b;
  Attention cross_attn;
  Tensor mlp_ln_w, mlp_ln_b, mlp0_w, mlp0_b, mlp2_w, mlp2_b;
};

struct Weights {
  Tensor encoder_pos, conv1_w, conv1_b, conv2_w, conv2_b;
  std::vector<EncoderLayer> encoder;
  Tensor encoder_ln_w, encoder_ln_b;
  Tensor decoder_pos, token_embedding;
  std::vector<DecoderLayer> decoder;
  Tensor decoder_ln_w, decoder_ln_b;
  int n_tensors = 0;  // records read
};

}  // namespace whisper_engine::detail
