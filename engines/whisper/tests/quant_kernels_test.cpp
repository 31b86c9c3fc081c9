// The products over quantized matrices, held to the portable row decode and an exact dot product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "matmul.h"
#include "tensor_types.h"
#include "thread_pool.h"
#include "whisper_engine/context.h"

namespace whisper_engine::detail {
namespace {

constexpr float kUntouched = -12345.0f;

double tolerance(int64_t k) { return 1e-5 * static_cast<double>(k) + 1e-5; }

// n rows of k values in `type`: every block random bytes (so every nibble and fifth-bit
// pattern, and -128 in q8_0) under a scale of at most 1 / 64 in magnitude; f16 random values.
std::vector<uint8_t> random_matrix(TensorType type, int64_t n, int64_t k, std::mt19937& rng) {
  const BlockLayout layout = *block_layout(static_cast<int32_t>(type));
  std::vector<uint8_t> bytes(static_cast<size_t>(n * row_bytes(layout, k)));
  if (type == TensorType::kF16) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < bytes.size(); i += 2) {
      const uint16_t h = f32_to_f16(value(rng));
      std::memcpy(&bytes[i], &h, 2);
    }
    return bytes;
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(rng));
  std::uniform_real_distribution<float> scale(-1.0f / 64, 1.0f / 64);
  for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(layout.bytes)) {
    const uint16_t d = f32_to_f16(scale(rng));
    std::memcpy(&bytes[at], &d, 2);
  }
  return bytes;
}

std::vector<float> random_floats(int64_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& f : v) f = dist(rng);
  return v;
}

// Row r of the stored matrix, decoded by the portable decode, dotted with x in double.
double row_dot(const MatrixView& w, int64_t r, const float* x) {
  std::vector<float> row(static_cast<size_t>(w.k));
  matrix_row(w, r, row.data());
  double sum = 0.0;
  for (int64_t j = 0; j < w.k; ++j) sum += static_cast<double>(row[static_cast<size_t>(j)]) * x[j];
  return sum;
}

// Row counts around the four-row pass and its tail, ranges starting and ending inside a pass,
// one block and many, against one row of x and several (each tiling of rows of x, a beam of five
// among them, and more rows than one pass takes); a block of x all zeros has a scale of zero.
TEST(QuantKernels, RowProductsMatchTheDecodedRowsInEverySet) {
  struct Shape {
    int64_t k, n, r0, r1, m;
    bool bias;
  };
  const Shape shapes[] = {{32, 1, 0, 1, 1, false},    {32, 7, 0, 7, 2, true},      {64, 16, 3, 13, 1, false},
                          {384, 9, 1, 9, 5, true},    {1280, 12, 4, 12, 1, false}, {96, 37, 2, 35, 3, true},
                          {5120, 5, 0, 5, 1, true},   {160, 4, 0, 4, 4, false},    {64, 11, 1, 10, 6, true},
                          {128, 6, 0, 6, 7, false},   {96, 9, 2, 9, 8, true},      {64, 10, 0, 10, 13, false},
                          {5120, 3, 0, 3, 5, false},   {96, 23, 1, 22, 9, true},    {1280, 70, 3, 70, 1, true}};
  for (KernelSet set : supported_kernel_sets()) {
    const Kernels& kernel = kernels_of(set);
    for (TensorType type : {TensorType::kQ8_0, TensorType::kQ5_0}) {
      ASSERT_TRUE(has_quant_rows(type));
      for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(kernel.name) + " " + type_name(type) + " k=" + std::to_string(s.k) + " n=" +
                     std::to_string(s.n) + " rows " + std::to_string(s.r0) + "-" + std::to_string(s.r1) +
                     " m=" + std::to_string(s.m));
        std::mt19937 rng(static_cast<uint32_t>(s.k * 31 + s.n));
        const std::vector<uint8_t> w = random_matrix(type, s.n, s.k, rng);
        std::vector<float> x = random_floats(s.m * s.k, rng);
        std::fill_n(x.begin() + (s.m - 1) * s.k, 32, 0.0f);
        const std::vector<float> bias = random_floats(s.n, rng);
        std::vector<int16_t> xq(static_cast<size_t>(s.m * s.k));
        std::vector<float> xs(static_cast<size_t>(s.m * s.k / 32));
        quantize_activations(x.data(), s.m, s.k, xq.data(), xs.data());
        std::vector<float> y(static_cast<size_t>(s.m * s.n), kUntouched);
        kernel.quant_rows(type, w.data(), s.k, s.n, s.r0, s.r1, xq.data(), xs.data(), s.m,
                          s.bias ? bias.data() : nullptr, y.data());
        const MatrixView view{type, w.data(), s.k, s.n};
        for (int64_t i = 0; i < s.m; ++i) {
          for (int64_t r = 0; r < s.n; ++r) {
            const float got = y[static_cast<size_t>(i * s.n + r)];
            if (r < s.r0 || r >= s.r1) {
              ASSERT_EQ(got, kUntouched) << "row " << r << " is outside the range";
              continue;
            }
            const double want =
                row_dot(view, r, x.data() + i * s.k) + (s.bias ? bias[static_cast<size_t>(r)] : 0.0);
            ASSERT_NEAR(got, want, tolerance(s.k)) << "row " << r << " of x " << i;
          }
        }
      }
    }
  }
}

