#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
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

// A generated model whose decoder ignores the audio and follows a script: after the first token
// of a pair comes the second, and after any other token the end of text. The encoder and the
// cross-attention still run at full cost, so a transcription takes the real windowing, seek and
// timestamp path while deciding each window in a few tokens. Fails when the script names more
// tokens than the model's width can keep apart.
Result<ModelFile> make_scripted_model(const RandomModelOptions& options,
                                      std::span<const std::pair<int32_t, int32_t>> next);

// The record's data for float values in the given type (quantized types need whole blocks of 32).
std::vector<uint8_t> encode_values(TensorType type, const std::vector<float>& values);

std::vector<uint8_t> serialize_model(const ModelFile& model);
Status write_model(const ModelFile& model, const std::filesystem::path& path);

}  // namespace whisper_engine
