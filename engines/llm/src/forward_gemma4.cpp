// The gemma4 pass: scaled embeddings plus per-layer token inputs, sliding and full attention
// layers with normalised queries/keys/values and half-split RoPE, layers that reuse an earlier
// layer's cache, post-branch norms, and soft-capped logits.

#include <algorithm>
#include <cmath>

#include "forward.h"
#include "ops.h"

namespace llm_engine {

// Runs the batch through the layers one after another, keeping the residual stream in s.x and
// reusing the other buffers from layer to layer. Cache rows go to pos0 + t, so earlier positions
// stay as they were. The caller ensures that the ids are valid and the context has room; asking
// for logits also needs at least one token.
void forward_gemma4(const ModelData& m, SessionState& s, std::span<const TokenId> tokens, bool logits) {
  const int64_t T = static_cast<int64_t>(tokens.size()), d = m.info.width, pos0 = s.position;
  const int64_t n_layer = static_cast<int64_t>(m.layers.size()), p = m.per_layer_width, pl = p * n_layer;
  const float eps = m.rms_eps;
  const int n_head = m.n_head;
  // Layers may differ in head size, feed-forward width and key/value heads, so the shared buffers
  // are sized for the largest of each.
  int max_hd = 0, max_ff = 0, max_kv = 0;
  for (const Layer& L : m.layers) {
    max_hd = std::max(max_hd, L.head_dim);
    max_ff = std::max(max_ff, L.n_ff);
    max_kv = std::max(max_kv, L.n_head_kv * L.head_dim);
  }
  grow(s.x, T * d);
  // This buffer holds first the per-layer projections, pl wide, and later the normed layer inputs,
  // d wide.
  grow(s.h, T * std::max<int64_t>(d, pl));
  grow(s.q, T * n_head * max_hd);
  grow(s.attn, T * n_head * max_hd);
  grow(s.k, T * max_kv);
  grow(s.v, T * max_kv);
  grow(s.o, T * d);
  grow(s.gate, T * max_ff);
  grow(s.up, T * max_ff);
  grow(s.per_layer, T * pl);
  grow(s.scratch, T * p);
  // Two tables of T rows with max_hd / 2 pairs. For T = 4 and max_hd = 256 each table has 512
  // entries, and the full-attention one starts at 512.
  grow(s.rope_cos, 2 * T * max_hd / 2);
  grow(s.rope_sin, 2 * T * max_hd / 2);

  // 1. Scaled token embeddings.
  const float embed_scale = std::sqrt(static_cast<float>(d));
  per_token(s, T, [&](int64_t t) {
    float* x = s.x.data() + t * d;
    ops::embedding_row(m.token_embd, tokens[t], x);
    for (int64_t i = 0; i < d; ++i) x[i] *= embed_scale;
  });
  // 2. Per-layer inputs P[t][l] = (a + rms(b)) / √2, with a the token's own row and b a projection
  //    of the embedding.
  matmul(s, m.per_layer_model_proj, s.x.data(), T, s.h.data());
  // The two sources are scaled differently: the token's own row by √p, the projection by 1/√d
  // before its norm. With p = 256 the row is multiplied by 16.
  const float row_scale = std::sqrt(static_cast<float>(p));
  const float proj_scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float half = 1.0f / std::sqrt(2.0f);
  per_token(s, T, [&](int64_t t) {
    float* a = s.per_layer.data() + t * pl;
    float* b = s.h.data() + t * pl;
    ops::embedding_row(m.per_layer_token_embd, tokens[t], a);
    for (int64_t l = 0; l < n_layer; ++l) {
      float* bl = b + l * p;
      for (int64_t i = 0; i < p; ++i) bl[i] *= proj_scale;
      ops::rms_norm(bl, floats(m.per_layer_proj_norm), eps, p, bl);
      // The result replaces the token's row in s.per_layer, where layer l later picks up its slice
      // of p values.
      for (int64_t i = 0; i < p; ++i) a[l * p + i] = (a[l * p + i] * row_scale + bl[i]) * half;
    }
  });
  // RoPE tables for both layer kinds: [kind][t][pair].
  const Layer* kinds[2] = {nullptr, nullptr};
  // The first layer of each kind supplies the RoPE settings for all of that kind, so layers of one
  // kind must agree on them.
  for (const Layer& L : m.layers) kinds[L.sliding ? 0 : 1] = kinds[L.sliding ? 0 : 1] ? kinds[L.sliding ? 0 : 1] : &L;
  const int64_t table = T * max_hd / 2;
  for (int kind = 0; kind < 2; ++kind) {
    const Layer* L = kinds[kind];
    if (!L) continue;
    const float* factors = L->rope_freq_factors && !m.rope_freqs.empty() ? m.rope_freqs.data() : nullptr;
    for (int64_t t = 0; t < T; ++t) {
      // Angles use the absolute position, so a later batch continues the rotation where the cache
      // ends. The row stride stays max_hd / 2 even for layers with smaller heads.
      ops::rope_angles(L->rope_dims, pos0 + t, L->rope_base, factors, s.rope_cos.data() + kind * table + t * max_hd / 2,
                       s.rope_sin.data() + kind * table + t * max_hd / 2);
    }
  }

  for (int64_t l = 0; l < n_layer; ++l) {
    const Layer& L = m.layers[l];
    const int hd = L.head_dim;
    const int64_t q_width = static_cast<int64_t>(n_head) * hd, kv = static_cast<int64_t>(L.n_head_kv) * hd;
    const int kind = L.sliding ? 0 : 1;
    // 3.1 Queries (with the layer's own keys and values) from the normed input; queries normalised
    //     per head, rotated.
    per_token(s, T, [&](int64_t t) { ops::rms_norm(s.x.data() + t * d, floats(L.attn_norm), eps, d, s.h.data() + t * d); });
    // A layer without its own keys and values computes only queries and attends over the cache of
    // L.kv_source. The other cases pass all products of the same input in one call.
    if (!L.own_kv) {
      matmul(s, L.wq, s.h.data(), T, s.q.data());
    } else if (L.wv) {
      matmuls(s, {{&L.wq, s.q.data()}, {&L.wk, s.k.data()}, {&L.wv, s.v.data()}}, s.h.data(), T);
    } else {
      matmuls(s, {{&L.wq, s.q.data()}, {&L.wk, s.k.data()}}, s.h.data(), T);
    }
    per_token(s, T, [&](int64_t t) {
      const float* c = s.rope_cos.data() + kind * table + t * max_hd / 2;
      const float* sn = s.rope_sin.data() + kind * table + t * max_hd / 2;
      for (int h = 0; h < n_head; ++h) {
        float* qh = s.q.data() + t * q_width + h * hd;
        ops::rms_norm(qh, floats(L.q_norm), eps, hd, qh);
        ops::rope_apply(qh, L.rope_dims, c, sn, ops::RopeStyle::kHalves);
      }
    });
    // 3.2 Own keys and values into the cache.
    if (L.own_kv) {
      // Without a value matrix, the values start as the raw key projection. The copy must come
      // before the loop below, which normalises and rotates the keys in place.
      if (!L.wv) std::copy_n(s.k.data(), T * kv, s.v.data());
      per_token(s, T, [&](int64_t t) {
        const float* c = s.rope_cos.data() + kind * table + t * max_hd / 2;
        const float* sn = s.rope_sin.data() + kind * table + t * max_hd / 2;
        for (int h = 0; h < L.n_head_kv; ++h) {
          float* kh = s.k.data() + t * kv + h * hd;
          float* vh = s.v.data() + t * kv + h * hd;
          ops::rms_norm(kh, floats(L.k_norm), eps, hd, kh);
          ops::rope_apply(kh, L.rope_dims, c, sn, ops::RopeStyle::kHalves);
          // Values are normalised without learned weights and, unlike queries and keys, are not
          // rotated.
          ops::rms_norm(vh, nullptr, eps, hd, vh);
        }
        // The batch's rows must be in the cache before attend runs, because its tokens also attend
        // to each other. A layer that borrows a cache relies on its source having run earlier in
        // this pass.
        std::copy_n(s.k.data() + t * kv, kv, s.keys[l].data() + (pos0 + t) * kv);
        std::copy_n(s.v.data() + t * kv, kv, s.values[l].data() + (pos0 + t) * kv);
      });
    }
    // 3.3 Attention with scale 1, then the post-attention norm on the residual branch.
    attend(s, s.q.data(), T, n_head, L.n_head_kv, hd, s.keys[L.kv_source], s.values[L.kv_source], pos0,
           L.sliding ? m.sliding_window : 0, 1.0f, s.attn.data());
    matmul(s, L.wo, s.attn.data(), T, s.o.data());
    // 3.4 GELU-gated MLP.
    per_token(s, T, [&](int64_t t) {
      float* o = s.o.data() + t * d;
      // The norm applies to the branch before it is added; the sum is then normed into s.h as the
      // MLP's input, leaving s.x itself unnormalised.
      ops::rms_norm(o, floats(L.post_attention_norm), eps, d, o);
      for (int64_t i = 0; i < d; ++i) s.x[t * d + i] += o[i];
      ops::rms_norm(s.x.data() + t * d, floats(L.ffn_norm), eps, d, s.h.data() + t * d);
    });
    matmuls(s, {{&L.gate, s.gate.data()}, {&L.up, s.up.data()}}, s.h.data(), T);
    per_token(s, T, [&](int64_t t) {
      // The gated product ends up in s.gate, which the down projection reads next.
      ops::gated(ops::Gate::kGeluTanh, s.gate.data() + t * L.n_ff, s.up.data() + t * L.n_ff, L.n_ff);
    });
    matmul(s, L.down, s.gate.data(), T, s.o.data());
    per_token(s, T, [&](int64_t t) {
      float* o = s.o.data() + t * d;
      ops::rms_norm(o, floats(L.post_ffw_norm), eps, d, o);
      for (int64_t i = 0; i < d; ++i) s.x[t * d + i] += o[i];
    });
    // 3.5 The per-layer input, gated by the residual stream.
    matmul(s, L.inp_gate, s.x.data(), T, s.scratch.data());
    per_token(s, T, [&](int64_t t) {
      // Layer l's slice for token t starts at t * pl + l * p; with p = 256, layer 3 begins 768
      // values into the token's row.
      ops::gated(ops::Gate::kGeluTanh, s.scratch.data() + t * p, s.per_layer.data() + t * pl + l * p, p);
    });
    matmul(s, L.proj, s.scratch.data(), T, s.o.data());
    per_token(s, T, [&](int64_t t) {
      float* o = s.o.data() + t * d;
      ops::rms_norm(o, floats(L.post_norm), eps, d, o);
      // The layer's output scale multiplies the whole sum, the residual stream included, not just
      // the new branch.
      for (int64_t i = 0; i < d; ++i) s.x[t * d + i] = (s.x[t * d + i] + o[i]) * L.output_scale;
    });
  }
  // Advanced only after the last layer, once the new cache rows are complete.
  s.position += T;
  // Without logits the pass still fills the cache and skips only the output product.
  if (!logits) return;
  // Sized exactly rather than grown, since the length is used below as the number of logits.
  s.logits.resize(static_cast<size_t>(m.info.vocabulary));
  // Only the last token's state is projected to the vocabulary, so s.h needs just its first d
  // values here.
  ops::rms_norm(s.x.data() + (T - 1) * d, floats(m.output_norm), eps, d, s.h.data());
  matmul(s, m.output, s.h.data(), 1, s.logits.data());
  // A cap of zero or less leaves the logits as they are.
  if (m.logit_softcap > 0) {
    const int64_t n = static_cast<int64_t>(s.logits.size());
    s.pool.parallel_for(n, 16384, [&](int64_t begin, int64_t end) {
      ops::soft_cap(s.logits.data() + begin, end - begin, m.logit_softcap);
    });
  }
}

}  // namespace llm_engine
