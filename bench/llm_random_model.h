#pragma once

// Writes random-weight GGUF chat models with the dimensions of real ones, for benchmarks. The
// weights are random blocks with sane scales; the vocabulary is synthetic but complete (special
// tokens, byte tokens, merges, chat template), so the models load and run like real files.

#include <cstdint>
#include <filesystem>
#include <string>

#include "llm_engine/error.h"

namespace llm_bench {

enum class WeightMix { kQ8_0, kQ4_0, kQ4_K_M };

struct RandomModelSpec {
  std::string name;
  bool gemma4 = false;
  int64_t width = 0;
  int64_t layers = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;       // llama; gemma4 sliding layers
  int64_t head_dim_full = 0;  // gemma4 full layers
  int64_t ff = 0;             // llama; gemma4 own-cache layers
  int64_t ff_shared = 0;      // gemma4 shared-cache layers
  int64_t per_layer = 0;      // gemma4
  int64_t shared_kv_layers = 0;
  int64_t vocabulary = 0;
  WeightMix mix = WeightMix::kQ4_K_M;
};

RandomModelSpec llama_1b(WeightMix mix);
RandomModelSpec gemma4_e2b(WeightMix mix);
std::string mix_name(WeightMix mix);

llm_engine::Status write_random_model(const RandomModelSpec& spec, const std::filesystem::path& path);

}  // namespace llm_bench
