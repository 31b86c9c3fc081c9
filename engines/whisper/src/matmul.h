#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "thread_pool.h"
#include "weights.h"

namespace whisper_engine::detail {

// Scratch memory reused across products, so steady-state decoding allocates nothing.
struct MatmulScratch {
  std::vector<float> weights;  // a dequantized weight matrix
  std::vector<float> weights2;  // a second one, where two are needed at once
  std::vector<float> rows;     // one decoded row per thread
  std::vector<int16_t> xq;     // x as quantize_activations gives it
  std::vector<float> xs;
  std::vector<int64_t> bounds;  // stretches of a product's output rows
  int64_t widest = 0;  // floats a thread's row of `rows` holds
};

// A stored matrix of n rows of k values each.
struct MatrixView {
  TensorType type = TensorType::kF32;
  const uint8_t* data = nullptr;
  int64_t k = 0;
  int64_t n = 0;
};

inline MatrixView view(const Tensor& t) { return {t.type, t.bytes(), t.cols(), t.rows()}; }

// y[m x n] = x[m x k] * W^T (+ bias). Many rows go through OpenBLAS, W decoded a panel of rows
// at a time; a few rows take W as stored (q8_0 and q5_0 against x as 16-bit blocks) or decode it
// row by row.
void linear(ThreadPool& pool, MatmulScratch& scratch, const MatrixView& w, const float* bias,
            const float* x, int64_t m, float* y);

// One product of linear_each: y = x * W^T (+ bias), then GELU where `gelu` is set, by the thread
// that made each output while it is still in its cache.
struct Product {
  MatrixView w;
  const float* bias = nullptr;
  float* y = nullptr;
  bool gelu = false;
};

// linear() of several matrices over the same x, shared out across the threads together.
void linear_each(ThreadPool& pool, MatmulScratch& scratch, std::span<const Product> products, const float* x,
                 int64_t m);

// Whether linear() of m rows of x takes W row by row, so a caller may run stretches of its
// output rows itself with product_rows, after one prepare_rows for the products sharing x.
bool takes_rows(int64_t m);
void prepare_rows(ThreadPool& pool, MatmulScratch& scratch, std::span<const Product> products, const float* x,
                  int64_t m);
// Output rows [r0, r1) of a product, on the thread `worker` of the pool.
void product_rows(MatmulScratch& scratch, const Product& p, const float* x, int64_t m, int64_t r0, int64_t r1,
                  int worker);

// GELU over n values, shared out across the threads.
void gelu_rows(ThreadPool& pool, float* x, int64_t n);

// Row `index` of a stored matrix as floats.
void matrix_row(const MatrixView& w, int64_t index, float* out);

// W as floats: an f32 matrix as stored, any other decoded into `buffer`.
const float* as_f32(ThreadPool& pool, const MatrixView& w, std::vector<float>& buffer);

// y[m x n] = x[m x k] * W^T (+ bias) for W already as floats (n rows of k), on OpenBLAS.
void gemm(ThreadPool& pool, const float* w, int64_t k, int64_t n, const float* bias, const float* x,
          int64_t m, float* y);

// Plain f32 product for attention: C[m x n] = alpha * A[m x k] * B^T (B is n x k), or
// A * B (B is k x n) when `transpose_b` is false; lda/ldb/ldc are row strides.
void sgemm(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc, float beta = 0.0f);

// OpenBLAS runs single-threaded; the engine splits the work across its own threads.
void init_blas();

}  // namespace whisper_engine::detail
