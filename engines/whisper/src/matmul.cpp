#include "matmul.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kernels.h"
#include "ops.h"
#include "whisper_engine/context.h"
#include "tensor_types.h"


namespace whisper_engine::detail {

namespace {

// Below this many rows of x, decoding W row by row beats copying it for OpenBLAS.
constexpr int64_t kBlasRows = 8;

int64_t stored_row_bytes(const MatrixView& w) {
  return row_bytes(*block_layout(static_cast<int32_t>(w.type)), w.k);
}


// Decoded rows one thread takes at a time into OpenBLAS; about a second-level cache of floats.
constexpr int64_t kPanelBytes = 512 * 1024;

// Values of k one pass of the float product takes: a panel of 32 columns (16 KB) and the twelve
// rows of x beside it stay in the first-level cache.
constexpr int64_t kDepth = 128;

// gemm() on the engine's own float product. Each task is a stretch of up to 128 columns of y over
// a block of rows, its slice of W decoded kDepth values at a time, so W is never copied whole and
// x is read as stored.
void product_stored(ThreadPool& pool, MatmulScratch& scratch, const Kernels& kernel, const MatrixView& w,
                    const float* bias, const float* x, int64_t m, float* y) {
  const int64_t chunk = w.n % 128 == 0 ? 128 : w.n % 64 == 0 ? 64 : 32;
  const int64_t chunks = w.n / chunk;
  const int64_t threads = pool.size();
  // Narrow matrices also give every thread a few tasks; rows in whole tiles of twelve.
  const int64_t row_blocks = std::clamp<int64_t>((3 * threads + chunks - 1) / chunks, 1, std::max<int64_t>(1, m / 96));
  const int64_t block_rows = ((m + row_blocks - 1) / row_blocks + 11) / 12 * 12;
  const BlockLayout layout = *block_layout(static_cast<int32_t>(w.type));
  const int64_t stride = row_bytes(layout, w.k);
  scratch.weights.resize(static_cast<size_t>(threads * chunk * kDepth));
  pool.parallel_for(static_cast<int>(chunks * row_blocks), [&](int task, int worker) {
    const int64_t c0 = task % chunks * chunk;
    const int64_t r0 = task / chunks * block_rows;
    const int64_t rows = std::min(block_rows, m - r0);
    if (rows <= 0) return;
    float* slice = scratch.weights.data() + worker * chunk * kDepth;
    for (int64_t j0 = 0; j0 < w.k; j0 += kDepth) {
      const int64_t kc = std::min(kDepth, w.k - j0);
      if (w.type == TensorType::kQ8_0 && kernel.q8_0_product) {
        kernel.q8_0_product(w.data + c0 * stride + row_bytes(layout, j0), stride, chunk, kc, x + r0 * w.k + j0, w.k,
                            rows, y + r0 * w.n + c0, w.n, bias ? bias + c0 : nullptr, j0 > 0);
        continue;
      }
      for (int64_t c = 0; c < chunk; ++c) {
        dequantize_row(w.type, w.data + (c0 + c) * stride + row_bytes(layout, j0), slice + c * kc, kc);
      }
      kernel.f32_product(slice, chunk, kc, x + r0 * w.k + j0, w.k, rows, y + r0 * w.n + c0, w.n,
                         bias ? bias + c0 : nullptr, j0 > 0);
    }
  });
}

// gemm() of a stored W of any type, decoding a panel of rows per thread at a time, so no copy of
// the whole matrix is made.
void gemm_stored(ThreadPool& pool, MatmulScratch& scratch, const MatrixView& w, const float* bias,
                 const float* x, int64_t m, float* y) {
  const Kernels& kernel = kernels();
  if (kernel.f32_product && w.n % 32 == 0) {
    product_stored(pool, scratch, kernel, w, bias, x, m, y);
    return;
  }
  if (w.type == TensorType::kF32) {
    gemm(pool, reinterpret_cast<const float*>(w.data), w.k, w.n, bias, x, m, y);
    return;
  }
  const int64_t threads = pool.size();
  const int64_t bytes = w.n * w.k * static_cast<int64_t>(sizeof(float));
  // A whole number of panels per thread keeps the shares even.
  const int64_t panels =
      std::min(w.n, threads * std::max<int64_t>(1, (bytes + threads * kPanelBytes - 1) / (threads * kPanelBytes)));
  const int64_t rows = (w.n + panels - 1) / panels;
  scratch.weights.resize(static_cast<size_t>(threads * rows * w.k));
  const int64_t stride = stored_row_bytes(w);
  pool.parallel_ranges(panels, [&](int64_t p0, int64_t p1, int worker) {
    float* panel = scratch.weights.data() + worker * rows * w.k;
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t c0 = p * rows;
      const int64_t c1 = std::min(w.n, c0 + rows);
      if (c1 <= c0) continue;
      for (int64_t r = c0; r < c1; ++r) dequantize_row(w.type, w.data + r * stride, panel + (r - c0) * w.k, w.k);
      sgemm(true, m, c1 - c0, w.k, 1.0f, x, w.k, panel, w.k, y + c0, w.n);
      if (bias) {
        for (int64_t i = 0; i < m; ++i) {
          for (int64_t c = c0; c < c1; ++c) y[i * w.n + c] += bias[c];
        }
      }
    }
  });
}

}  // namespace

