#pragma once

#include <vector>

#include "matmul.h"
#include "thread_pool.h"
#include "weights.h"
#include "whisper_engine/mel.h"

namespace whisper_engine::detail {

// Activations of one encoder pass, kept between windows so later windows allocate nothing.
struct EncoderBuffers {
  std::vector<float> columns;  // unfolded convolution input
  std::vector<float> stem;     // conv1 output
  std::vector<float> x, h, q, k, v, attended, hidden;
  std::vector<float> scores;  // per thread: a block of attention rows
};

// Encodes mel frames [offset, offset + 2 * n_audio_ctx) (zeros past the end of the mel) into
// `out`, n_audio_ctx rows of n_audio_state values.
void encode(const Weights& w, const Hyperparams& hp, const Mel& mel, int offset, ThreadPool& pool,
            MatmulScratch& scratch, EncoderBuffers& buffers, std::vector<float>& out);

// Multi-head attention of every query row over every key row (no mask), as used by the encoder:
// q [n_q x d], k and v [n_kv x d], out [n_q x d].
void full_attention(ThreadPool& pool, const float* q, const float* k, const float* v, int64_t n_q,
                    int64_t n_kv, int64_t d, int64_t n_head, std::vector<float>& scores, float* out);

}  // namespace whisper_engine::detail
