#include "ops.h"

#include "simd.h"

#include <cmath>
#include <vector>

namespace llm_engine::ops {

namespace {

// Enough rows per share that the split costs little next to the work.
int64_t row_grain(int64_t cols) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(cols, 1)); }

// How finely a product's rows split over the threads: one token's ranges cost little to take, so
// its last ones are short and the threads finish close together; each range of a batch reads all
// its tokens' activations again, so a batch keeps `batch` ranges a thread.
int ranges_per_thread(int64_t tokens, int batch) { return tokens > 1 ? batch : 16; }

// Whether the products of `w` take the tiled path: a packed kernel for its type, or its rows
// interleaved for the vector kernels (the portable ones read those rows one by one).
bool tiled_product(const Weight& w) {
  return packed_kernel_available(w.type) || (w.interleaved && simd_kernels_active());
}

void product_rows(const Weight& w, const PackedActivations& x, int64_t tokens, int64_t begin, int64_t end, float* y) {
  if (w.interleaved && !packed_kernel_available(w.type)) return grouped_rows_avx2(w, x.blocks.data(), tokens, begin, end, y);
  packed_matmul_rows(w, x, tokens, begin, end, y);
}

// One loop over the rows of all the matrices in turn, in ranges of `grain` rows that may cross
// from one matrix into the next: body(product, first row, end row) for each piece.
template <class F>
void rows_in_turn(ThreadPool& pool, std::span<const Product> products, int64_t grain, int per_thread, F&& body) {
  int64_t total = 0;
  for (const Product& p : products) total += p.w->rows;
  pool.parallel_for(total, grain, [&](int64_t begin, int64_t end) {
    int64_t offset = 0;
    for (const Product& p : products) {
      const int64_t lo = std::max(begin, offset), hi = std::min(end, offset + p.w->rows);
      if (lo < hi) body(p, lo - offset, hi - offset);
      offset += p.w->rows;
    }
  }, per_thread);
}

// The tiled path for products whose weights share a type and a layout with a tiled kernel.
void packed_products(ThreadPool& pool, std::span<const Product> products, const float* x, int64_t tokens,
                     MatmulScratch& scratch) {
  const Weight& first = *products.front().w;
  const int64_t cols = first.cols;
  PackedActivations& packed = scratch.packed;
  const int64_t per_token = cols / 32;
  // The activations as every kernel set quantizes them for this type, so the sets agree.
  const Q8Scales scales = q8_scales(first.type);
  // The plain blocks, which interleaved weights read and the other kernels' packing starts from.
  if (static_cast<int64_t>(packed.blocks.size()) < tokens * per_token) {
    packed.blocks.resize(static_cast<size_t>(tokens * per_token));
  }
  if (!first.interleaved) size_packed(packed, tokens, cols);
  pool.parallel_for(tokens, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      Q8Block* blocks = packed.blocks.data() + t * per_token;
      quantize_q8(x + t * cols, cols, blocks, scales);
      if (!first.interleaved) pack_token(blocks, cols, t, first.type, packed);
    }
  });
  // Ranges in whole tiles of four rows (for interleaved matrices, pairs of groups of 16 so no
  // range ends in the 256-bit kernels' slow one-group tile, and for one token the four groups it
  // streams at a time), over the rows of all the matrices in turn; batches, whose ranges take
  // long, in smaller ranges so the threads finish together.
  const int64_t tile_rows = first.interleaved ? (tokens == 1 ? 4 : 2) * kGroupRows : 4;
  rows_in_turn(pool, products, (row_grain(cols) + tile_rows - 1) / tile_rows * tile_rows, ranges_per_thread(tokens, 8),
               [&](const Product& p, int64_t begin, int64_t end) { product_rows(*p.w, packed, tokens, begin, end, p.y); });
}

