#pragma once

#include <vector>

#include "matmul.h"
#include "thread_pool.h"
#include "weights.h"
#include "whisper_engine/mel.h"

namespace whisper_engine::detail {

// Activations of one encoder pass, kept between windows so later windows allocate nothing.
struct EncoderBuffers {
  std::vector<float> window;  // the mel window, frame-major, with a zero frame at each end
  std::vector<float> x, h, q, k, v, attended;
  std::vector<float> hidden;  // the conv1 output, later the MLP's hidden rows
  std::vector<float> scores;  // per thread: a block of attention rows
};

// Encodes mel frames [offset, offset + 2 * n_audio_ctx) (zeros past the end of the mel); the
// result, n_audio_ctx rows of n_audio_state values, is left in buffers.x.
void encode(const Weights& w, const Hyperparams& hp, const Mel& mel, int offset, ThreadPool& pool,
            MatmulScratch& scratch, EncoderBuffers& buffers);

// Multi-head attention of every query row over every key row (no mask), as used by the encoder:
// q [n_q x d], k and v [n_kv x d], out [n_q x d].
void full_attention(ThreadPool& pool, const float* q, const float* k, const float* v, int64_t n_q,
                    int64_t n_kv, int64_t d, int64_t n_head, std::vector<float>& scores, float* out);

}  // namespace whisper_engine::detail
