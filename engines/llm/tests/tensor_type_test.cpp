#include <bit>
#include <cmath>
#include <random>

#include "half.h"
#include "ops.h"
#include "q8_activations.h"
#include "llm_engine/tensor_type.h"
#include "test_support.h"

namespace llm_engine {
namespace {

using testing::from_hex;

TensorType type_named(const std::string& name) {
  for (uint32_t id = 0; id < 40; ++id) {
    if (auto t = tensor_type_from_id(id); t && traits(*t).name == name) return *t;
  }
  ADD_FAILURE() << "no type " << name;
  return TensorType::kF32;
}

TEST(Dequantize, ReproducesReferenceBlocksBitForBit) {
  const auto fixture = testing::load_json("quant/blocks.json");
  for (const auto& sample : fixture["samples"]) {
    SCOPED_TRACE(sample["type"].get<std::string>());
    const TensorType type = type_named(sample["type"]);
    const int64_t width = sample["ne"][0];
    const auto raw = from_hex(sample["raw_hex"]);
    const int64_t row_size = sample["row_bytes"];
    ASSERT_EQ(row_bytes(type, width), row_size);
    std::vector<float> out(static_cast<size_t>(width));
    for (size_t r = 0; r < sample["values"].size(); ++r) {
      dequantize_row(type, raw.data() + r * row_size, out.data(), width);
      for (int64_t c = 0; c < width; ++c) {
        const float want = sample["values"][r][c];
        ASSERT_EQ(std::bit_cast<uint32_t>(out[c]), std::bit_cast<uint32_t>(want))
            << "row " << r << " col " << c << " got " << out[c] << " want " << want;
      }
    }
  }
}

TEST(HalfFloat, RoundTripsEveryFiniteValue) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7c00u) == 0x7c00u) continue;  // infinities and NaNs
    const float f = half::f16_to_f32(static_cast<uint16_t>(h));
    ASSERT_EQ(half::f32_to_f16(f), h) << std::hex << h;
  }
  EXPECT_EQ(half::f16_to_f32(0x3c00), 1.0f);
  EXPECT_EQ(half::f16_to_f32(0x0001), std::ldexp(1.0f, -24));
}

// Random blocks with sane scales, so every path of every kernel sees varied data.
std::vector<uint8_t> random_row(TensorType type, int64_t n, std::mt19937& rng) {
  std::vector<uint8_t> row(static_cast<size_t>(row_bytes(type, n)));
  for (auto& b : row) b = static_cast<uint8_t>(rng());
  std::uniform_real_distribution<float> scale(-0.05f, 0.05f);
  const TypeTraits& t = traits(type);
  auto set_half = [&](size_t at) {
    const uint16_t h = half::f32_to_f16(scale(rng));
    std::memcpy(&row[at], &h, 2);
  };
  for (size_t b = 0; b < row.size() / t.block_bytes; ++b) {
    const size_t base = b * t.block_bytes;
    switch (type) {
      case TensorType::kQ4_0: case TensorType::kQ8_0: case TensorType::kQ4_K: case TensorType::kQ5_K:
        set_half(base);
        if (type == TensorType::kQ4_K || type == TensorType::kQ5_K) set_half(base + 2);
        break;
      case TensorType::kQ6_K: set_half(base + 208); break;
      case TensorType::kF16: set_half(base); break;
      case TensorType::kBF16: row[base + 1] = static_cast<uint8_t>(0x3c + rng() % 4); break;
      case TensorType::kF32: {
        const float f = scale(rng);
        std::memcpy(&row[base], &f, 4);
        break;
      }
    }
  }
  return row;
}

TEST(DotRow, MatchesDequantizedDotOnEveryTypeAndKernel) {
  const TensorType types[] = {TensorType::kF32,  TensorType::kF16,  TensorType::kBF16,
                              TensorType::kQ4_0, TensorType::kQ8_0, TensorType::kQ4_K,
                              TensorType::kQ5_K, TensorType::kQ6_K};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const int64_t n = 1024;
  std::vector<float> x(n), w(n);
  for (bool scalar : {false, true}) {
    force_scalar_kernels(scalar);
    for (TensorType type : types) {
      SCOPED_TRACE(std::string(traits(type).name) + (scalar ? " scalar" : " simd"));
      for (int trial = 0; trial < 20; ++trial) {
        for (auto& v : x) v = value(rng);
        const auto row = random_row(type, n, rng);
        dequantize_row(type, row.data(), w.data(), n);
        double want = 0, magnitude = 0;
        for (int64_t i = 0; i < n; ++i) {
          want += static_cast<double>(w[i]) * x[i];
          magnitude += std::fabs(static_cast<double>(w[i]) * x[i]);
        }
        const float got = dot_row(type, row.data(), x.data(), n);
        ASSERT_NEAR(got, want, 1e-5 * magnitude + 1e-6);
      }
    }
  }
  force_scalar_kernels(false);
}

}  // namespace
}  // namespace llm_engine