// The whole product at every thread count: a few rows of x (the quantized kernels, or rows
// decoded one at a time for the other types) and many (decoded panels into OpenBLAS, with a row count no panel size
// divides), against the decoded rows.
TEST(QuantKernels, ProductsMatchTheDecodedRowsAtEveryThreadCount) {
  const int64_t k = 96;
  const int64_t n = 101;
  const KernelSet widest = kernels().set;
  for (KernelSet set : supported_kernel_sets()) {
    ASSERT_TRUE(choose_kernels(set));
    for (TensorType type : {TensorType::kQ8_0, TensorType::kQ5_0, TensorType::kQ4_0, TensorType::kF16}) {
      std::mt19937 rng(static_cast<uint32_t>(type) + 7);
      const std::vector<uint8_t> w = random_matrix(type, n, k, rng);
      const MatrixView view{type, w.data(), k, n};
      const std::vector<float> bias = random_floats(n, rng);
      for (int threads : {1, 3, 4}) {
        ThreadPool pool(threads);
        MatmulScratch scratch;
        for (int64_t m : {1, 3, 5, 7, 9, 40}) {
          SCOPED_TRACE(std::string(kernels_of(set).name) + " " + type_name(type) + " threads=" +
                       std::to_string(threads) + " m=" + std::to_string(m));
          const std::vector<float> x = random_floats(m * k, rng);
          std::vector<float> y(static_cast<size_t>(m * n), kUntouched);
          linear(pool, scratch, view, bias.data(), x.data(), m, y.data());
          for (int64_t i = 0; i < m; ++i) {
            for (int64_t r = 0; r < n; ++r) {
              const double want = row_dot(view, r, x.data() + i * k) + bias[static_cast<size_t>(r)];
              ASSERT_NEAR(y[static_cast<size_t>(i * n + r)], want, tolerance(k)) << "row " << r << " of x " << i;
            }
          }
        }
      }
    }
  }
  ASSERT_TRUE(choose_kernels(widest));
}

// Many rows of x against matrices as wide as the wider sets' own products take (whole panels of 32
// columns, in stretches of 32, 64 and 128), with depths around their passes of 128 values and row
// counts around their tiles of twelve, at one thread and several.
TEST(QuantKernels, ManyRowProductsMatchTheDecodedRowsInEverySet) {
  struct Shape {
    int64_t k, n, m;
  };
  const Shape shapes[] = {{64, 32, 8}, {320, 96, 13}, {128, 256, 40}, {96, 64, 27}, {1280, 128, 12}, {5120, 32, 9}};
  const KernelSet widest = kernels().set;
  for (KernelSet set : supported_kernel_sets()) {
    ASSERT_TRUE(choose_kernels(set));
    for (TensorType type : {TensorType::kQ8_0, TensorType::kQ5_0, TensorType::kF16}) {
      for (const Shape& s : shapes) {
        std::mt19937 rng(static_cast<uint32_t>(s.k * 7 + s.n + static_cast<int>(type)));
        const std::vector<uint8_t> w = random_matrix(type, s.n, s.k, rng);
        const MatrixView view{type, w.data(), s.k, s.n};
        const std::vector<float> bias = random_floats(s.n, rng);
        const std::vector<float> x = random_floats(s.m * s.k, rng);
        for (int threads : {1, 4}) {
          SCOPED_TRACE(std::string(kernels_of(set).name) + " " + type_name(type) + " k=" + std::to_string(s.k) +
                       " n=" + std::to_string(s.n) + " m=" + std::to_string(s.m) + " threads=" +
                       std::to_string(threads));
          ThreadPool pool(threads);
          MatmulScratch scratch;
          std::vector<float> y(static_cast<size_t>(s.m * s.n), kUntouched);
          linear(pool, scratch, view, threads == 1 ? nullptr : bias.data(), x.data(), s.m, y.data());
          for (int64_t i = 0; i < s.m; ++i) {
            for (int64_t r = 0; r < s.n; ++r) {
              const double want =
                  row_dot(view, r, x.data() + i * s.k) + (threads == 1 ? 0.0 : bias[static_cast<size_t>(r)]);
              ASSERT_NEAR(y[static_cast<size_t>(i * s.n + r)], want, tolerance(s.k)) << "row " << r << " of x " << i;
            }
          }
        }
      }
    }
  }
  ASSERT_TRUE(choose_kernels(widest));
}

}  // namespace
}  // namespace whisper_engine::detail
