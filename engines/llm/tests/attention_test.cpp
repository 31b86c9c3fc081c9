// Attention against a cache, of one query token as generation runs it (the heads that share a
// key/value head read the cache together and long caches split into stretches whose softmaxes
// are merged) and of many as a prompt runs it: both must give the plain softmax of every head
// over its visible positions.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "forward.h"

namespace llm_engine {
namespace {

// The softmax-weighted values of one head over cache rows lo…pos, in double.
std::vector<double> reference_head(const float* q, const std::vector<float>& keys, const std::vector<float>& values,
                                   int64_t stride, int64_t offset, int64_t lo, int64_t pos, int head_dim, float scale) {
  std::vector<double> scores;
  double largest = -INFINITY;
  for (int64_t j = lo; j <= pos; ++j) {
    double dot = 0;
    for (int i = 0; i < head_dim; ++i) dot += static_cast<double>(q[i]) * keys[j * stride + offset + i];
    scores.push_back(dot * scale);
    largest = std::max(largest, scores.back());
  }
  double total = 0;
  for (double& s : scores) total += s = std::exp(s - largest);
  std::vector<double> out(static_cast<size_t>(head_dim), 0.0);
  for (int64_t j = lo; j <= pos; ++j) {
    for (int i = 0; i < head_dim; ++i) out[i] += scores[j - lo] / total * values[j * stride + offset + i];
  }
  return out;
}

TEST(Attention, OneTokenMatchesPlainSoftmaxOverEveryHead) {
  struct Case {
    int threads, n_head, n_head_kv, head_dim;
    int64_t position, window;
  };
  const Case cases[] = {
      {4, 8, 1, 256, 600, 512},  // one key/value head, long sliding window: many stretches
      {4, 8, 1, 512, 639, 0},    // wide heads over the whole cache
      {4, 32, 8, 64, 300, 0},    // more key/value heads than threads
      {1, 8, 2, 64, 400, 0},     // one thread
      {4, 4, 4, 24, 200, 0},     // a head size off the vector width
      {4, 8, 1, 64, 5, 0},       // shorter than one stretch
      {4, 8, 1, 64, 700, 100},   // a window shorter than the cache
      {4, 10, 5, 32, 250, 0},    // key/value heads in runs, the last one short; stretches off the block size
      {4, 8, 2, 20, 300, 0},     // a head size the vector kernels do not take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, {}/{} heads of {}, position {}, window {}", c.threads, c.n_head, c.n_head_kv,
                             c.head_dim, c.position, c.window));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const int64_t stride = static_cast<int64_t>(c.n_head_kv) * c.head_dim;
    std::vector<float> keys(static_cast<size_t>((c.position + 1) * stride)), values(keys.size());
    std::vector<float> q(static_cast<size_t>(c.n_head) * c.head_dim), out(q.size());
    for (float& v : keys) v = uniform(random);
    for (float& v : values) v = uniform(random);
    for (float& v : q) v = uniform(random);
    SessionState s(c.threads, c.position + 1, Activations::kFloat);
    const float scale = 0.5f;
    attend(s, q.data(), 1, c.n_head, c.n_head_kv, c.head_dim, keys, values, c.position, c.window, scale, out.data());
    const int64_t lo = c.window > 0 ? std::max<int64_t>(0, c.position - c.window + 1) : 0;
    const int group = c.n_head / c.n_head_kv;
    double worst = 0;
    for (int h = 0; h < c.n_head; ++h) {
      const auto expected = reference_head(q.data() + h * c.head_dim, keys, values, stride,
                                           static_cast<int64_t>(h / group) * c.head_dim, lo, c.position, c.head_dim, scale);
      for (int i = 0; i < c.head_dim; ++i) worst = std::max(worst, std::fabs(out[h * c.head_dim + i] - expected[i]));
    }
    EXPECT_LT(worst, 2e-5);
  }
}

// A prompt's queries, every token at its own position, against the same reference: blocks of
// queries meet blocks of the cache, and each token must still see exactly its own causal stretch.
TEST(Attention, PromptTokensMatchPlainSoftmaxAtTheirPositions) {
  struct Case {
    int threads, n_head, n_head_kv, head_dim;
    int64_t tokens, first_position, window;
  };
  const Case cases[] = {
      {4, 32, 8, 64, 128, 0, 0},     // a whole batch from an empty cache
      {4, 32, 8, 64, 37, 600, 0},    // deep in the cache, a batch off the block sizes
      {1, 8, 2, 64, 20, 33, 0},      // one thread, positions off the cache blocks
      {4, 8, 1, 256, 19, 500, 100},  // a sliding window shorter than the cache: rows start apart
      {4, 8, 8, 40, 17, 64, 0},      // one query head a key/value head; a head size 32 does not divide
      {4, 6, 2, 24, 3, 5, 0},        // three rows a job: an odd last row
      {4, 8, 2, 512, 5, 70, 0},      // wide heads
      {4, 8, 2, 20, 9, 40, 0},       // a head size the vector kernels do not take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, {}/{} heads of {}, {} tokens from {}, window {}", c.threads, c.n_head,
                             c.n_head_kv, c.head_dim, c.tokens, c.first_position, c.window));
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const int64_t stride = static_cast<int64_t>(c.n_head_kv) * c.head_dim;
    const int64_t q_stride = static_cast<int64_t>(c.n_head) * c.head_dim;
    const int64_t cached = c.first_position + c.tokens;
    std::vector<float> keys(static_cast<size_t>(cached * stride)), values(keys.size());
    std::vector<float> q(static_cast<size_t>(c.tokens * q_stride)), out(q.size());
    for (float& v : keys) v = uniform(random);
    for (float& v : values) v = uniform(random);
    for (float& v : q) v = 2.0f * uniform(random);
    SessionState s(c.threads, cached, Activations::kFloat);
    const float scale = 0.5f;
    attend(s, q.data(), c.tokens, c.n_head, c.n_head_kv, c.head_dim, keys, values, c.first_position, c.window, scale,
           out.data());
    const int group = c.n_head / c.n_head_kv;
    double worst = 0;
    for (int64_t t = 0; t < c.tokens; ++t) {
      const int64_t pos = c.first_position + t;
      const int64_t lo = c.window > 0 ? std::max<int64_t>(0, pos - c.window + 1) : 0;
      for (int h = 0; h < c.n_head; ++h) {
        const auto expected = reference_head(q.data() + t * q_stride + h * c.head_dim, keys, values, stride,
                                             static_cast<int64_t>(h / group) * c.head_dim, lo, pos, c.head_dim, scale);
        for (int i = 0; i < c.head_dim; ++i) {
          worst = std::max(worst, std::fabs(out[t * q_stride + h * c.head_dim + i] - expected[i]));
        }
      }
    }
    EXPECT_LT(worst, 2e-5);
  }
}

}  // namespace
}  // namespace llm_engine
