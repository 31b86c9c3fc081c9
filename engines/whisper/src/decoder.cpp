// The text decoder: token and position embeddings, pre-norm blocks of causal self-attention
// over a key/value cache, cross-attention over the encoded window and an MLP, then a final
// layer norm and logits against the token embedding.
#include "decoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "kernels.h"
#include "ops.h"
#include "tensor_types.h"

namespace whisper_engine::detail {

void KvCache::init(int64_t n_layer, int64_t ctx, int64_t width) {
  n_ctx = ctx;
  d = width;
  k.assign(static_cast<size_t>(n_layer * ctx * width), 0.0f);
  v.assign(k.size(), 0.0f);
}

void compute_cross_kv(const Weights& w, const Hyperparams& hp, const float* encoded, ThreadPool& pool,
                      MatmulScratch& scratch, float* staging, CrossKv& cross) {
  const int64_t d = hp.n_text_state;
  const int64_t n = hp.n_audio_ctx;
  const int64_t n_head = hp.n_text_head;
  const int64_t dh = d / n_head;
  cross.n = n;
  cross.k.resize(static_cast<size_t>(hp.n_text_layer * n * d));
  cross.v.resize(cross.k.size());
  auto split_heads = [&](uint16_t* dst) {
    pool.parallel_ranges(n, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        for (int64_t head = 0; head < n_head; ++head) {
          const float* src = staging + t * d + head * dh;
          uint16_t* out = dst + (head * n + t) * dh;
          for (int64_t i = 0; i < dh; ++i) out[i] = f32_to_f16(src[i]);
        }
      }
    });
  };
  for (int64_t l = 0; l < hp.n_text_layer; ++l) {
    const DecoderLayer& layer = w.decoder[static_cast<size_t>(l)];
    linear(pool, scratch, view(layer.cross_attn.key_w), nullptr, encoded, n, staging);
    split_heads(cross.k.data() + l * n * d);
    linear(pool, scratch, view(layer.cross_attn.value_w), layer.cross_attn.value_b.f32(),
           encoded, n, staging);
    split_heads(cross.v.data() + l * n * d);
  }
}

namespace {

// out = softmax(scale * K q) V for one head: keys and values are n rows with stride ld.
void attend(const float* q, const float* keys, const float* values, int64_t n, int64_t dh, int64_t ld,
            float* scores, float* out) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(dh), scale,
              keys, static_cast<blasint>(ld), q, 1, 0.0f, scores, 1);
  softmax(scores, n);
  cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(n), static_cast<blasint>(dh), 1.0f,
              values, static_cast<blasint>(ld), scores, 1, 0.0f, out, 1);
}

void norm_rows(const float* x, int64_t rows, int64_t d, const Tensor& w, const Tensor& b, float* out) {
  layer_norm(x, rows, d, w.f32(), b.f32(), out);
}

// One piece of a head's cross-attention: frames [f0, f1) of f16 keys and values stored
// contiguously (ld = dh). `part` receives the unnormalised sum of values weighted by
// exp(score - shift) (dh values), then the shift and the sum of those weights.
void attend_f16_piece(const float* q, const uint16_t* keys, const uint16_t* values, int64_t f0, int64_t f1,
                      int64_t dh, float* scores, float* part) {
  const Kernels& kernel = kernels();
  const int64_t n = f1 - f0;
  kernel.f16_matvec(keys + f0 * dh, n, dh, q, 1.0f / std::sqrt(static_cast<float>(dh)), scores);
  float shift = 0.0f;
  const float sum = exp_shifted(scores, n, &shift);
  kernel.f16_vecmat(values + f0 * dh, n, dh, scores, part);
  part[dh] = shift;
  part[dh + 1] = sum;
}

// The softmax-weighted values of a head from its pieces.
void combine_pieces(const float* parts, int64_t pieces, int64_t dh, float* out) {
  float shift = -INFINITY;
  for (int64_t p = 0; p < pieces; ++p) shift = std::max(shift, parts[p * (dh + 2) + dh]);
  float total = 0.0f;
  std::fill_n(out, dh, 0.0f);
  for (int64_t p = 0; p < pieces; ++p) {
    const float* part = parts + p * (dh + 2);
    const float weight = std::exp(part[dh] - shift);
    total += weight * part[dh + 1];
    axpy(weight, part, out, dh);
  }
  const float inv = 1.0f / total;
  for (int64_t i = 0; i < dh; ++i) out[i] *= inv;
}

