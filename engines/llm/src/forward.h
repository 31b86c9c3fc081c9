#pragma once

// The per-session state of a forward pass and the two architectures' passes over it.

#include <cstdint>
#include <span>
#include <vector>

#include "llm_engine/tokenizer.h"
#include "llm_engine/session.h"
#include "model_data.h"
#include "ops.h"
#include "q8_activations.h"
#include "thread_pool.h"

namespace llm_engine {

struct SessionState {
  SessionState(int threads, int64_t context_length, Activations mode)
      : pool(threads), context(context_length), activations(mode) {}

  ThreadPool pool;
  int64_t context;
  Activations activations;
  ops::MatmulScratch products;  // quantized activations of the current product
  int64_t position = 0;
  // Keys and values per layer that has its own: [position][kv_heads · head_dim].
  std::vector<std::vector<float>> keys, values;
  // Work buffers, grown to the batch.
  std::vector<float> x, h, q, k, v, attn, o, gate, up, per_layer, scratch;
  std::vector<float> partials;  // one-token attention: each stretch's scores, softmax and sums
  std::vector<float> rope_cos, rope_sin;
  std::vector<float> logits;
};

constexpr int64_t kMaxBatch = 128;

inline void grow(std::vector<float>& buffer, int64_t n) {
  if (static_cast<int64_t>(buffer.size()) < n) buffer.resize(static_cast<size_t>(n));
}

// Runs f(t) for every token of the batch, tokens spread over the session's threads.
template <class F>
void per_token(SessionState& s, int64_t tokens, F&& f) {
  s.pool.parallel_for(tokens, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) f(t);
  });
}

inline const float* floats(const Weight& w) { return reinterpret_cast<const float*>(w.data); }

inline void matmul(SessionState& s, const Weight& w, const float* x, int64_t tokens, float* y) {
  ops::matmul(s.pool, w, x, tokens, y, s.activations == Activations::kQuantized ? &s.products : nullptr);
}

inline void matmuls(SessionState& s, std::initializer_list<ops::Product> products, const float* x, int64_t tokens) {
  ops::matmuls(s.pool, std::span<const ops::Product>(products.begin(), products.size()), x, tokens,
               s.activations == Activations::kQuantized ? &s.products : nullptr);
}

// Runs `tokens` (at most kMaxBatch) at positions state.position… and advances the position;
// with `logits`, leaves the last token's logits in state.logits. The caller has checked ids and
// context room.
void forward_llama(const ModelData& m, SessionState& s, std::span<const TokenId> tokens, bool logits);
void forward_gemma4(const ModelData& m, SessionState& s, std::span<const TokenId> tokens, bool logits);

// Causal attention of `tokens` queries (heads of `head_dim`, stride n_head·head_dim) over the
// cache rows 0…pos, hiding keys `window` or more positions back when window > 0.
void attend(SessionState& s, const float* q, int64_t tokens, int n_head, int n_head_kv, int head_dim,
            const std::vector<float>& keys, const std::vector<float>& values, int64_t first_position,
            int64_t window, float scale, float* out);

// The same for several tokens with the vector kernels: blocks of queries against blocks of the cache.
void attend_prompt(SessionState& s, const float* q, int64_t tokens, int n_head, int n_head_kv, int head_dim,
                   const float* keys, const float* values, int64_t first_position, int64_t window, float scale,
                   float* out);

}  // namespace llm_engine