void init_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void gelu_rows(ThreadPool& pool, float* x, int64_t n) {
  pool.parallel_ranges(n, [&](int64_t i0, int64_t i1) { gelu(x + i0, i1 - i0); });
}

void matrix_row(const MatrixView& w, int64_t index, float* out) {
  dequantize_row(w.type, w.data + stored_row_bytes(w) * index, out, w.k);
}

void sgemm(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc, float beta) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
              static_cast<blasint>(ldc));
}

const float* as_f32(ThreadPool& pool, const MatrixView& w, std::vector<float>& buffer) {
  if (w.type == TensorType::kF32) return reinterpret_cast<const float*>(w.data);
  buffer.resize(static_cast<size_t>(w.n * w.k));
  float* dst = buffer.data();
  const int64_t stride = stored_row_bytes(w);
  pool.parallel_ranges(w.n, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) dequantize_row(w.type, w.data + r * stride, dst + r * w.k, w.k);
  });
  return dst;
}

void gemm(ThreadPool& pool, const float* w, int64_t k, int64_t n, const float* bias, const float* x,
          int64_t m, float* y) {
  auto add_bias = [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
    if (!bias) return;
    for (int64_t r = r0; r < r1; ++r) {
      for (int64_t c = c0; c < c1; ++c) y[r * n + c] += bias[c];
    }
  };
  // Split the larger dimension, so each thread's OpenBLAS call stays large.
  if (m >= n) {
    pool.parallel_ranges(m, [&](int64_t r0, int64_t r1) {
      if (r1 <= r0) return;
      sgemm(true, r1 - r0, n, k, 1.0f, x + r0 * k, k, w, k, y + r0 * n, n);
      add_bias(r0, r1, 0, n);
    });
  } else {
    pool.parallel_ranges(n, [&](int64_t c0, int64_t c1) {
      if (c1 <= c0) return;
      sgemm(true, m, c1 - c0, k, 1.0f, x, k, w + c0 * k, k, y + c0, n);
      add_bias(0, m, c0, c1);
    });
  }
}

bool takes_rows(int64_t m) { return m < kBlasRows; }

void prepare_rows(ThreadPool& pool, MatmulScratch& scratch, std::span<const Product> products, const float* x,
                  int64_t m) {
  int64_t widest = 0;
  bool quantized = false;
  for (const Product& p : products) {
    if (has_quant_rows(p.w.type)) {
      quantized = true;
    } else if (p.w.type != TensorType::kF16) {
      widest = std::max(widest, p.w.k);
    }
  }
  scratch.widest = widest;
  scratch.rows.resize(static_cast<size_t>(pool.size() * widest));
  if (quantized) {
    // The products share x, so its rows are quantized once for all of them.
    const int64_t k = products.front().w.k;
    scratch.xq.resize(static_cast<size_t>(m * k));
    scratch.xs.resize(static_cast<size_t>(m * k / 32));
    quantize_activations(x, m, k, scratch.xq.data(), scratch.xs.data());
  }
}

