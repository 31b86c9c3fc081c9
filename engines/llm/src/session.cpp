#include "llm_engine/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "forward.h"
#include "llm_engine/tensor_type.h"
#include "simd.h"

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
    // Only the last batch's logits are returned.
    const bool last = start + batch.size() == tokens.size();
    if (m.info.architecture == Architecture::kGemma4) {
      forward_gemma4(m, s, batch, last);
    } else {
      forward_llama(m, s, batch, last);
    }
  }
  return std::span<const float>(s.logits);
}

int64_t Session::position() const { return state_->position; }
int64_t Session::context() const { return state_->context; }

namespace {

// One query head over the cache rows lo…hi (keys and values `stride` floats apart): softmax of
// the scaled dot products, then the weighted sum of the values into `out`.
void attend_head_scalar(const float* q, const float* keys, const float* values, int64_t stride, int64_t lo,
                        int64_t hi, int head_dim, float scale, float* scores, float* out) {
  float max_score = -INFINITY;
  for (int64_t j = lo; j <= hi; ++j) {
    const float* kj = keys + j * stride;
    float dot = 0;
    for (int i = 0; i < head_dim; ++i) dot += q[i] * kj[i];
    scores[j] = dot * scale;
    max_score = std::max(max_score, scores[j]);
  }
  double total = 0;
  for (int64_t j = lo; j <= hi; ++j) {
    scores[j] = std::exp(scores[j] - max_score);
    total += scores[j];
  }
  std::fill(out, out + head_dim, 0.0f);
  for (int64_t j = lo; j <= hi; ++j) {
    const float p = static_cast<float>(scores[j] / total);
    const float* vj = values + j * stride;
    for (int i = 0; i < head_dim; ++i) out[i] += p * vj[i];
  }
}

// out[0 … 8G) += Σ_k p_k · values[k][0 … 8G), p_k = scores[k] · inverse.
template <int G>
LLM_AVX2 void value_slice(const float* values, int64_t stride, int64_t lo, int64_t hi, const float* scores,
                          __m256 inverse, float* out) {
  __m256 acc[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(out + 8 * g);
  for (int64_t k = lo; k <= hi; ++k) {
    const __m256 p = _mm256_mul_ps(_mm256_set1_ps(scores[k]), inverse);
    const float* vk = values + k * stride;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm256_fmadd_ps(p, _mm256_loadu_ps(vk + 8 * g), acc[g]);
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// out[0 … head_dim) += Σ_k scores[k] · scale · values[k], in slices of 64 dimensions so the sums
// stay in registers.
LLM_AVX2 void value_sums(const float* values, int64_t stride, int64_t lo, int64_t hi, const float* scores,
                         float scale, float* out, int head_dim) {
  const __m256 inverse = _mm256_set1_ps(scale);
  for (int base = 0; base < head_dim; base += 64) {
    const float* v = values + base;
    float* o = out + base;
    switch (std::min(64, head_dim - base) / 8) {
      case 1: value_slice<1>(v, stride, lo, hi, scores, inverse, o); break;
      case 2: value_slice<2>(v, stride, lo, hi, scores, inverse, o); break;
      case 3: value_slice<3>(v, stride, lo, hi, scores, inverse, o); break;
      case 4: value_slice<4>(v, stride, lo, hi, scores, inverse, o); break;
      case 5: value_slice<5>(v, stride, lo, hi, scores, inverse, o); break;
      case 6: value_slice<6>(v, stride, lo, hi, scores, inverse, o); break;
      case 7: value_slice<7>(v, stride, lo, hi, scores, inverse, o); break;
      default: value_slice<8>(v, stride, lo, hi, scores, inverse, o); break;
    }
  }
}

// scores[i] = exp(scores[i] − max); returns their sum.
LLM_AVX2 float exp_shifted_avx2(float* scores, int64_t n, float max) {
  const __m256 max_v = _mm256_set1_ps(max);
  __m256 total_v = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = simd::exp(_mm256_sub_ps(_mm256_loadu_ps(scores + i), max_v));
    _mm256_storeu_ps(scores + i, e);
    total_v = _mm256_add_ps(total_v, e);
  }
  float total = simd::hsum(total_v);
  for (; i < n; ++i) {
    scores[i] = _mm256_cvtss_f32(simd::exp(_mm256_set1_ps(scores[i] - max)));
    total += scores[i];
  }
  return total;
}

// The largest of x[0 … n).
LLM_AVX2 float largest_avx2(const float* x, int64_t n) {
  __m256 top = _mm256_set1_ps(-INFINITY);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(x + i));
  float largest = simd::hmax(top);
  for (; i < n; ++i) largest = std::max(largest, x[i]);
  return largest;
}

// n a multiple of 8.
LLM_AVX2 float dot_avx2(const float* a, const float* b, int n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i < n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  return simd::hsum(_mm256_add_ps(acc0, acc1));
}

// The dot products of q with the eight rows `stride` floats apart from `rows` (n a multiple of 8):
// the rows' partial sums are reduced together, one vector of eight results.
LLM_AVX2 __m256 dots8(const float* q, const float* rows, int64_t stride, int n) {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_ps();
  for (int i = 0; i < n; i += 8) {
    const __m256 qi = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_ps(qi, _mm256_loadu_ps(rows + k * stride + i), acc[k]);
  }
  const __m256 s01 = _mm256_hadd_ps(acc[0], acc[1]), s23 = _mm256_hadd_ps(acc[2], acc[3]);
  const __m256 s45 = _mm256_hadd_ps(acc[4], acc[5]), s67 = _mm256_hadd_ps(acc[6], acc[7]);
  const __m256 s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
  return _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20), _mm256_permute2f128_ps(s0123, s4567, 0x31));
}

