/*
 * Writes the metadata, a synthetic tokenizer and the tensors of one model through a single GGUF
 * writer. A preset fills the spec, write_random_model reads it, and a Builder holds the writer
 * with a running seed that every matrix advances. Tensor data comes from callbacks given a byte
 * offset and a chunk to fill. Both architectures share the general keys, the tokenizer, the token
 * embedding and the output norm, then part into their own keys and layer tensors. Each matrix
 * takes its seed from its place in the call order, so adding or moving one changes the bytes of
 * those after it.
 */
#include "llm_random_model.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "llm_engine/gguf_writer.h"

namespace llm_bench {
namespace {

using llm_engine::TensorType;

// Cuts surplus mantissa bits off instead of rounding, and returns zero for anything below 2^-14,
// the smallest normal half.
uint16_t f16_bits(float f) {
  // Only small positive scales are needed here: build them from float bits directly.
  uint32_t x = 0;
  std::memcpy(&x, &f, 4);
  // Moves the exponent from the float bias of 127 to the half bias of 15. For 0.5 / 2048 = 2^-12
  // it is -12 + 15 = 3 with an empty mantissa, which gives 0x0C00.
  const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  if (exponent <= 0) return 0;
  return static_cast<uint16_t>((x >> 16 & 0x8000) | exponent << 10 | (x >> 13 & 0x3ff));
}

// Fills blocks with random bytes and a sane scale, so products stay finite.
llm_engine::gguf::Writer::Fill random_fill(TensorType type, uint64_t seed, float scale) {
  // Captures by value because the callback outlives this call.
  return [type, seed, scale](uint64_t offset, std::span<uint8_t> chunk) {
    // The state starts from seed and offset alone, so a chunk's bytes don't depend on which chunks
    // were filled before it. At offset 0 the last constant keeps a small seed from giving state
    // zero, which the shifts below could never leave.
    uint64_t state = seed ^ (offset * 0x9E3779B97F4A7C15ull) ^ 0xD1B54A32D192ED03ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    size_t i = 0;
    for (; i + 8 <= chunk.size(); i += 8) {
      const uint64_t r = next();
      std::memcpy(chunk.data() + i, &r, 8);
    }
    // The tail of up to seven bytes takes one draw each, so nothing is written past the chunk.
    for (; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(next());
    const auto& t = llm_engine::traits(type);
    const uint16_t d = f16_bits(scale);
    // Chunks are multiples of every block size used here only by chance; patch whole blocks whose
    // scale bytes fall inside this chunk.
    auto patch = [&](uint64_t block_start, uint64_t field) {
      const uint64_t at = block_start + field;
      // The first test also keeps at - offset from wrapping, as both are unsigned.
      if (at >= offset && at + 2 <= offset + chunk.size()) std::memcpy(chunk.data() + (at - offset), &d, 2);
    };
    const uint64_t bb = static_cast<uint64_t>(t.block_bytes);
    // Starts at the block holding the chunk's first byte, since that block's scale may still lie
    // ahead. With 210-byte blocks and offset 1000, b starts at 840 and the field at 208 lands on
    // 1048, inside the chunk.
    for (uint64_t b = offset / bb * bb; b < offset + chunk.size(); b += bb) {
      switch (type) {
        // These cases follow the GGML block layouts: the scale leads in the plain types, two
        // halves lead in the 4- and 5-bit K types, and the 6-bit type keeps its scale at the end.
        // A new type with half-precision scales needs a case here, or they stay random.
        case TensorType::kQ4_0: case TensorType::kQ8_0: patch(b, 0); break;
        case TensorType::kQ4_K: case TensorType::kQ5_K: patch(b, 0); patch(b, 2); break;
        case TensorType::kQ6_K: patch(b, 208); break;
        case TensorType::kF16: patch(b, 0); break;
        default: break;
      }
    }
  };
}

// Ignores the offset because the pattern repeats every four bytes, which holds as long as chunks
// start on a multiple of four.
llm_engine::gguf::Writer::Fill constant_fill(float value) {
  return [value](uint64_t, std::span<uint8_t> chunk) {
    for (size_t i = 0; i + 4 <= chunk.size(); i += 4) std::memcpy(chunk.data() + i, &value, 4);
  };
}

// Layers the quantizer's medium mix gives more bits: the first and last eighth and every third between.
bool more_bits(int64_t i, int64_t n) { return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2; }

// Keeps a reference to the spec, which must outlive the builder.
struct Builder {
  const RandomModelSpec& spec;
  llm_engine::gguf::Writer w;
  uint64_t seed = 1;

  // Gives the base type only; for the K mix, write_random_model raises chosen layers to six bits
  // itself.
  TensorType matrix_type() const {
    switch (spec.mix) {
      case WeightMix::kQ8_0: return TensorType::kQ8_0;
      case WeightMix::kQ4_0: return TensorType::kQ4_0;
      case WeightMix::kQ4_K_M: return TensorType::kQ4_K;
    }
    return TensorType::kQ8_0;
  }
  // Both 4-bit mixes keep their embeddings at six bits.
  TensorType embedding_type() const { return spec.mix == WeightMix::kQ8_0 ? TensorType::kQ8_0 : TensorType::kQ6_K; }

  // GGUF lists the dimension that varies fastest first, hence cols before rows. The scale shrinks
  // as rows get longer, so sums over a row don't grow with the width. cols must be a whole number
  // of blocks, 256 values for the K types.
  void matrix(const std::string& name, int64_t cols, int64_t rows, TensorType type) {
    w.add_tensor(name, type, {cols, rows}, random_fill(type, seed++, 0.5f / static_cast<float>(cols)));
  }
  // The default of 1 makes a norm's gain neutral.
  void vector(const std::string& name, int64_t n, float value = 1.0f) {
    w.add_tensor(name, TensorType::kF32, {n}, constant_fill(value));
  }
};

// A token's id is its position, so the order of the specials decides the ids written at the end.
// tokens and types must grow together.
void add_vocabulary(llm_engine::gguf::Writer& w, const RandomModelSpec& spec) {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  std::vector<float> scores;
  const char* gemma_specials[] = {"<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "<|turn>", "<turn|>",
                                  "<|think|>", "<|channel>", "<channel|>"};
  const char* llama_specials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                                  "<|end_header_id|>", "<|eot_id|>"};
  if (spec.gemma4) {
    for (const char* s : gemma_specials) {
      tokens.emplace_back(s);
      types.push_back(3);
    }
    for (int b = 0; b < 256; ++b) {
      tokens.push_back(fmt::format("<0x{:02X}>", b));
      types.push_back(6);
    }
  } else {
    for (const char* s : llama_specials) {
      tokens.emplace_back(s);
      types.push_back(3);
    }
  }
  // Single characters first (so every text has a fallback), then synthetic longer pieces.
  for (int c = 32; c < 127; ++c) {
    // SentencePiece-style vocabularies spell a space as U+2581, three bytes in UTF-8.
    tokens.push_back(c == ' ' && spec.gemma4 ? "\xE2\x96\x81" : std::string(1, static_cast<char>(c)));
    types.push_back(1);
  }
  // Counts on from the current size so that each name carries its own id: the first is tok100 for
  // llama (5 + 95) and tok361 for gemma4 (10 + 256 + 95). A vocabulary below that would leave more
  // tokens than the embedding has rows.
  for (int64_t i = static_cast<int64_t>(tokens.size()); i < spec.vocabulary; ++i) {
    tokens.push_back(fmt::format("tok{}", i));
    types.push_back(1);
  }
  scores.assign(tokens.size(), 0.0f);
  w.add_string("tokenizer.ggml.model", spec.gemma4 ? "gemma4" : "gpt2");
  w.add_string("tokenizer.ggml.pre", spec.gemma4 ? "gemma4" : "llama-bpe");
  w.add_strings("tokenizer.ggml.tokens", tokens);
  w.add_i32s("tokenizer.ggml.token_type", types);
  if (spec.gemma4) w.add_f32s("tokenizer.ggml.scores", scores);
  w.add_strings("tokenizer.ggml.merges", {"t o", "to k"});
  // Positions in the lists above: <bos> is 2 and <eos> 1 for gemma4; for llama, <|begin_of_text|>
  // is 0 and <|eot_id|> 4.
  w.add_u32("tokenizer.ggml.bos_token_id", spec.gemma4 ? 2 : 0);
  w.add_u32("tokenizer.ggml.eos_token_id", spec.gemma4 ? 1 : 4);
  w.add_string("tokenizer.chat_template",
               spec.gemma4 ? "{{ '<|turn>' + role }}{{ '<turn|>' }}"
                           : "{{ '<|start_header_id|>' + role + '<|end_header_id|>' }}");
}

}  // namespace

std::string mix_name(WeightMix mix) {
  switch (mix) {
    case WeightMix::kQ8_0: return "q8_0";
    case WeightMix::kQ4_0: return "q4_0";
    case WeightMix::kQ4_K_M: return "q4_k_m";
  }
  return "?";
}

// The 32 heads of 64 make up the width of 2048, while keys and values have 8 × 64 = 512 rows.
// Fields left at zero are read on the gemma4 path only.
RandomModelSpec llama_1b(WeightMix mix) {
  RandomModelSpec s;
  s.name = "llama-1b-" + mix_name(mix);
  s.width = 2048;
  s.layers = 16;
  s.heads = 32;
  s.kv_heads = 8;
  s.head_dim = 64;
  s.ff = 8192;
  s.vocabulary = 128256;
  s.mix = mix;
  return s;
}

// Heads span 8 × 256 = 2048 in sliding layers and 4096 in full ones, both wider than the model's
// 1536.
RandomModelSpec gemma4_e2b(WeightMix mix) {
  RandomModelSpec s;
  s.name = "gemma4-e2b-" + mix_name(mix);
  s.gemma4 = true;
  s.width = 1536;
  s.layers = 35;
  s.heads = 8;
  s.kv_heads = 1;
  s.head_dim = 256;
  s.head_dim_full = 512;
  s.ff = 6144;
  s.ff_shared = 12288;
  s.per_layer = 256;
  s.shared_kv_layers = 20;
  s.vocabulary = 262144;
  s.mix = mix;
  return s;
}

llm_engine::Status write_random_model(const RandomModelSpec& spec, const std::filesystem::path& path) {
  Builder b{spec, {}};
  // An alias of the builder's writer, so direct calls and the builder's helpers add to the same
  // file.
  auto& w = b.w;
  const std::string arch = spec.gemma4 ? "gemma4" : "llama";
  const int64_t d = spec.width, V = spec.vocabulary, L = spec.layers;
  w.add_string("general.architecture", arch);
  w.add_string("general.name", spec.name);
  w.add_u32(arch + ".context_length", 131072);
  w.add_u32(arch + ".embedding_length", static_cast<uint32_t>(d));
  w.add_u32(arch + ".block_count", static_cast<uint32_t>(L));
  w.add_u32(arch + ".attention.head_count", static_cast<uint32_t>(spec.heads));
  w.add_u32(arch + ".attention.head_count_kv", static_cast<uint32_t>(spec.kv_heads));
  w.add_f32(arch + ".attention.layer_norm_rms_epsilon", 1e-6f);
  add_vocabulary(w, spec);
  const TensorType mt = b.matrix_type();
  const TensorType et = b.embedding_type();
  b.matrix("token_embd.weight", d, V, et);
  b.vector("output_norm.weight", d);
  if (!spec.gemma4) {
    w.add_u32("llama.feed_forward_length", static_cast<uint32_t>(spec.ff));
    w.add_f32("llama.rope.freq_base", 500000.0f);
    w.add_u32("llama.rope.dimension_count", static_cast<uint32_t>(spec.head_dim));
    const int64_t hd = spec.head_dim;
    for (int64_t l = 0; l < L; ++l) {
      const std::string p = fmt::format("blk.{}.", l);
      // For 16 layers more_bits picks 0, 1, 4, 7, 10, 13, 14 and 15. The value matrix shares this
      // type with ffn_down.
      const TensorType down = spec.mix == WeightMix::kQ4_K_M && more_bits(l, L) ? TensorType::kQ6_K : mt;
      b.vector(p + "attn_norm.weight", d);
      b.matrix(p + "attn_q.weight", d, spec.heads * hd, mt);
      b.matrix(p + "attn_k.weight", d, spec.kv_heads * hd, mt);
      b.matrix(p + "attn_v.weight", d, spec.kv_heads * hd, down);
      b.matrix(p + "attn_output.weight", spec.heads * hd, d, mt);
      b.vector(p + "ffn_norm.weight", d);
      b.matrix(p + "ffn_gate.weight", d, spec.ff, mt);
      b.matrix(p + "ffn_up.weight", d, spec.ff, mt);
      b.matrix(p + "ffn_down.weight", spec.ff, d, down);
    }
    return w.write(path);
  }
  // Layers from here on reuse earlier keys and values: 35 - 20 = 15, so layers 0 to 14 have their
  // own. shared_kv_layers must not exceed the layer count.
  const int64_t first_shared = L - spec.shared_kv_layers, p = spec.per_layer;
  std::vector<int32_t> ff;
  std::vector<bool> sliding;
  for (int64_t l = 0; l < L; ++l) {
    ff.push_back(static_cast<int32_t>(l < first_shared ? spec.ff : spec.ff_shared));
    // Every fifth layer attends fully: 4, 9 and so on up to 34.
    sliding.push_back((l + 1) % 5 != 0);
  }
  w.add_i32s("gemma4.feed_forward_length", ff);
  w.add_u32("gemma4.attention.key_length", static_cast<uint32_t>(spec.head_dim_full));
  w.add_u32("gemma4.attention.value_length", static_cast<uint32_t>(spec.head_dim_full));
  w.add_u32("gemma4.attention.key_length_swa", static_cast<uint32_t>(spec.head_dim));
  w.add_u32("gemma4.attention.value_length_swa", static_cast<uint32_t>(spec.head_dim));
  w.add_f32("gemma4.rope.freq_base", 1e6f);
  w.add_f32("gemma4.rope.freq_base_swa", 10000.0f);
  w.add_u32("gemma4.rope.dimension_count", static_cast<uint32_t>(spec.head_dim_full));
  w.add_u32("gemma4.rope.dimension_count_swa", static_cast<uint32_t>(spec.head_dim));
  w.add_u32("gemma4.attention.sliding_window", 512);
  w.add_bools("gemma4.attention.sliding_window_pattern", sliding);
  w.add_u32("gemma4.attention.shared_kv_layers", static_cast<uint32_t>(spec.shared_kv_layers));
  w.add_u32("gemma4.embedding_length_per_layer_input", static_cast<uint32_t>(p));
  w.add_f32("gemma4.final_logit_softcapping", 30.0f);
  // A token's row holds one slice per layer, 256 × 35 = 8960 values.
  b.matrix("per_layer_token_embd.weight", p * L, V, et);
  b.matrix("per_layer_model_proj.weight", d, p * L, TensorType::kF16);
  b.vector("per_layer_proj_norm.weight", p);
  // GGML divides rotation frequencies by these factors, so 1e30 all but stops a pair from turning.
  // Of the 256 pairs in a 512-wide head, the first 64 keep a factor of 1.
  std::vector<float> freqs(static_cast<size_t>(spec.head_dim_full / 2), 1e30f);
  for (size_t i = 0; i < freqs.size() / 4; ++i) freqs[i] = 1.0f;
  std::vector<uint8_t> freq_bytes(freqs.size() * 4);
  std::memcpy(freq_bytes.data(), freqs.data(), freq_bytes.size());
  w.add_tensor("rope_freqs.weight", TensorType::kF32, {static_cast<int64_t>(freqs.size())}, freq_bytes);
  for (int64_t l = 0; l < L; ++l) {
    const std::string pre = fmt::format("blk.{}.", l);
    const int64_t hd = sliding[l] ? spec.head_dim : spec.head_dim_full;
    const bool k_quant_more = spec.mix == WeightMix::kQ4_K_M;
    b.vector(pre + "attn_norm.weight", d);
    b.matrix(pre + "attn_q.weight", d, spec.heads * hd, mt);
    b.vector(pre + "attn_q_norm.weight", hd);
    // Layers that share a cache get no key or value tensors but still need their queries.
    if (l < first_shared) {
      b.matrix(pre + "attn_k.weight", d, spec.kv_heads * hd, mt);
      // Counted over the layers with their own cache, unlike ffn_down below, which counts over all
      // of them.
      b.matrix(pre + "attn_v.weight", d, spec.kv_heads * hd,
               k_quant_more && more_bits(l, first_shared) ? TensorType::kQ6_K : mt);
      b.vector(pre + "attn_k_norm.weight", hd);
    }
    b.matrix(pre + "attn_output.weight", spec.heads * hd, d, mt);
    b.vector(pre + "post_attention_norm.weight", d);
    b.vector(pre + "ffn_norm.weight", d);
    b.matrix(pre + "ffn_gate.weight", d, ff[l], mt);
    b.matrix(pre + "ffn_up.weight", d, ff[l], mt);
    b.matrix(pre + "ffn_down.weight", ff[l], d, k_quant_more && more_bits(l, L) ? TensorType::kQ6_K : mt);
    b.vector(pre + "post_ffw_norm.weight", d);
    b.matrix(pre + "inp_gate.weight", d, p, mt);
    b.matrix(pre + "proj.weight", p, d, mt);
    b.vector(pre + "post_norm.weight", d);
    b.vector(pre + "layer_output_scale.weight", 1, 0.5f);
  }
  return w.write(path);
}

}  // namespace llm_bench
