#pragma once

// What a forward pass needs of a loaded model: hyperparameters and weight views into the mapping.

#include <cstdint>
#include <optional>
#include <vector>

#include "llm_engine/chat_template.h"
#include "llm_engine/gguf.h"
#include "llm_engine/model.h"
#include "llm_engine/tensor_type.h"
#include "llm_engine/tokenizer.h"

namespace llm_engine {

// A matrix of `rows` rows of `cols` stored values (or a vector: one row), inside the mapping.
struct Weight {
  TensorType type = TensorType::kF32;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t row_bytes = 0;
  const uint8_t* data = nullptr;
  // Rows rearranged at load in groups of 16 (see interleave_rows): row(r) is then not row r, and
  // readers of single rows go through read_row.
  bool interleaved = false;

  explicit operator bool() const { return data != nullptr; }
  const uint8_t* row(int64_t r) const { return data + r * row_bytes; }
};

struct Layer {
  bool sliding = false;   // gemma4: sliding-window attention
  bool own_kv = true;     // gemma4: false for layers reading another layer's cache
  int kv_source = 0;      // the layer whose cache this layer reads
  int head_dim = 0;
  int n_head_kv = 0;
  int n_ff = 0;
  int rope_dims = 0;
  double rope_base = 10000;
  float output_scale = 1.0f;
  bool rope_freq_factors = false;  // divide angles by the model's rope_freqs

  Weight attn_norm, wq, wk, wv, wo, ffn_norm, gate, up, down;
  // gemma4 only
  Weight q_norm, k_norm, post_attention_norm, post_ffw_norm, inp_gate, proj, post_norm;
};

struct ModelData {
  ModelData(gguf::File f, Tokenizer t, ChatTemplate c)
      : file(std::move(f)), tokenizer(std::move(t)), chat(c) {}

  gguf::File file;
  ModelInfo info;
  Tokenizer tokenizer;
  ChatTemplate chat;

  int n_head = 0;
  float rms_eps = 1e-5f;
  // gemma4
  int sliding_window = 0;
  int per_layer_width = 0;
  float logit_softcap = 0;

  Weight token_embd, output, output_norm;
  std::vector<float> rope_freqs;  // frequency factors, empty when absent
  Weight per_layer_token_embd, per_layer_model_proj, per_layer_proj_norm;  // gemma4
  std::vector<Layer> layers;
};

}  // namespace llm_engine
