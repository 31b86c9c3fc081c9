// The audio encoder: two convolutions with GELU (the second halves the frame rate), positional
// embedding, pre-norm transformer blocks and a final layer norm.
#include "encoder.h"

#include <algorithm>
#include <cmath>

#include "ops.h"

namespace whisper_engine::detail {

namespace {

// Attention rows handled by one task: small enough that a block of scores stays in cache.
constexpr int64_t kAttentionBlock = 128;

// columns[t][c * 3 + tap] = input channel c at time stride * t + tap - 1, zero outside [0, t_in).
template <typename Sample>
void unfold(int64_t t_out, int64_t channels, int stride, int64_t t_in, Sample sample, float* columns,
            ThreadPool& pool) {
  pool.parallel_ranges(t_out, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      float* row = columns + t * channels * 3;
      for (int64_t c = 0; c < channels; ++c) {
        for (int tap = 0; tap < 3; ++tap) {
          const int64_t at = stride * t + tap - 1;
          row[c * 3 + tap] = (at >= 0 && at < t_in) ? sample(c, at) : 0.0f;
        }
      }
    }
  });
}

void add_rows(ThreadPool& pool, float* x, const float* y, int64_t n) {
  pool.parallel_ranges(n, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) x[i] += y[i];
  });
}

void norm_rows(ThreadPool& pool, const float* x, int64_t rows, int64_t d, const Tensor& w,
               const Tensor& b, float* out) {
  pool.parallel_ranges(rows, [&](int64_t r0, int64_t r1) {
    layer_norm(x + r0 * d, r1 - r0, d, w.f32(), b.f32(), out + r0 * d);
  });
}

void gelu_rows(ThreadPool& pool, float* x, int64_t n) {
  pool.parallel_ranges(n, [&](int64_t i0, int64_t i1) { gelu(x + i0, i1 - i0); });
}

}  // namespace

void full_attention(ThreadPool& pool, const float* q, const float* k, const float* v, int64_t n_q,
                    int64_t n_kv, int64_t d, int64_t n_head, std::vector<float>& scores, float* out) {
  const int64_t dh = d / n_head;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const int64_t blocks = (n_q + kAttentionBlock - 1) / kAttentionBlock;
  scores.resize(static_cast<size_t>(pool.size() * kAttentionBlock * n_kv));
  pool.parallel_for(static_cast<int>(blocks * n_head), [&](int task, int worker) {
    const int64_t head = task % n_head;
    const int64_t r0 = task / n_head * kAttentionBlock;
    const int64_t rows = std::min(kAttentionBlock, n_q - r0);
    float* s = scores.data() + static_cast<int64_t>(worker) * kAttentionBlock * n_kv;
    sgemm(true, rows, n_kv, dh, scale, q + r0 * d + head * dh, d, k + head * dh, d, s, n_kv);
    for (int64_t r = 0; r < rows; ++r) softmax(s + r * n_kv, n_kv);
    sgemm(false, rows, dh, n_kv, 1.0f, s, n_kv, v + head * dh, d, out + r0 * d + head * dh, d);
  });
}

void encode(const Weights& w, const Hyperparams& hp, const Mel& mel, int offset, ThreadPool& pool,
            MatmulScratch& scratch, EncoderBuffers& b, std::vector<float>& out) {
  const int64_t d = hp.n_audio_state;
  const int64_t n_ctx = hp.n_audio_ctx;
  const int64_t frames = 2 * n_ctx;
  const int64_t n_mels = hp.n_mels;

  // Stem.
  b.columns.resize(static_cast<size_t>(std::max(frames * n_mels, n_ctx * d) * 3));
  b.stem.resize(static_cast<size_t>(frames * d));
  const int64_t n_len = mel.n_len;
  unfold(frames, n_mels, 1, frames,
         [&](int64_t c, int64_t t) {
           const int64_t at = offset + t;
           return at < n_len ? mel.data[static_cast<size_t>(c * n_len + at)] : 0.0f;
         },
         b.columns.data(), pool);
  linear(pool, scratch, {w.conv1_w.type, w.conv1_w.bytes(), 3 * n_mels, d}, w.conv1_b.f32(),
         b.columns.data(), frames, b.stem.data());
  gelu_rows(pool, b.stem.data(), frames * d);

  const float* stem = b.stem.data();
  unfold(n_ctx, d, 2, frames, [&](int64_t c, int64_t t) { return stem[t * d + c]; }, b.columns.data(),
         pool);
  b.x.resize(static_cast<size_t>(n_ctx * d));
  linear(pool, scratch, {w.conv2_w.type, w.conv2_w.bytes(), 3 * d, d}, w.conv2_b.f32(),
         b.columns.data(), n_ctx, b.x.data());
  gelu_rows(pool, b.x.data(), n_ctx * d);
  add_rows(pool, b.x.data(), w.encoder_pos.f32(), n_ctx * d);

  // Transformer blocks.
  b.h.resize(b.x.size());
  b.q.resize(b.x.size());
  b.k.resize(b.x.size());
  b.v.resize(b.x.size());
  b.attended.resize(b.x.size());
  b.hidden.resize(static_cast<size_t>(n_ctx * 4 * d));
  for (const EncoderLayer& layer : w.encoder) {
    norm_rows(pool, b.x.data(), n_ctx, d, layer.attn_ln_w, layer.attn_ln_b, b.h.data());
    linear(pool, scratch, view(layer.attn.query_w), layer.attn.query_b.f32(), b.h.data(), n_ctx, b.q.data());
    linear(pool, scratch, view(layer.attn.key_w), nullptr, b.h.data(), n_ctx, b.k.data());
    linear(pool, scratch, view(layer.attn.value_w), layer.attn.value_b.f32(), b.h.data(), n_ctx, b.v.data());
    full_attention(pool, b.q.data(), b.k.data(), b.v.data(), n_ctx, n_ctx, d, hp.n_audio_head,
                   b.scores, b.attended.data());
    linear(pool, scratch, view(layer.attn.out_w), layer.attn.out_b.f32(), b.attended.data(), n_ctx, b.h.data());
    add_rows(pool, b.x.data(), b.h.data(), n_ctx * d);

    norm_rows(pool, b.x.data(), n_ctx, d, layer.mlp_ln_w, layer.mlp_ln_b, b.h.data());
    linear(pool, scratch, view(layer.mlp0_w), layer.mlp0_b.f32(), b.h.data(), n_ctx, b.hidden.data());
    gelu_rows(pool, b.hidden.data(), n_ctx * 4 * d);
    linear(pool, scratch, view(layer.mlp2_w), layer.mlp2_b.f32(), b.hidden.data(), n_ctx, b.h.data());
    add_rows(pool, b.x.data(), b.h.data(), n_ctx * d);
  }
  out.resize(b.x.size());
  norm_rows(pool, b.x.data(), n_ctx, d, w.encoder_ln_w, w.encoder_ln_b, out.data());
}

}  // namespace whisper_engine::detail
