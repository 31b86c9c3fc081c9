#include "llm_engine/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "forward.h"

namespace llm_engine {

Session::Session(const Model& model, std::unique_ptr<SessionState> state) : model_(model), state_(std::move(state)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::create(const Model& model, const SessionOptions& options) {
  const ModelData& m = model.data();
  int64_t context = options.context > 0 ? options.context : std::min<int64_t>(m.info.context_length, 8192);
  if (context > m.info.context_length) {
    return fail(ErrorKind::kInvalid, fmt::format("context of {} tokens is longer than the model's {}", context,
                                                 m.info.context_length));
  }
  const int threads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto state = std::make_unique<SessionState>(threads, context, options.activations);
  state->keys.resize(m.layers.size());
  state->values.resize(m.layers.size());
  for (size_t l = 0; l < m.layers.size(); ++l) {
    const Layer& L = m.layers[l];
    if (!L.own_kv) continue;
    const size_t n = static_cast<size_t>(context) * static_cast<size_t>(L.n_head_kv * L.head_dim);
    state->keys[l].assign(n, 0.0f);
    state->values[l].assign(n, 0.0f);
  }
  return std::unique_ptr<Session>(new Session(model, std::move(state)));
}

Result<std::span<const float>> Session::decode(std::span<const TokenId> tokens) {
  const ModelData& m = model_.data();
  SessionState& s = *state_;
  if (tokens.empty()) return fail(ErrorKind::kInvalid, "no tokens to decode");
  if (s.position + static_cast<int64_t>(tokens.size()) > s.context) {
    return fail(ErrorKind::kInvalid, fmt::format("{} tokens after position {} do not fit the context of {} tokens",
                                                 tokens.size(), s.position, s.context));
  }
  for (TokenId id : tokens) {
    if (id < 0 || id >= m.info.vocabulary) return fail(ErrorKind::kInvalid, fmt::format("token {} is not in the vocabulary", id));
  }
  for (size_t start = 0; start < tokens.size(); start += kMaxBatch) {
    const auto batch = tokens.subspan(start, std::min<size_t>(kMaxBatch, tokens.size() - start));
    if (m.info.architecture == Architecture::kGemma4) {
      forward_gemma4(m, s, batch);
    } else {
      forward_llama(m, s, batch);
    }
  }
  return std::span<const float>(s.logits);
}

int64_t Session::position() const { return state_->position; }
int64_t Session::context() const { return state_->context; }

void attend(SessionState& s, const float* q, int64_t tokens, int n_head, int n_head_kv, int head_dim,
            const std::vector<float>& keys, const std::vector<float>& values, int64_t first_position,
            int64_t window, float scale, float* out) {
  const int group = n_head / n_head_kv;
  const int64_t kv_stride = static_cast<int64_t>(n_head_kv) * head_dim;
  const int64_t q_stride = static_cast<int64_t>(n_head) * head_dim;
  const int64_t last_position = first_position + tokens - 1;
  s.pool.parallel_for(tokens * n_head, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> scores(static_cast<size_t>(last_position + 1));
    std::vector<float> acc(static_cast<size_t>(head_dim));
    for (int64_t job = begin; job < end; ++job) {
      const int64_t t = job / n_head;
      const int h = static_cast<int>(job % n_head);
      const int64_t pos = first_position + t;
      const int64_t lo = window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0;
      const float* qh = q + t * q_stride + static_cast<int64_t>(h) * head_dim;
      const int64_t kv_offset = static_cast<int64_t>(h / group) * head_dim;
      float max_score = -INFINITY;
      for (int64_t j = lo; j <= pos; ++j) {
        const float* kj = keys.data() + j * kv_stride + kv_offset;
        float dot = 0;
        for (int i = 0; i < head_dim; ++i) dot += qh[i] * kj[i];
        scores[j] = dot * scale;
        max_score = std::max(max_score, scores[j]);
      }
      double total = 0;
      for (int64_t j = lo; j <= pos; ++j) {
        scores[j] = std::exp(scores[j] - max_score);
        total += scores[j];
      }
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int64_t j = lo; j <= pos; ++j) {
        const float p = static_cast<float>(scores[j] / total);
        const float* vj = values.data() + j * kv_stride + kv_offset;
        for (int i = 0; i < head_dim; ++i) acc[i] += p * vj[i];
      }
      std::copy(acc.begin(), acc.end(), out + t * q_stride + static_cast<int64_t>(h) * head_dim);
    }
  });
}

}  // namespace llm_engine
