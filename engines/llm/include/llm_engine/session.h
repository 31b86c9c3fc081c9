#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "llm_engine/error.h"
#include "llm_engine/model.h"
#include "llm_engine/tokenizer.h"

namespace llm_engine {

// How activations meet quantized weights: rounded to 8-bit blocks for integer products (fast;
// logits move by a few tenths on small random models, as in the reference engine), or kept in
// float32 (several times slower, within 1e-4 of float64 arithmetic).
enum class Activations { kQuantized, kFloat };

struct SessionOptions {
  int64_t context = 0;  // positions the cache holds; 0: the model's own length, at most 8192
  int threads = 0;      // 0: one per core
  Activations activations = Activations::kQuantized;
};

struct SessionState;

// One conversation's key/value cache and work buffers over a loaded model. Positions run from 0;
// each decode continues where the last one ended. Not thread-safe: one thread uses a session,
// while its loops run on the session's own worker threads. The model must outlive the session.
class Session {
 public:
  static Result<std::unique_ptr<Session>> create(const Model& model, const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the tokens at the next positions (in batches) and returns the logits after the last,
  // valid until the next call. Fails when the tokens would not fit the context or one is not in
  // the vocabulary.
  Result<std::span<const float>> decode(std::span<const TokenId> tokens);

  int64_t position() const;
  int64_t context() const;
  const Model& model() const { return model_; }

 private:
  Session(const Model& model, std::unique_ptr<SessionState> state);
  const Model& model_;
  std::unique_ptr<SessionState> state_;
};

}  // namespace llm_engine
