#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "whisper_engine/context.h"
#include "whisper_engine/error.h"

namespace whisper_engine {

// One tensor record as it goes into a model file.
struct TensorRecord {
  std::string name;
  TensorType type = TensorType::kF32;
  std::vector<int32_t> ne;  // innermost first
  std::vector<uint8_t> data;
};

// The parts of a model file, in file order; tests edit them to build broken files.
struct ModelFile {
  Hyperparams hparams;
  MelFilters filters;
  std::vector<std::string> vocabulary;
  std::vector<TensorRecord> tensors;
};

struct RandomModelOptions {
  Hyperparams hparams;                        // ftype is set from weight_type
  TensorType weight_type = TensorType::kF16;  // of the 2-D matrices
  uint64_t seed = 1;
};

// Hyperparameters of the real English-only tiny and base models.
Hyperparams tiny_en_hparams();
Hyperparams base_en_hparams();

// A complete model with random weights (layer norms near 1, small biases), a made-up vocabulary
// with the end-of-text token last and a triangular mel filterbank.
ModelFile make_random_model(const RandomModelOptions& options);

// The record's data for float values in the given type (quantized types need whole blocks of 32).
std::vector<uint8_t> encode_values(TensorType type, const std::vector<float>& values);

std::vector<uint8_t> serialize_model(const ModelFile& model);
Status write_model(const ModelFile& model, const std::filesystem::path& path);

}  // namespace whisper_engine