// The same for head sizes that are multiples of 8, eight lanes at a time.
LLM_AVX2 void attend_head_avx2(const float* q, const float* keys, const float* values, int64_t stride, int64_t lo,
                               int64_t hi, int head_dim, float scale, float* scores, float* out) {
  const __m256 scale_v = _mm256_set1_ps(scale);
  int64_t first = lo;
  for (; first + 8 <= hi + 1; first += 8) {
    _mm256_storeu_ps(scores + first, _mm256_mul_ps(dots8(q, keys + first * stride, stride, head_dim), scale_v));
  }
  for (int64_t j = first; j <= hi; ++j) scores[j] = dot_avx2(q, keys + j * stride, head_dim) * scale;
  const int64_t n = hi - lo + 1;
  const float total = exp_shifted_avx2(scores + lo, n, largest_avx2(scores + lo, n));
  std::fill(out, out + head_dim, 0.0f);
  value_sums(values, stride, lo, hi, scores, 1.0f / total, out, head_dim);
}

// Positions one job of a one-token attention takes at least, so the merge stays small beside it.
constexpr int64_t kStretch = 64;

// The query heads 0…heads−1 over the n cache rows from `keys` and `values`, head h against the
// key/value head h / group: per head its largest score, the total of exp(score − largest) and
// Σ exp(score − largest) · value. `scores` holds heads · n floats.
void attend_stretch_scalar(const float* q, int heads, int group, const float* keys, const float* values,
                           int64_t stride, int64_t n, int head_dim, float scale, float* scores, float* max,
                           float* total, float* out) {
  for (int h = 0; h < heads; ++h) max[h] = -INFINITY;
  for (int64_t j = 0; j < n; ++j) {
    for (int h = 0; h < heads; ++h) {
      const float* qh = q + static_cast<int64_t>(h) * head_dim;
      const float* kj = keys + j * stride + static_cast<int64_t>(h / group) * head_dim;
      float dot = 0;
      for (int i = 0; i < head_dim; ++i) dot += qh[i] * kj[i];
      scores[h * n + j] = dot * scale;
      max[h] = std::max(max[h], dot * scale);
    }
  }
  for (int h = 0; h < heads; ++h) {
    float* sh = scores + h * n;
    double sum = 0;
    for (int64_t j = 0; j < n; ++j) sum += sh[j] = std::exp(sh[j] - max[h]);
    total[h] = static_cast<float>(sum);
  }
  std::fill(out, out + static_cast<int64_t>(heads) * head_dim, 0.0f);
  for (int64_t j = 0; j < n; ++j) {
    for (int h = 0; h < heads; ++h) {
      const float* vj = values + j * stride + static_cast<int64_t>(h / group) * head_dim;
      float* oh = out + static_cast<int64_t>(h) * head_dim;
      const float p = scores[h * n + j];
      for (int i = 0; i < head_dim; ++i) oh[i] += p * vj[i];
    }
  }
}