namespace llm_engine {
namespace {

// The integer kernels must equal the float dot of the dequantized weights with the dequantized
// activations (up to float summation order), on both kernel paths.
TEST(DotRowQ8, MatchesFloatDotOfQuantizedActivations) {
  const TensorType types[] = {TensorType::kQ4_0, TensorType::kQ8_0, TensorType::kQ4_K, TensorType::kQ5_K,
                              TensorType::kQ6_K};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const int64_t n = 1024;
  std::vector<float> x(n), xq(n), w(n);
  std::vector<Q8Block> blocks(n / 32);
  for (bool scalar : {false, true}) {
    force_scalar_kernels(scalar);
    for (TensorType type : types) {
      SCOPED_TRACE(std::string(traits(type).name) + (scalar ? " scalar" : " simd"));
      for (int trial = 0; trial < 20; ++trial) {
        for (auto& v : x) v = value(rng);
        quantize_q8(x.data(), n, blocks.data());
        for (int64_t i = 0; i < n; ++i) xq[i] = blocks[i / 32].d * blocks[i / 32].q[i % 32];
        const auto row = random_row(type, n, rng);
        dequantize_row(type, row.data(), w.data(), n);
        double want = 0, magnitude = 0;
        for (int64_t i = 0; i < n; ++i) {
          want += static_cast<double>(w[i]) * xq[i];
          magnitude += std::fabs(static_cast<double>(w[i]) * xq[i]);
        }
        ASSERT_NEAR(dot_row_q8(type, row.data(), blocks.data(), n), want, 1e-5 * magnitude + 1e-6);
      }
    }
  }
  force_scalar_kernels(false);
}

}  // namespace
}  // namespace llm_engine