// Products on 8-bit activations whose weights keep their stored rows: the input quantized once,
// then the rows of all the matrices in one loop.
void q8_products(ThreadPool& pool, std::span<const Product> products, const float* x, int64_t tokens,
                 MatmulScratch& scratch) {
  const int64_t cols = products.front().w->cols, per_token = cols / 32;
  std::vector<Q8Block>& q8 = scratch.q8;
  if (static_cast<int64_t>(q8.size()) < tokens * per_token) q8.resize(static_cast<size_t>(tokens * per_token));
  Q8Block* blocks = q8.data();
  const Q8Scales scales = q8_scales(products.front().w->type);
  pool.parallel_for(tokens, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) quantize_q8(x + t * cols, cols, blocks + t * per_token, scales);
  });
  const auto rows_of = [&](const Weight& w, int64_t begin, int64_t end, float* y) {
    if (!w.interleaved &&
        tiled_rows_k(w.type, w.row(begin), w.row_bytes, cols, end - begin, blocks, tokens, y + begin, w.rows)) {
      return;
    }
    // A batch shares each decoded weight block among a few tokens; one token streams the rows.
    if (tokens > 1 && !w.interleaved &&
        tiled_rows_q8(w.type, w.row(begin), w.row_bytes, cols, end - begin, blocks, tokens, y + begin, w.rows)) {
      return;
    }
    std::vector<uint8_t> gathered(static_cast<size_t>(w.interleaved ? w.row_bytes : 0));
    for (int64_t r = begin; r < end; ++r) {
      const uint8_t* row = read_row(w, r, gathered.data());
      for (int64_t t = 0; t < tokens; ++t) y[t * w.rows + r] = dot_row_q8(w.type, row, blocks + t * per_token, cols);
    }
  };
  // Whole tiles of four rows, so no range ends in the one-row tile.
  rows_in_turn(pool, products, (row_grain(cols) + 3) / 4 * 4, ranges_per_thread(tokens, 4),
               [&](const Product& p, int64_t begin, int64_t end) { rows_of(*p.w, begin, end, p.y); });
}

}  // namespace

void matmuls(ThreadPool& pool, std::span<const Product> products, const float* x, int64_t tokens, MatmulScratch* scratch) {
  bool together = scratch != nullptr && !products.empty() && tiled_product(*products.front().w);
  for (const Product& p : products) {
    together = together && p.w->type == products.front().w->type && p.w->cols == products.front().w->cols &&
               p.w->interleaved == products.front().w->interleaved;
  }
  if (together) return packed_products(pool, products, x, tokens, *scratch);
  // The 8-bit products of one input need only its width and its quantization in common.
  bool q8 = scratch != nullptr && !products.empty();
  for (const Product& p : products) {
    q8 = q8 && !tiled_product(*p.w) && has_q8_kernel(p.w->type) && p.w->cols == products.front().w->cols &&
         q8_scales(p.w->type) == q8_scales(products.front().w->type);
  }
  if (q8) return q8_products(pool, products, x, tokens, *scratch);
  for (const Product& p : products) matmul(pool, *p.w, x, tokens, p.y, scratch);
}

void matmul(ThreadPool& pool, const Weight& w, const float* x, int64_t tokens, float* y, MatmulScratch* scratch) {
  const int64_t cols = w.cols, rows = w.rows;
  const int64_t grain = row_grain(cols);
  if (scratch && tiled_product(w)) {
    const Product one[] = {{&w, y}};
    return packed_products(pool, one, x, tokens, *scratch);
  }
  if (scratch && has_q8_kernel(w.type)) {
    const Product one[] = {{&w, y}};
    return q8_products(pool, one, x, tokens, *scratch);
  }
  if (tokens == 1 || w.type == TensorType::kF32) {
    pool.parallel_for(rows, grain, [&](int64_t begin, int64_t end) {
      std::vector<uint8_t> gathered(static_cast<size_t>(w.interleaved ? w.row_bytes : 0));
      for (int64_t r = begin; r < end; ++r) {
        const uint8_t* row = read_row(w, r, gathered.data());
        for (int64_t t = 0; t < tokens; ++t) y[t * rows + r] = dot_row(w.type, row, x + t * cols, cols);
      }
    });
    return;
  }
  // A batch decodes each row once and reuses it for every token.
  pool.parallel_for(rows, grain, [&](int64_t begin, int64_t end) {
    std::vector<float> decoded(static_cast<size_t>(cols));
    std::vector<uint8_t> gathered(static_cast<size_t>(w.interleaved ? w.row_bytes : 0));
    for (int64_t r = begin; r < end; ++r) {
      dequantize_row(w.type, read_row(w, r, gathered.data()), decoded.data(), cols);
      for (int64_t t = 0; t < tokens; ++t) {
        y[t * rows + r] = dot_row(TensorType::kF32, decoded.data(), x + t * cols, cols);
      }
    }
  });
}