// Cache bytes one block of rows spans, gaps between a job's pieces of the rows included: every
// head takes the block in turn while it stays in the first-level cache.
constexpr int64_t kBlockBytes = 16384;

// The same for head sizes that are multiples of 8, the rows in blocks so that each comes from
// memory once for all the heads.
LLM_AVX2 void attend_stretch_avx2(const float* q, int heads, int group, const float* keys, const float* values,
                                  int64_t stride, int64_t n, int head_dim, float scale, float* scores, float* max,
                                  float* total, float* out) {
  const __m256 scale_v = _mm256_set1_ps(scale);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int h = 0; h < heads; ++h) {
      const float* kj = keys + j * stride + static_cast<int64_t>(h / group) * head_dim;
      _mm256_storeu_ps(scores + h * n + j,
                       _mm256_mul_ps(dots8(q + static_cast<int64_t>(h) * head_dim, kj, stride, head_dim), scale_v));
    }
  }
  for (; j < n; ++j) {
    for (int h = 0; h < heads; ++h) {
      const float* kj = keys + j * stride + static_cast<int64_t>(h / group) * head_dim;
      scores[h * n + j] = dot_avx2(q + static_cast<int64_t>(h) * head_dim, kj, head_dim) * scale;
    }
  }
  for (int h = 0; h < heads; ++h) {
    max[h] = largest_avx2(scores + h * n, n);
    total[h] = exp_shifted_avx2(scores + h * n, n, max[h]);
  }
  std::fill(out, out + static_cast<int64_t>(heads) * head_dim, 0.0f);
  const int64_t block = std::max<int64_t>(8, kBlockBytes / (stride * static_cast<int64_t>(sizeof(float))));
  for (int64_t b = 0; b < n; b += block) {
    const int64_t last = std::min(n, b + block) - 1;
    for (int h = 0; h < heads; ++h) {
      value_sums(values + static_cast<int64_t>(h / group) * head_dim, stride, b, last, scores + h * n, 1.0f,
                 out + static_cast<int64_t>(h) * head_dim, head_dim);
    }
  }
}