namespace {

void product_rows_of(MatmulScratch& scratch, const Product& p, const float* x, int64_t m, int64_t r0, int64_t r1,
                     int worker) {
  const Kernels& kernel = kernels();
  const int64_t k = p.w.k;
  const int64_t n = p.w.n;
  if (p.w.type == TensorType::kF16) {
    kernel.f16_rows(reinterpret_cast<const uint16_t*>(p.w.data), k, n, r0, r1, x, m, p.bias, p.y);
    return;
  }
  if (has_quant_rows(p.w.type)) {
    kernel.quant_rows(p.w.type, p.w.data, k, n, r0, r1, scratch.xq.data(), scratch.xs.data(), m, p.bias, p.y);
    return;
  }
  float* buf = scratch.rows.data() + static_cast<int64_t>(worker) * scratch.widest;
  for (int64_t r = r0; r < r1; ++r) {
    matrix_row(p.w, r, buf);
    for (int64_t i = 0; i < m; ++i) p.y[i * n + r] = dot(buf, x + i * k, k) + (p.bias ? p.bias[r] : 0.0f);
  }
}

}  // namespace

void product_rows(MatmulScratch& scratch, const Product& p, const float* x, int64_t m, int64_t r0, int64_t r1,
                  int worker) {
  product_rows_of(scratch, p, x, m, r0, r1, worker);
  if (!p.gelu) return;
  for (int64_t i = 0; i < m; ++i) gelu(p.y + i * p.w.n + r0, r1 - r0);
}

void linear_each(ThreadPool& pool, MatmulScratch& scratch, std::span<const Product> products, const float* x,
                 int64_t m) {
  if (!takes_rows(m)) {
    for (const Product& p : products) {
      gemm_stored(pool, scratch, p.w, p.bias, x, m, p.y);
      if (p.gelu) gelu_rows(pool, p.y, m * p.w.n);
    }
    return;
  }
  // Blocks of 16 output rows (one group of the widest kernel) keep the shares even, also for a
  // matrix of a few hundred rows. The products' blocks are shared out together, in one hand-off
  // to the threads, in stretches that shrink as the product goes: long ones first, so each
  // thread streams far through W, short ones last, so the threads finish together.
  constexpr int64_t block = 16;
  int64_t total = 0;
  for (const Product& p : products) total += (p.w.n + block - 1) / block;
  prepare_rows(pool, scratch, products, x, m);
  const int64_t threads = pool.size();
  const int64_t shortest = std::max<int64_t>(1, total / (8 * threads));
  std::vector<int64_t>& bounds = scratch.bounds;
  bounds.assign(1, 0);
  for (int64_t at = 0; at < total;) {
    at = std::min(total, at + std::max(shortest, (total - at) / (2 * threads)));
    bounds.push_back(at);
  }
  pool.parallel_for(static_cast<int>(bounds.size() - 1), [&](int part, int worker) {
    const int64_t b0 = bounds[static_cast<size_t>(part)];
    const int64_t b1 = bounds[static_cast<size_t>(part) + 1];
    int64_t first = 0;
    for (const Product& p : products) {
      const int64_t blocks = (p.w.n + block - 1) / block;
      const int64_t lo = std::max(b0, first) - first;
      const int64_t hi = std::min(b1, first + blocks) - first;
      first += blocks;
      if (lo >= hi) continue;
      product_rows(scratch, p, x, m, lo * block, std::min(p.w.n, hi * block), worker);
    }
  });
}

void linear(ThreadPool& pool, MatmulScratch& scratch, const MatrixView& w, const float* bias,
            const float* x, int64_t m, float* y) {
  const Product product{w, bias, y};
  linear_each(pool, scratch, std::span(&product, 1), x, m);
}

}  // namespace whisper_engine::detail

namespace whisper_engine {

const char* kernel_set() { return detail::kernels().name; }

}  // namespace whisper_engine