// Up to this many cached values a layer, self-attention runs on the calling thread: early in a
// sequence it is a few microseconds of work, less than handing it to the threads costs.
constexpr int64_t kSerialAttention = int64_t{1} << 16;

// Whether tasks of a head each give every thread about three.
bool heads_go_round(int threads, int64_t heads) { return threads <= 1 || heads >= 3 * threads; }

// Pieces per head, so that every thread has about three tasks of at least 64 frames.
int64_t cross_pieces(int threads, int64_t heads, int64_t frames) {
  if (heads_go_round(threads, heads)) return 1;
  const int64_t wanted = (3 * threads + heads - 1) / heads;
  return std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, frames / 64));
}

}  // namespace

void decode(const Weights& w, const Hyperparams& hp, std::span<const DecoderInput> rows,
            const CrossKv& cross, ThreadPool& pool, MatmulScratch& scratch, DecoderBuffers& b,
            std::vector<float>& logits) {
  const int64_t d = hp.n_text_state;
  const int64_t m = static_cast<int64_t>(rows.size());
  const int64_t n_head = hp.n_text_head;
  const int64_t dh = d / n_head;
  const size_t size = static_cast<size_t>(m * d);
  b.x.resize(size);
  b.h.resize(size);
  b.q.resize(size);
  b.k.resize(size);
  b.v.resize(size);
  b.attended.resize(size);
  b.hidden.resize(size * 4);
  b.scores.resize(static_cast<size_t>(pool.size() * std::max<int64_t>(hp.n_text_ctx, cross.n)));
  const int64_t score_stride = std::max<int64_t>(hp.n_text_ctx, cross.n);
  const int64_t pieces = cross_pieces(pool.size(), m * n_head, cross.n);
  b.parts.resize(static_cast<size_t>(m * n_head * pieces * (dh + 2)));

  int64_t cached = 0;  // keys the rows attend to in self-attention, over all rows
  for (const DecoderInput& row : rows) cached += row.pos + 1;

  const MatrixView embedding = view(w.token_embedding);
  for (int64_t r = 0; r < m; ++r) {
    float* x = b.x.data() + r * d;
    matrix_row(embedding, rows[static_cast<size_t>(r)].token, x);
    axpy(1.0f, w.decoder_pos.f32() + rows[static_cast<size_t>(r)].pos * d, x, d);
  }

  for (int64_t l = 0; l < hp.n_text_layer; ++l) {
    const DecoderLayer& layer = w.decoder[static_cast<size_t>(l)];

    // Causal self-attention over each row's cache.
    norm_rows(b.x.data(), m, d, layer.attn_ln_w, layer.attn_ln_b, b.h.data());
    const Product qkv[] = {{view(layer.attn.query_w), layer.attn.query_b.f32(), b.q.data()},
                           {view(layer.attn.key_w), nullptr, b.k.data()},
                           {view(layer.attn.value_w), layer.attn.value_b.f32(), b.v.data()}};
    auto attend_head = [&](int task, int worker) {
      const int64_t r = task / n_head;
      const int64_t head = task % n_head;
      const DecoderInput& row = rows[static_cast<size_t>(r)];
      attend(b.q.data() + r * d + head * dh, row.cache->k_at(l, 0) + head * dh,
             row.cache->v_at(l, 0) + head * dh, row.pos + 1, dh, d,
             b.scores.data() + worker * score_stride, b.attended.data() + r * d + head * dh);
    };
    if (takes_rows(m) && heads_go_round(pool.size(), n_head)) {
      // Each task makes its head's queries, keys and values, caches them and attends, in one
      // hand-off to the threads. A head's cached keys are written only by its own task, so
      // every row of the head is cached before any of them attends.
      prepare_rows(pool, scratch, qkv, b.h.data(), m);
      pool.parallel_for(static_cast<int>(n_head), [&](int head, int worker) {
        for (const Product& p : qkv) product_rows(scratch, p, b.h.data(), m, head * dh, (head + 1) * dh, worker);
        for (int64_t r = 0; r < m; ++r) {
          const DecoderInput& row = rows[static_cast<size_t>(r)];
          std::copy_n(b.k.data() + r * d + head * dh, dh, row.cache->k_at(l, row.pos) + head * dh);
          std::copy_n(b.v.data() + r * d + head * dh, dh, row.cache->v_at(l, row.pos) + head * dh);
        }
        for (int64_t r = 0; r < m; ++r) attend_head(static_cast<int>(r * n_head + head), worker);
      });
    } else {
      linear_each(pool, scratch, qkv, b.h.data(), m);
      for (int64_t r = 0; r < m; ++r) {
        const DecoderInput& row = rows[static_cast<size_t>(r)];
        std::copy_n(b.k.data() + r * d, d, row.cache->k_at(l, row.pos));
        std::copy_n(b.v.data() + r * d, d, row.cache->v_at(l, row.pos));
      }
      if (cached * d <= kSerialAttention) {
        for (int task = 0; task < m * n_head; ++task) attend_head(task, 0);
      } else {
        pool.parallel_for(static_cast<int>(m * n_head), attend_head);
      }
    }
    linear(pool, scratch, view(layer.attn.out_w), layer.attn.out_b.f32(), b.attended.data(), m, b.h.data());
    axpy(1.0f, b.h.data(), b.x.data(), m * d);

    // Cross-attention over the encoded window.
    norm_rows(b.x.data(), m, d, layer.cross_attn_ln_w, layer.cross_attn_ln_b, b.h.data());
    const uint16_t* ck = cross.k.data() + l * cross.n * d;
    const uint16_t* cv = cross.v.data() + l * cross.n * d;
    const Product query{view(layer.cross_attn.query_w), layer.cross_attn.query_b.f32(), b.q.data()};
    if (takes_rows(m) && cross_pieces(pool.size(), n_head, cross.n) == 1) {
      // Enough heads to go round: each task makes its head's queries and attends with them, in
      // one hand-off to the threads rather than two.
      prepare_rows(pool, scratch, std::span(&query, 1), b.h.data(), m);
      pool.parallel_for(static_cast<int>(n_head), [&](int head, int worker) {
        product_rows(scratch, query, b.h.data(), m, head * dh, (head + 1) * dh, worker);
        for (int64_t r = 0; r < m; ++r) {
          attend_f16_piece(b.q.data() + r * d + head * dh, ck + head * cross.n * dh, cv + head * cross.n * dh, 0,
                           cross.n, dh, b.scores.data() + worker * score_stride,
                           b.parts.data() + (r * n_head + head) * (dh + 2));
        }
      });
    } else {
      linear_each(pool, scratch, std::span(&query, 1), b.h.data(), m);
      pool.parallel_for(static_cast<int>(m * n_head * pieces), [&](int task, int worker) {
        const int64_t piece = task % pieces;
        const int64_t r = task / pieces / n_head;
        const int64_t head = task / pieces % n_head;
        attend_f16_piece(b.q.data() + r * d + head * dh, ck + head * cross.n * dh, cv + head * cross.n * dh,
                         cross.n * piece / pieces, cross.n * (piece + 1) / pieces, dh,
                         b.scores.data() + worker * score_stride, b.parts.data() + task * (dh + 2));
      });
    }
    for (int64_t rh = 0; rh < m * n_head; ++rh) {
      combine_pieces(b.parts.data() + rh * pieces * (dh + 2), pieces, dh, b.attended.data() + rh * dh);
    }
    linear(pool, scratch, view(layer.cross_attn.out_w), layer.cross_attn.out_b.f32(), b.attended.data(), m,
           b.h.data());
    axpy(1.0f, b.h.data(), b.x.data(), m * d);

    // MLP.
    norm_rows(b.x.data(), m, d, layer.mlp_ln_w, layer.mlp_ln_b, b.h.data());
    const Product up{view(layer.mlp0_w), layer.mlp0_b.f32(), b.hidden.data(), true};
    linear_each(pool, scratch, std::span(&up, 1), b.h.data(), m);
    linear(pool, scratch, view(layer.mlp2_w), layer.mlp2_b.f32(), b.hidden.data(), m, b.h.data());
    axpy(1.0f, b.h.data(), b.x.data(), m * d);
  }

  int64_t n_out = 0;
  b.out_rows.resize(size);
  for (int64_t r = 0; r < m; ++r) {
    if (!rows[static_cast<size_t>(r)].logits) continue;
    norm_rows(b.x.data() + r * d, 1, d, w.decoder_ln_w, w.decoder_ln_b, b.out_rows.data() + n_out * d);
    ++n_out;
  }
  logits.resize(static_cast<size_t>(n_out * hp.n_vocab));
  if (n_out > 0) linear(pool, scratch, embedding, nullptr, b.out_rows.data(), n_out, logits.data());
}

}  // namespace whisper_engine::detail
