#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "whisper_engine/error.h"
#include "whisper_engine/vocabulary.h"

namespace whisper_engine {

struct Hyperparams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;  // as stored: quantized files add 1000 times the quantization version
};

// Element types of tensor records, with their numbers in the file.
enum class TensorType : int32_t {
  kF32 = 0,
  kF16 = 1,
  kQ4_0 = 2,
  kQ4_1 = 3,
  kQ5_0 = 6,
  kQ5_1 = 7,
  kQ8_0 = 8,
};

// The filterbank that maps the 201 power-spectrum bins to mel bands, band-major.
struct MelFilters {
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> data;
};

namespace detail {
struct Weights;
}

// A loaded model file: hyperparameters, filterbank, vocabulary and weights. Immutable once loaded,
// so any number of States on any threads may use one Context at the same time.
class Context {
 public:
  // Reads a ggml whisper model file. A malformed file (bad magic, truncation, unknown, missing or
  // misshapen tensors, absurd dimensions) fails with a message naming what is wrong; allocations
  // never exceed what the file's remaining bytes can fill.
  static Result<Context> load_file(const std::filesystem::path& path);
  static Result<Context> load_buffer(std::span<const uint8_t> bytes);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  const Hyperparams& hparams() const { return hparams_; }
  const MelFilters& mel_filters() const { return filters_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }
  // False for a file without tensor records (accepted as a header-only test model).
  bool has_weights() const;

  const detail::Weights& weights() const { return *weights_; }

 private:
  Context();

  Hyperparams hparams_;
  MelFilters filters_;
  Vocabulary vocabulary_;
  std::unique_ptr<detail::Weights> weights_;

  friend class ModelReader;
};

// The kernels this build chose for this processor ("avx512+openblas", "avx2-fma-f16c+openblas" or
// "scalar+openblas"), so a figure can be traced to the code that produced it.
const char* kernel_set();

}  // namespace whisper_engine
