#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matmul.h"
#include "thread_pool.h"
#include "weights.h"

namespace whisper_engine::detail {

// Self-attention keys and values of one token sequence: [layer][position][d].
struct KvCache {
  int64_t n_ctx = 0;
  int64_t d = 0;
  std::vector<float> k, v;

  void init(int64_t n_layer, int64_t ctx, int64_t width);
  float* k_at(int64_t layer, int64_t pos) { return k.data() + (layer * n_ctx + pos) * d; }
  float* v_at(int64_t layer, int64_t pos) { return v.data() + (layer * n_ctx + pos) * d; }
};

// Cross-attention keys and values of the encoded window, in f16 (they are read once per
// decoded token, so their size is what that step waits for), head-major so each head's keys are
// one contiguous block: [layer][head][frame][d / n_head].
struct CrossKv {
  int64_t n = 0;
  std::vector<uint16_t> k, v;
};

// `staging` holds one layer's projection before it is split by head (n_audio_ctx x d).
void compute_cross_kv(const Weights& w, const Hyperparams& hp, const float* encoded, ThreadPool& pool,
                      MatmulScratch& scratch, float* staging, CrossKv& cross);

// One token fed to the decoder at a position of its sequence.
struct DecoderInput {
  int32_t token = 0;
  int32_t pos = 0;
  KvCache* cache = nullptr;
  bool logits = false;  // whether this row's logits are wanted
};

struct DecoderBuffers {
  std::vector<float> x, h, q, k, v, attended, hidden, out_rows;
  std::vector<float> scores;  // per thread
  std::vector<float> parts;   // pieces of cross-attention heads, dh + 2 values each
};

// Runs the rows through the decoder. Each row's key and value are written to its cache at its
// position before any row attends, so a row sees the earlier rows of its own sequence (positions
// [0, pos]). `logits` receives n_vocab values for each row asking for them, in row order.
void decode(const Weights& w, const Hyperparams& hp, std::span<const DecoderInput> rows,
            const CrossKv& cross, ThreadPool& pool, MatmulScratch& scratch, DecoderBuffers& buffers,
            std::vector<float>& logits);

}  // namespace whisper_engine::detail
