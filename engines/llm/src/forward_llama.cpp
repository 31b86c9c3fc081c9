// The llama-family pass: pre-norm attention with grouped key/value heads and adjacent-pair RoPE,
// then a SwiGLU MLP.

#include <algorithm>
#include <cmath>

#include "forward.h"
#include "ops.h"

namespace llm_engine {

// Appends the tokens after s.position and leaves one row of d floats per token in s.x, which each
// layer reads, normalises into s.h and adds its results back to. The model needs at least one
// layer, and asking for logits needs at least one token. The key and value caches are not grown
// here, so they must already hold pos0 + T rows.
void forward_llama(const ModelData& m, SessionState& s, std::span<const TokenId> tokens, bool logits) {
  const int64_t T = static_cast<int64_t>(tokens.size()), d = m.info.width, pos0 = s.position;
  const float eps = m.rms_eps;
  const Layer& first = m.layers.front();
  const int hd = first.head_dim, n_head = m.n_head;
  grow(s.x, T * d);
  grow(s.h, T * d);
  grow(s.q, T * n_head * hd);
  grow(s.attn, T * n_head * hd);
  grow(s.o, T * d);
  grow(s.rope_cos, T * hd / 2);
  grow(s.rope_sin, T * hd / 2);
  for (int64_t t = 0; t < T; ++t) ops::embedding_row(m.token_embd, tokens[t], s.x.data() + t * d);
  const float* factors = m.rope_freqs.empty() ? nullptr : m.rope_freqs.data();
  for (int64_t t = 0; t < T; ++t) {
    // Angles depend on the absolute position, so they continue from pos0. They are computed once
    // from the first layer's settings and reused by each layer.
    ops::rope_angles(first.rope_dims, pos0 + t, first.rope_base, factors, s.rope_cos.data() + t * hd / 2,
                     s.rope_sin.data() + t * hd / 2);
  }
  // For 64-wide heads this is 1 / 8 = 0.125.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));

  for (size_t l = 0; l < m.layers.size(); ++l) {
    const Layer& L = m.layers[l];
    const int64_t kv = static_cast<int64_t>(L.n_head_kv) * hd;
    grow(s.k, T * kv);
    grow(s.v, T * kv);
    grow(s.gate, T * L.n_ff);
    grow(s.up, T * L.n_ff);
    per_token(s, T, [&](int64_t t) { ops::rms_norm(s.x.data() + t * d, floats(L.attn_norm), eps, d, s.h.data() + t * d); });
    matmuls(s, {{&L.wq, s.q.data()}, {&L.wk, s.k.data()}, {&L.wv, s.v.data()}}, s.h.data(), T);
    std::vector<float>& keys = s.keys[l];
    std::vector<float>& values = s.values[l];
    per_token(s, T, [&](int64_t t) {
      const float* c = s.rope_cos.data() + t * hd / 2;
      const float* sn = s.rope_sin.data() + t * hd / 2;
      for (int h = 0; h < n_head; ++h) ops::rope_apply(s.q.data() + (t * n_head + h) * hd, L.rope_dims, c, sn, ops::RopeStyle::kAdjacent);
      for (int h = 0; h < L.n_head_kv; ++h) ops::rope_apply(s.k.data() + t * kv + h * hd, L.rope_dims, c, sn, ops::RopeStyle::kAdjacent);
      // Keys are cached after rotation, at their absolute row, so later passes can attend to them
      // without rotating them again.
      std::copy_n(s.k.data() + t * kv, kv, keys.data() + (pos0 + t) * kv);
      std::copy_n(s.v.data() + t * kv, kv, values.data() + (pos0 + t) * kv);
    });
    attend(s, s.q.data(), T, n_head, L.n_head_kv, hd, keys, values, pos0, 0, scale, s.attn.data());
    matmul(s, L.wo, s.attn.data(), T, s.o.data());
    per_token(s, T, [&](int64_t t) {
      // The attention output must be added before the norm, because the MLP reads the normalised
      // sum.
      for (int64_t i = t * d; i < (t + 1) * d; ++i) s.x[i] += s.o[i];
      ops::rms_norm(s.x.data() + t * d, floats(L.ffn_norm), eps, d, s.h.data() + t * d);
    });
    matmuls(s, {{&L.gate, s.gate.data()}, {&L.up, s.up.data()}}, s.h.data(), T);
    per_token(s, T, [&](int64_t t) {
      ops::gated(ops::Gate::kSilu, s.gate.data() + t * L.n_ff, s.up.data() + t * L.n_ff, L.n_ff);
    });
    matmul(s, L.down, s.gate.data(), T, s.o.data());
    per_token(s, T, [&](int64_t t) {
      for (int64_t i = t * d; i < (t + 1) * d; ++i) s.x[i] += s.o[i];
    });
  }
  // Advances even when no logits are wanted, so a prompt can be fed in several passes.
  s.position += T;
  if (!logits) return;
  s.logits.resize(static_cast<size_t>(m.info.vocabulary));
  // Only the last token's row is normalised, into row 0 of s.h.
  ops::rms_norm(s.x.data() + (T - 1) * d, floats(m.output_norm), eps, d, s.h.data());
  matmul(s, m.output, s.h.data(), 1, s.logits.data());
}

}  // namespace llm_engine