// One query token. A job is a stretch of positions for the query heads of a run of key/value
// heads: the cache is read once per group rather than once per head, and a long cache splits
// into stretches of whole rows, which the hardware prefetches as it streams; a short one splits
// over the key/value heads instead. The stretches' softmaxes are then merged.
void attend_one(SessionState& s, const float* q, int n_head, int n_head_kv, int head_dim, const float* keys,
                const float* values, int64_t lo, int64_t hi, float scale, bool vector, float* out) {
  const int group = n_head / n_head_kv;
  const int64_t kv_stride = static_cast<int64_t>(n_head_kv) * head_dim;
  const int64_t length = hi - lo;
  const int64_t wanted = 2 * s.pool.size();
  const int64_t stretches = std::clamp<int64_t>(std::min(wanted, length / kStretch), 1, length);
  const int64_t per = (length + stretches - 1) / stretches;
  const int64_t split = std::clamp<int64_t>((wanted + stretches - 1) / stretches, 1, n_head_kv);
  const int64_t run = (n_head_kv + split - 1) / split;  // key/value heads per job
  const int64_t parts = (n_head_kv + run - 1) / run;
  const int64_t heads = run * group;  // query heads per job, but for the last part
  // Per job: scores, then each head's largest score and total, then its sums.
  const int64_t job_floats = heads * (per + 2 + head_dim);
  const int64_t jobs = parts * stretches;
  grow(s.partials, jobs * job_floats);
  s.pool.parallel_for(jobs, 1, [&](int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job) {
      const int64_t part = job / stretches, stretch = job % stretches;
      const int64_t first = lo + stretch * per, last = std::min(hi, first + per);
      if (first >= last) continue;
      const int64_t kv_first = part * run;
      const int job_heads = static_cast<int>((std::min<int64_t>(n_head_kv, kv_first + run) - kv_first) * group);
      float* p = s.partials.data() + job * job_floats;
      const int64_t offset = first * kv_stride + kv_first * head_dim;
      (vector ? attend_stretch_avx2 : attend_stretch_scalar)(
          q + kv_first * group * head_dim, job_heads, group, keys + offset, values + offset, kv_stride,
          last - first, head_dim, scale, p, p + heads * per, p + heads * (per + 1), p + heads * (per + 2));
    }
  });
  for (int64_t qh = 0; qh < n_head; ++qh) {
    const int64_t part = qh / heads, h = qh % heads;
    const auto partial = [&](int64_t stretch) { return s.partials.data() + (part * stretches + stretch) * job_floats; };
    float largest = -INFINITY;
    for (int64_t stretch = 0; stretch * per < length; ++stretch) largest = std::max(largest, partial(stretch)[heads * per + h]);
    float* o = out + qh * head_dim;
    std::fill(o, o + head_dim, 0.0f);
    double total = 0;
    for (int64_t stretch = 0; stretch * per < length; ++stretch) {
      const float* p = partial(stretch);
      const float weight = std::exp(p[heads * per + h] - largest);
      total += static_cast<double>(weight) * p[heads * (per + 1) + h];
      const float* sums = p + heads * (per + 2) + h * head_dim;
      for (int i = 0; i < head_dim; ++i) o[i] += weight * sums[i];
    }
    const float inverse = static_cast<float>(1.0 / total);
    for (int i = 0; i < head_dim; ++i) o[i] *= inverse;
  }
}

}  // namespace

void attend(SessionState& s, const float* q, int64_t tokens, int n_head, int n_head_kv, int head_dim,
            const std::vector<float>& keys, const std::vector<float>& values, int64_t first_position,
            int64_t window, float scale, float* out) {
  const int group = n_head / n_head_kv;
  const int64_t kv_stride = static_cast<int64_t>(n_head_kv) * head_dim;
  const int64_t q_stride = static_cast<int64_t>(n_head) * head_dim;
  const int64_t last_position = first_position + tokens - 1;
  const bool vector = simd_kernels_active() && head_dim % 8 == 0;
  if (tokens == 1) {
    const int64_t lo = window > 0 ? std::max<int64_t>(0, first_position - window + 1) : 0;
    return attend_one(s, q, n_head, n_head_kv, head_dim, keys.data(), values.data(), lo, first_position + 1, scale,
                      vector, out);
  }
  if (vector) {
    return attend_prompt(s, q, tokens, n_head, n_head_kv, head_dim, keys.data(), values.data(), first_position, window,
                         scale, out);
  }
  s.pool.parallel_for(tokens * n_head, 1, [&](int64_t begin, int64_t end) {
    std::vector<float> scores(static_cast<size_t>(last_position + 1));
    for (int64_t job = begin; job < end; ++job) {
      const int64_t t = job / n_head;
      const int h = static_cast<int>(job % n_head);
      const int64_t pos = first_position + t;
      const int64_t lo = window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0;
      const float* qh = q + t * q_stride + static_cast<int64_t>(h) * head_dim;
      const int64_t kv_offset = static_cast<int64_t>(h / group) * head_dim;
      float* o = out + t * q_stride + static_cast<int64_t>(h) * head_dim;
      if (vector) {
        attend_head_avx2(qh, keys.data() + kv_offset, values.data() + kv_offset, kv_stride, lo, pos, head_dim, scale,
                         scores.data(), o);
      } else {
        attend_head_scalar(qh, keys.data() + kv_offset, values.data() + kv_offset, kv_stride, lo, pos, head_dim,
                           scale, scores.data(), o);
      }
    }
  });
}

}  // namespace llm_engine
