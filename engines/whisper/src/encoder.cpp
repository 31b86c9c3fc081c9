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

// A kernel-3 convolution with padding 1 as three shifted products:
// out[t] = bias + sum over taps k of in[stride * t + k - 1] * W_k, where `padded` holds the input
// rows with a zero row before the first. The taps of the stored [3, C, d] weight are split into
// three [d x C] matrices first.
void conv3(ThreadPool& pool, MatmulScratch& scratch, const Tensor& weight, const Tensor& bias,
           const float* padded, int64_t channels, int stride, int64_t t_out, float* out) {
  const int64_t d = weight.ne[2];
  const float* w = as_f32(pool, {weight.type, weight.bytes(), 3 * channels, d}, scratch.weights);
  scratch.weights2.resize(static_cast<size_t>(3 * d * channels));
  float* taps = scratch.weights2.data();
  pool.parallel_ranges(d, [&](int64_t o0, int64_t o1) {
    for (int64_t o = o0; o < o1; ++o) {
      for (int64_t c = 0; c < channels; ++c) {
        for (int64_t k = 0; k < 3; ++k) taps[(k * d + o) * channels + c] = w[(o * channels + c) * 3 + k];
      }
    }
  });
  const float* b = bias.f32();
  pool.parallel_ranges(t_out, [&](int64_t t0, int64_t t1) {
    if (t1 <= t0) return;
    for (int64_t k = 0; k < 3; ++k) {
      sgemm(true, t1 - t0, d, channels, 1.0f, padded + (stride * t0 + k) * channels, stride * channels,
            taps + k * d * channels, channels, out + t0 * d, d, k == 0 ? 0.0f : 1.0f);
    }
    for (int64_t t = t0; t < t1; ++t) {
      for (int64_t o = 0; o < d; ++o) out[t * d + o] += b[o];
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
            MatmulScratch& scratch, EncoderBuffers& b) {
  const int64_t d = hp.n_audio_state;
  const int64_t n_ctx = hp.n_audio_ctx;
  const int64_t frames = 2 * n_ctx;
  const int64_t n_mels = hp.n_mels;
  const int64_t n_len = mel.n_len;

  // Stem: the window frame-major with zero frames around it, conv1 into `hidden` (also with a
  // zero row around), conv2 into x.
  b.window.assign(static_cast<size_t>((frames + 2) * n_mels), 0.0f);
  pool.parallel_ranges(n_mels, [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c) {
      for (int64_t t = 0; t < frames && offset + t < n_len; ++t) {
        b.window[static_cast<size_t>((t + 1) * n_mels + c)] = mel.data[static_cast<size_t>(c * n_len + offset + t)];
      }
    }
  });
  const int64_t mlp_rows = (n_ctx + 1) / 2;
  b.hidden.resize(static_cast<size_t>(std::max((frames + 2) * d, mlp_rows * 4 * d)));
  float* stem = b.hidden.data();
  std::fill_n(stem, d, 0.0f);
  std::fill_n(stem + (frames + 1) * d, d, 0.0f);
  conv3(pool, scratch, w.conv1_w, w.conv1_b, b.window.data(), n_mels, 1, frames, stem + d);
  gelu_rows(pool, stem + d, frames * d);
  b.x.resize(static_cast<size_t>(n_ctx * d));
  conv3(pool, scratch, w.conv2_w, w.conv2_b, stem, d, 2, n_ctx, b.x.data());
  gelu_rows(pool, b.x.data(), n_ctx * d);
  add_rows(pool, b.x.data(), w.encoder_pos.f32(), n_ctx * d);

  // Transformer blocks.
  b.h.resize(b.x.size());
  b.q.resize(b.x.size());
  b.k.resize(b.x.size());
  b.v.resize(b.x.size());
  b.attended.resize(b.x.size());
  for (const EncoderLayer& layer : w.encoder) {
    norm_rows(pool, b.x.data(), n_ctx, d, layer.attn_ln_w, layer.attn_ln_b, b.h.data());
    linear(pool, scratch, view(layer.attn.query_w), layer.attn.query_b.f32(), b.h.data(), n_ctx, b.q.data());
    linear(pool, scratch, view(layer.attn.key_w), nullptr, b.h.data(), n_ctx, b.k.data());
    linear(pool, scratch, view(layer.attn.value_w), layer.attn.value_b.f32(), b.h.data(), n_ctx, b.v.data());
    full_attention(pool, b.q.data(), b.k.data(), b.v.data(), n_ctx, n_ctx, d, hp.n_audio_head,
                   b.scores, b.attended.data());
    linear(pool, scratch, view(layer.attn.out_w), layer.attn.out_b.f32(), b.attended.data(), n_ctx, b.h.data());
    add_rows(pool, b.x.data(), b.h.data(), n_ctx * d);

    // The MLP in two halves keeps its 4d-wide hidden rows small.
    norm_rows(pool, b.x.data(), n_ctx, d, layer.mlp_ln_w, layer.mlp_ln_b, b.h.data());
    for (int64_t r0 = 0; r0 < n_ctx; r0 += mlp_rows) {
      const int64_t rows = std::min(mlp_rows, n_ctx - r0);
      linear(pool, scratch, view(layer.mlp0_w), layer.mlp0_b.f32(), b.h.data() + r0 * d, rows, b.hidden.data());
      gelu_rows(pool, b.hidden.data(), rows * 4 * d);
      linear(pool, scratch, view(layer.mlp2_w), layer.mlp2_b.f32(), b.hidden.data(), rows, b.q.data() + r0 * d);
    }
    add_rows(pool, b.x.data(), b.q.data(), n_ctx * d);
  }
  norm_rows(pool, b.x.data(), n_ctx, d, w.encoder_ln_w, w.encoder_ln_b, b.x.data());
}

}  // namespace whisper_engine::detail