namespace {

LLM_AVX2 double sum_of_squares_avx2(const float* x, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
    a0 = _mm256_fmadd_ps(v0, v0, a0);
    a1 = _mm256_fmadd_ps(v1, v1, a1);
  }
  double sum = simd::hsum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

}  // namespace

void rms_norm(const float* x, const float* weight, float eps, int64_t n, float* out) {
  double sum = 0;
  if (simd_kernels_active()) {
    sum = sum_of_squares_avx2(x, n);
  } else {
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(n) + eps));
  if (weight) {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * scale;
  }
}

void rope_angles(int dims, int64_t position, double base, const float* freq_factors, float* cos, float* sin) {
  for (int i = 0; i < dims / 2; ++i) {
    double angle = static_cast<double>(position) * std::pow(base, -2.0 * i / dims);
    if (freq_factors) angle /= freq_factors[i];
    cos[i] = static_cast<float>(std::cos(angle));
    sin[i] = static_cast<float>(std::sin(angle));
  }
}

void rope_apply(float* head, int dims, const float* cos, const float* sin, RopeStyle style) {
  const int pairs = dims / 2;
  for (int i = 0; i < pairs; ++i) {
    float* a = style == RopeStyle::kAdjacent ? head + 2 * i : head + i;
    float* b = style == RopeStyle::kAdjacent ? head + 2 * i + 1 : head + i + pairs;
    const float x0 = *a, x1 = *b;
    *a = x0 * cos[i] - x1 * sin[i];
    *b = x0 * sin[i] + x1 * cos[i];
  }
}

float gelu_tanh(float z) {
  const double x = z;
  return static_cast<float>(0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))));
}

float silu(float z) { return static_cast<float>(z / (1.0 + std::exp(-static_cast<double>(z)))); }

namespace {

// Both are z · σ(k(z)): σ(2u) for the GELU (0.5 · (1 + tanh u) = σ(2u)), σ(z) for the SiLU.
LLM_AVX2 void gated_avx2(Gate f, float* gate, const float* up, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 z = _mm256_loadu_ps(gate + i);
    __m256 minus_k = _mm256_sub_ps(_mm256_setzero_ps(), z);
    if (f == Gate::kGeluTanh) {
      const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(z, z), z);
      const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.7978845608028654f), _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), cube, z));
      minus_k = _mm256_mul_ps(_mm256_set1_ps(-2.0f), u);
    }
    const __m256 value = _mm256_div_ps(z, _mm256_add_ps(one, simd::exp(minus_k)));
    _mm256_storeu_ps(gate + i, _mm256_mul_ps(value, _mm256_loadu_ps(up + i)));
  }
  for (; i < n; ++i) gate[i] = (f == Gate::kGeluTanh ? gelu_tanh(gate[i]) : silu(gate[i])) * up[i];
}

LLM_AVX2 void soft_cap_avx2(float* z, int64_t n, float cap) {
  const __m256 two_over_cap = _mm256_set1_ps(2.0f / cap), cap_v = _mm256_set1_ps(cap), one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // tanh y = 1 − 2 / (e^2y + 1)
    const __m256 e = simd::exp(_mm256_mul_ps(_mm256_loadu_ps(z + i), two_over_cap));
    const __m256 t = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
    _mm256_storeu_ps(z + i, _mm256_mul_ps(cap_v, t));
  }
  for (; i < n; ++i) z[i] = cap * std::tanh(z[i] / cap);
}

}  // namespace

void soft_cap(float* z, int64_t n, float cap) {
  if (simd_kernels_active()) return soft_cap_avx2(z, n, cap);
  for (int64_t i = 0; i < n; ++i) z[i] = cap * std::tanh(z[i] / cap);
}

void gated(Gate f, float* gate, const float* up, int64_t n) {
  if (simd_kernels_active()) return gated_avx2(f, gate, up, n);
  for (int64_t i = 0; i < n; ++i) gate[i] = (f == Gate::kGeluTanh ? gelu_tanh(gate[i]) : silu(gate[i])) * up[i];
}

void embedding_row(const Weight& table, int64_t token, float* out) {
  std::vector<uint8_t> gathered(static_cast<size_t>(table.interleaved ? table.row_bytes : 0));
  dequantize_row(table.type, read_row(table, token, gathered.data()), out, table.cols);
}

}  // namespace llm_engine::ops
