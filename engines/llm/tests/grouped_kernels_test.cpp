// The 256-bit kernels for 4- and 8-bit rows interleaved in groups, called directly whatever kernel
// set the environment picks, against the portable row dot of the rows as stored.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "half.h"
#include "llm_engine/tensor_type.h"
#include "packed_matmul.h"
#include "q8_activations.h"
#include "quant_blocks.h"

namespace llm_engine {
namespace {

bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

// Tokens of 8-bit blocks with the values `q` gives and scale `d`.
template <class Q>
std::vector<Q8Block> activations(int64_t tokens, int64_t cols, float d, Q q) {
  std::vector<Q8Block> x(static_cast<size_t>(tokens * cols / 32));
  for (Q8Block& b : x) {
    b.d = d;
    int sum = 0, sum_low = 0;
    for (int k = 0; k < 32; ++k) {
      b.q[k] = static_cast<int8_t>(q());
      sum += b.q[k];
      if (k < 16) sum_low += b.q[k];
    }
    b.sum = static_cast<int16_t>(sum);
    b.sum_low = static_cast<int16_t>(sum_low);
  }
  return x;
}

// Rows of `type` (Q4_0 or Q8_0) blocks with stored quants from `quant` (nibbles 0–15, or signed
// bytes) and the half-precision scale `scale()`.
template <class N, class S>
std::vector<uint8_t> rows_of(TensorType type, int64_t rows, int64_t cols, N quant, S scale) {
  const int block_bytes = type == TensorType::kQ8_0 ? blocks::kQ8_0Bytes : blocks::kQ4_0Bytes;
  std::vector<uint8_t> m(static_cast<size_t>(rows * cols / 32 * block_bytes));
  for (size_t at = 0; at < m.size(); at += block_bytes) {
    const uint16_t h = scale();
    std::memcpy(&m[at], &h, 2);
    for (int k = 2; k < block_bytes; ++k) {
      m[at + k] = type == TensorType::kQ8_0 ? static_cast<uint8_t>(quant()) : static_cast<uint8_t>(quant() | quant() << 4);
    }
  }
  return m;
}

// Value i of row r of a matrix as stored, its offset taken out.
int stored_value(TensorType type, const std::vector<uint8_t>& m, int64_t cols, int64_t r, int64_t i) {
  const int64_t nb = cols / 32;
  if (type == TensorType::kQ8_0) return static_cast<int8_t>(m[(r * nb + i / 32) * blocks::kQ8_0Bytes + 2 + i % 32]);
  const uint8_t byte = m[(r * nb + i / 32) * blocks::kQ4_0Bytes + 2 + i % 16];
  return (i % 32 < 16 ? byte & 15 : byte >> 4) - 8;
}

constexpr TensorType kTypes[] = {TensorType::kQ4_0, TensorType::kQ8_0};

struct Shape {
  int64_t rows, cols, tokens;
};

// Tails on every side: one group and group counts that leave pairs and lone groups after runs of
// four (one token takes four, then two groups at a time), token counts that leave one to three
// over after tiles of two to four, a single block per row and rows longer than the distance the
// one-token kernel reads ahead.
constexpr Shape kShapes[] = {{16, 32, 1}, {48, 96, 1}, {80, 1024, 1}, {208, 256, 1}, {32, 4352, 2},
                             {32, 128, 3}, {80, 64, 4}, {48, 1024, 5}, {48, 160, 6}, {16, 544, 7},
                             {112, 256, 9}};

// y for rows [0, rows) computed in two ranges split at a group edge, as the threads split them.
std::vector<float> grouped(Weight w, std::vector<uint8_t>& bytes, const std::vector<Q8Block>& x, int64_t tokens) {
  interleave_rows(w, bytes.data());
  std::vector<float> y(static_cast<size_t>(tokens * w.rows), NAN);
  const int64_t split = w.rows / kGroupRows / 2 * kGroupRows;
  grouped_rows_avx2(w, x.data(), tokens, 0, split, y.data());
  grouped_rows_avx2(w, x.data(), tokens, split, w.rows, y.data());
  return y;
}

// With unit scales the products are exact integers, so the sums must be exact too, up to the
// largest magnitudes (which the kernels' 16-bit partial sums must hold without saturating; −128 is
// the 8-bit weight whose magnitude does not fit a signed byte).
TEST(GroupedRowsAvx2, UnitScalesGiveTheExactIntegerSums) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(17);
  const uint16_t one = half::f32_to_f16(1.0f);
  enum class Fill { kRandom, kLargest, kLargestAgainst };
  for (TensorType type : kTypes) {
    for (const Shape& s : kShapes) {
      for (Fill fill : {Fill::kRandom, Fill::kLargest, Fill::kLargestAgainst}) {
        SCOPED_TRACE(std::string(traits(type).name) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                     " tokens " + std::to_string(s.tokens) + " fill " + std::to_string(static_cast<int>(fill)));
        auto quant = [&] {
          if (type == TensorType::kQ8_0) return fill == Fill::kRandom ? static_cast<int>(rng() % 256) - 128 : -128;
          return fill == Fill::kRandom ? static_cast<int>(rng() % 16) : 15;
        };
        auto value = [&] {
          if (fill == Fill::kRandom) return static_cast<int>(rng() % 255) - 127;
          return fill == Fill::kLargest ? 127 : -127;
        };
        std::vector<uint8_t> bytes = rows_of(type, s.rows, s.cols, quant, [&] { return one; });
        const std::vector<uint8_t> stored = bytes;
        const std::vector<Q8Block> x = activations(s.tokens, s.cols, 1.0f, value);
        const Weight w{type, s.cols, s.rows, row_bytes(type, s.cols), bytes.data()};
        const std::vector<float> y = grouped(w, bytes, x, s.tokens);
        const int64_t nb = s.cols / 32;
        for (int64_t t = 0; t < s.tokens; ++t) {
          for (int64_t r = 0; r < s.rows; ++r) {
            int64_t want = 0;
            for (int64_t i = 0; i < s.cols; ++i) want += stored_value(type, stored, s.cols, r, i) * x[t * nb + i / 32].q[i % 32];
            ASSERT_EQ(y[t * s.rows + r], static_cast<float>(want)) << "row " << r << " token " << t;
          }
        }
      }
    }
  }
}

// With real scales each output is the portable kernel's dot of the row as stored, to float
// rounding.
TEST(GroupedRowsAvx2, MatchesThePortableRowDots) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  for (TensorType type : kTypes) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(std::string(traits(type).name) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols) +
                   " tokens " + std::to_string(s.tokens));
      const int range = type == TensorType::kQ8_0 ? 256 : 16;
      std::vector<uint8_t> bytes = rows_of(type, s.rows, s.cols, [&] { return static_cast<int>(rng() % range); },
                                           [&] { return half::f32_to_f16(scale(rng)); });
      const std::vector<uint8_t> stored = bytes;
      const std::vector<Q8Block> x = activations(s.tokens, s.cols, 0.013f, [&] { return static_cast<int>(rng() % 255) - 127; });
      const Weight w{type, s.cols, s.rows, row_bytes(type, s.cols), bytes.data()};
      const std::vector<float> y = grouped(w, bytes, x, s.tokens);
      const int64_t nb = s.cols / 32;
      std::vector<float> want(y.size()), magnitude(y.size()), decoded(static_cast<size_t>(s.cols));
      force_scalar_kernels(true);
      for (int64_t t = 0; t < s.tokens; ++t) {
        for (int64_t r = 0; r < s.rows; ++r) {
          const uint8_t* row = stored.data() + r * w.row_bytes;
          want[t * s.rows + r] = dot_row_q8(type, row, x.data() + t * nb, s.cols);
          dequantize_row(type, row, decoded.data(), s.cols);
          for (int64_t i = 0; i < s.cols; ++i) {
            const Q8Block& b = x[t * nb + i / 32];
            magnitude[t * s.rows + r] += std::fabs(decoded[i] * b.d * b.q[i % 32]);
          }
        }
      }
      force_scalar_kernels(false);
      for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_NEAR(y[i], want[i], 1e-5 * magnitude[i] + 1e-6) << "row " << i % s.rows << " token " << i / s.rows;
      }
    }
  }
}

}  // namespace
}  // namespace llm_engine