namespace llm_engine {
namespace {

// A product over several rows and tokens (the tiled kernels where the CPU has them) must give
// each output the single-row integer dot of the same 8-bit activations, whatever the tile edges;
// a matrix rearranged into groups of rows must give the same, and hand back its rows as stored.
TEST(Matmul, QuantizedProductEqualsRowDotsAtEveryTileEdge) {
  struct Case {
    TensorType type;
    int64_t cols;
    int64_t rows = 11;
    bool interleave = false;
  };
  // Narrow and wide rows: batches decode rows up to 64 pairs of blocks wide and read wider ones as
  // stored; batches on Q4_K regroup whole groups of 16 rows and decode the rest. Interleaved:
  // 5 groups of 16 rows, so one thread takes a run of four, pairs and a lone one.
  const Case cases[] = {{TensorType::kQ4_0, 1024}, {TensorType::kQ4_0, 96},  {TensorType::kQ8_0, 1024},
                        {TensorType::kQ8_0, 160},  {TensorType::kQ8_0, 4352}, {TensorType::kQ4_K, 768},
                        {TensorType::kQ4_K, 4608}, {TensorType::kQ5_K, 512},  {TensorType::kQ6_K, 768},
                        {TensorType::kQ4_0, 1024, 80, true}, {TensorType::kQ4_0, 96, 80, true},
                        {TensorType::kQ4_0, 4352, 32, true}, {TensorType::kQ8_0, 1024, 80, true},
                        {TensorType::kQ8_0, 96, 80, true},    {TensorType::kQ8_0, 4352, 32, true},
                        {TensorType::kQ4_K, 768, 53},         {TensorType::kQ4_K, 4608, 37}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  ThreadPool pools[] = {ThreadPool(3), ThreadPool(1)};
  ops::MatmulScratch scratch;
  for (const Case& c : cases) {
    for (int64_t tokens : {1, 3, 6}) {
      const int64_t rows = c.rows;
      SCOPED_TRACE(std::string(traits(c.type).name) + " cols " + std::to_string(c.cols) + " tokens " +
                   std::to_string(tokens) + (c.interleave ? " interleaved" : ""));
      std::vector<uint8_t> matrix;
      for (int64_t r = 0; r < rows; ++r) {
        const auto row = random_row(c.type, c.cols, rng);
        matrix.insert(matrix.end(), row.begin(), row.end());
      }
      const std::vector<uint8_t> stored = matrix;
      Weight w{c.type, c.cols, rows, row_bytes(c.type, c.cols), matrix.data()};
      const Weight as_stored{c.type, c.cols, rows, row_bytes(c.type, c.cols), stored.data()};
      if (c.interleave) {
        if (!can_interleave(w)) continue;  // kernels without an interleaved form
        interleave_rows(w, matrix.data());
        ASSERT_TRUE(w.interleaved);
        ASSERT_NE(matrix, stored);
        std::vector<uint8_t> gathered(static_cast<size_t>(w.row_bytes));
        for (int64_t r = 0; r < rows; ++r) {
          const uint8_t* row = read_row(w, r, gathered.data());
          ASSERT_TRUE(std::equal(row, row + w.row_bytes, as_stored.row(r))) << "row " << r;
        }
      }
      std::vector<float> x(static_cast<size_t>(tokens * c.cols));
      for (auto& v : x) v = value(rng);
      // An interleaved matrix also passes through the portable kernels, which gather its rows.
      for (int pass = 0; pass < (c.interleave ? 3 : 2); ++pass) {
        SCOPED_TRACE(pass);
        std::vector<float> y(static_cast<size_t>(tokens * rows), NAN);
        force_scalar_kernels(pass == 2);
        ops::matmul(pools[pass % 2], w, x.data(), tokens, y.data(), &scratch);
        force_scalar_kernels(false);
        std::vector<Q8Block> blocks(static_cast<size_t>(c.cols / 32));
        std::vector<float> decoded(static_cast<size_t>(c.cols));
        for (int64_t t = 0; t < tokens; ++t) {
          quantize_q8(x.data() + t * c.cols, c.cols, blocks.data(), q8_scales(c.type));
          for (int64_t r = 0; r < rows; ++r) {
            dequantize_row(c.type, as_stored.row(r), decoded.data(), c.cols);
            double magnitude = 0;
            for (int64_t i = 0; i < c.cols; ++i) magnitude += std::fabs(decoded[i] * blocks[i / 32].d * blocks[i / 32].q[i % 32]);
            const float want = dot_row_q8(c.type, as_stored.row(r), blocks.data(), c.cols);
            ASSERT_NEAR(y[t * rows + r], want, 1e-5 * magnitude + 1e-6) << "row " << r << " token " << t;
          }
        }
      }
    }
  }
}

// Products of one input taken together (one quantization, one loop over all their rows, ranges
// crossing from matrix to matrix) must give each matrix what it gives alone, whether or not the
// set can share a loop: super-block formats together, a set mixing activation scales, plain rows.
TEST(Matmul, ProductsOfOneInputEqualEachAlone) {
  struct Part {
    TensorType type;
    int64_t rows;
  };
  const std::vector<std::vector<Part>> sets = {
      {{TensorType::kQ4_K, 37}, {TensorType::kQ6_K, 20}, {TensorType::kQ4_K, 9}},
      {{TensorType::kQ6_K, 5}, {TensorType::kQ5_K, 42}},
      {{TensorType::kQ4_K, 30}, {TensorType::kQ8_0, 19}},
      {{TensorType::kQ8_0, 33}, {TensorType::kQ4_0, 18}, {TensorType::kQ8_0, 7}},
  };
  const int64_t cols = 768;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  ThreadPool pool(3);
  ops::MatmulScratch scratch;
  for (size_t set = 0; set < sets.size(); ++set) {
    std::vector<std::vector<uint8_t>> matrices;
    std::vector<Weight> weights;
    for (const Part& part : sets[set]) {
      std::vector<uint8_t> matrix;
      for (int64_t r = 0; r < part.rows; ++r) {
        const auto row = random_row(part.type, cols, rng);
        matrix.insert(matrix.end(), row.begin(), row.end());
      }
      matrices.push_back(std::move(matrix));
    }
    for (size_t i = 0; i < sets[set].size(); ++i) {
      const Part& part = sets[set][i];
      weights.push_back(Weight{part.type, cols, part.rows, row_bytes(part.type, cols), matrices[i].data()});
    }
    for (int64_t tokens : {1, 5}) {
      SCOPED_TRACE("set " + std::to_string(set) + " tokens " + std::to_string(tokens));
      std::vector<float> x(static_cast<size_t>(tokens * cols));
      for (auto& v : x) v = value(rng);
      std::vector<std::vector<float>> together(weights.size()), alone(weights.size());
      std::vector<ops::Product> products;
      for (size_t i = 0; i < weights.size(); ++i) {
        together[i].assign(static_cast<size_t>(tokens * weights[i].rows), NAN);
        alone[i].assign(together[i].size(), NAN);
        products.push_back({&weights[i], together[i].data()});
      }
      ops::matmuls(pool, products, x.data(), tokens, &scratch);
      for (size_t i = 0; i < weights.size(); ++i) {
        ops::matmul(pool, weights[i], x.data(), tokens, alone[i].data(), &scratch);
        for (size_t k = 0; k < alone[i].size(); ++k) {
          ASSERT_NEAR(together[i][k], alone[i][k], 1e-5 * std::fabs(alone[i][k]) + 1e-6)
              << "matrix " << i << " value " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace llm_engine

namespace llm_engine {
namespace {

// The vector quantizer must give the portable one's blocks exactly, halves rounded away from zero,
// and with super-block scales every block of 256 values takes the scale of their largest magnitude.
TEST(QuantizeQ8, VectorAndPortableBlocksAreIdentical) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const int64_t n = 512;
  std::vector<float> x(n);
  for (auto& v : x) v = value(rng);
  // One block whose scale is exactly 1, holding ties; the second super-block's largest value in
  // its last block, so a scale taken from the first blocks only would show.
  const float ties[] = {127.0f, 2.5f, -3.5f, 0.5f, -0.5f, 1.5f, -126.5f, 0.0f};
  std::copy(std::begin(ties), std::end(ties), x.begin());
  x[n - 1] = -12.7f;
  for (Q8Scales scales : {Q8Scales::kPerBlock, Q8Scales::kPerSuperBlock}) {
    const bool shared = scales == Q8Scales::kPerSuperBlock;
    SCOPED_TRACE(shared ? "super-block scales" : "block scales");
    std::vector<Q8Block> fast(n / 32), portable(n / 32);
    quantize_q8(x.data(), n, fast.data(), scales);
    force_scalar_kernels(true);
    quantize_q8(x.data(), n, portable.data(), scales);
    force_scalar_kernels(false);
    EXPECT_EQ(portable[0].q[1], 3);
    EXPECT_EQ(portable[0].q[2], -4);
    EXPECT_EQ(portable[0].q[6], -127);
    for (size_t b = 0; b < fast.size(); ++b) {
      if (shared) {
        EXPECT_EQ(portable[b].d, b < 8 ? 1.0f : half::f16_to_f32(half::f32_to_f16(0.1f))) << b;
      }
      EXPECT_EQ(fast[b].d, portable[b].d) << b;
      EXPECT_EQ(fast[b].sum, portable[b].sum) << b;
      EXPECT_EQ(fast[b].sum_low, portable[b].sum_low) << b;
      for (int k = 0; k < 32; ++k) ASSERT_EQ(fast[b].q[k], portable[b].q[k]) << b << " " << k;
    }
    EXPECT_EQ(portable.back().q[31], -127);
  }
}

}  // namespace
}  // namespace llm_engine

namespace llm_engine {
namespace {

// LLM_ENGINE_KERNELS holds the process to the kernels it names (ctest runs the fixtures under
// each), and the products follow: the vector kernels read rows rearranged into groups, the
// portable ones read them as stored.
TEST(KernelSet, FollowsTheEnvironment) {
  const char* value = std::getenv("LLM_ENGINE_KERNELS");
  const std::string wanted = value ? value : "";
  const std::string set = kernel_set();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (wanted == "scalar" || !avx2) {
    EXPECT_EQ(set, "scalar");
  } else if (wanted == "avx2") {
    EXPECT_EQ(set, "avx2");
  } else {
    EXPECT_NE(set, "scalar");
  }
  EXPECT_EQ(simd_kernels_active(), set != "scalar");
  std::vector<uint8_t> matrix(static_cast<size_t>(16 * row_bytes(TensorType::kQ4_0, 64)));
  const Weight w{TensorType::kQ4_0, 64, 16, row_bytes(TensorType::kQ4_0, 64), matrix.data()};
  EXPECT_EQ(can_interleave(w), set != "scalar");
}

}  // namespace
}  // namespace llm_engine

namespace llm_engine {
namespace {

// The K-quant tiles against the portable row dots of the same 8-bit activations, over row counts
// that leave partial tiles, one to five tokens (one token whose blocks share a scale per
// super-block has tiles of its own), activations of both scale layouts and several
// super-blocks. Bit for bit where the scales are powers of two and every partial sum is an
// integer a float holds (small activations, Q6_K scales within ±32); within float rounding where
// the scales are random. Outputs between the rows' stride and the next token are not written.
TEST(DotRowQ8, KQuantTilesEqualThePortableRowDots) {
  struct Case {
    TensorType type;
    int64_t cols;
    bool exact;
    Q8Scales scales;
  };
  constexpr Q8Scales kBlock = Q8Scales::kPerBlock, kSuper = Q8Scales::kPerSuperBlock;
  const Case cases[] = {{TensorType::kQ4_K, 512, true, kBlock},   {TensorType::kQ5_K, 512, true, kBlock},
                        {TensorType::kQ6_K, 512, true, kBlock},   {TensorType::kQ4_K, 1536, false, kBlock},
                        {TensorType::kQ5_K, 768, false, kBlock},  {TensorType::kQ6_K, 1536, false, kBlock},
                        {TensorType::kQ4_K, 512, true, kSuper},   {TensorType::kQ5_K, 512, true, kSuper},
                        {TensorType::kQ6_K, 512, true, kSuper},   {TensorType::kQ4_K, 1536, false, kSuper},
                        {TensorType::kQ5_K, 768, false, kSuper},  {TensorType::kQ6_K, 1536, false, kSuper}};
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const Case& c : cases) {
    const int64_t rb = row_bytes(c.type, c.cols), nb = c.cols / 32;
    for (int64_t rows : {1, 3, 6, 9}) {
      for (int64_t tokens = 1; tokens <= 5; ++tokens) {
        SCOPED_TRACE(std::string(traits(c.type).name) + " cols " + std::to_string(c.cols) + " rows " +
                     std::to_string(rows) + " tokens " + std::to_string(tokens) +
                     (c.scales == Q8Scales::kPerBlock ? " block scales" : " super-block scales"));
        std::vector<uint8_t> matrix;
        for (int64_t r = 0; r < rows; ++r) {
          auto row = random_row(c.type, c.cols, rng);
          for (int64_t b = 0; c.exact && b < c.cols / 256; ++b) {
            uint8_t* block = row.data() + b * traits(c.type).block_bytes;
            const uint16_t sixteenth = half::f32_to_f16(0.0625f);
            if (c.type == TensorType::kQ6_K) {
              std::memcpy(block + 208, &sixteenth, 2);
              for (int s = 0; s < 16; ++s) block[192 + s] = static_cast<uint8_t>(static_cast<int8_t>(rng() % 64 - 32));
            } else {
              std::memcpy(block, &sixteenth, 2);
              std::memcpy(block + 2, &sixteenth, 2);
            }
          }
          matrix.insert(matrix.end(), row.begin(), row.end());
        }
        // Exact activations: multiples of 1/64 up to 3/64, and one ±127/64 per block, so each
        // block's scale is 1/64 and its integers the multiples.
        std::vector<float> x(static_cast<size_t>(tokens * c.cols));
        for (size_t i = 0; i < x.size(); ++i) {
          x[i] = c.exact ? static_cast<float>(static_cast<int>(rng() % 7) - 3) / 64 : value(rng);
        }
        for (size_t b = 0; c.exact && b < x.size() / 32; ++b) x[32 * b + rng() % 32] = (rng() % 2 ? 127.0f : -127.0f) / 64;
        std::vector<Q8Block> blocks(static_cast<size_t>(tokens * nb));
        for (int64_t t = 0; t < tokens; ++t) quantize_q8(x.data() + t * c.cols, c.cols, blocks.data() + t * nb, c.scales);
        const int64_t stride = rows + 2;
        std::vector<float> y(static_cast<size_t>(tokens * stride), NAN);
        const bool tiled = tiled_rows_k(c.type, matrix.data(), rb, c.cols, rows, blocks.data(), tokens, y.data(), stride);
        ASSERT_EQ(tiled, simd_kernels_active());
        if (!tiled) continue;
        force_scalar_kernels(true);
        std::vector<float> decoded(static_cast<size_t>(c.cols));
        for (int64_t t = 0; t < tokens; ++t) {
          const Q8Block* xt = blocks.data() + t * nb;
          for (int64_t r = 0; r < rows; ++r) {
            const float want = dot_row_q8(c.type, matrix.data() + r * rb, xt, c.cols);
            const float got = y[t * stride + r];
            if (c.exact) {
              ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                  << "row " << r << " token " << t << " got " << got << " want " << want;
              continue;
            }
            dequantize_row(c.type, matrix.data() + r * rb, decoded.data(), c.cols);
            double magnitude = 0;
            for (int64_t i = 0; i < c.cols; ++i) magnitude += std::fabs(decoded[i] * xt[i / 32].d * xt[i / 32].q[i % 32]);
            ASSERT_NEAR(got, want, 1e-5 * magnitude + 1e-6) << "row " << r << " token " << t;
          }
          for (int64_t r = rows; r < stride; ++r) ASSERT_TRUE(std::isnan(y[t * stride + r])) << "row " << r;
        }
        force_scalar_kernels(false);
      }
    }
  }
}

}  // namespace
}  // namespace llm_engine
