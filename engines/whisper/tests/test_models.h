#pragma once

#include "whisper_engine/random_model.h"

namespace whisper_engine::testing {

// The smallest shape the loader accepts: 32 wide (one quantization block), one layer each.
inline Hyperparams small_hparams() {
  return {51864, 1500, 32, 1, 1, 16, 32, 1, 1, 80, 1};
}

inline ModelFile small_model(TensorType weights = TensorType::kF16, uint64_t seed = 7) {
  RandomModelOptions options;
  options.hparams = small_hparams();
  options.weight_type = weights;
  options.seed = seed;
  return make_random_model(options);
}

}  // namespace whisper_engine::testing
