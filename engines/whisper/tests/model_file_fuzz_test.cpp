// A bounded, deterministic mutation fuzzer for the model loader: every mutated file must load or
// fail cleanly, and no single allocation may exceed a small multiple of the input's size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "test_models.h"
#include "whisper_engine/context.h"

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};

}  // namespace

// The replacement pair allocates with malloc and frees with free, which gcc cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace whisper_engine {
namespace {

void put_i32(std::vector<uint8_t>& bytes, size_t at, int32_t v) {
  if (at + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

TEST(ModelFileFuzz, MutatedFilesFailCleanlyWithBoundedAllocations) {
  // q4_0 keeps the seed small (about 1 MB), so each round is quick.
  const std::vector<uint8_t> seed = serialize_model(testing::small_model(TensorType::kQ4_0));
  ASSERT_TRUE(Context::load_buffer(seed));
  // Offsets of every 32-bit field in the fixed header and the first tensor record headers, where
  // mutations matter most.
  std::vector<size_t> fields;
  for (size_t at = 0; at < 60; at += 4) fields.push_back(at);
  {
    ModelFile m = testing::small_model(TensorType::kQ4_0);
    size_t at = 4 + 11 * 4 + 8 + m.filters.data.size() * 4 + 4;
    for (const auto& token : m.vocabulary) at += 4 + token.size();
    for (size_t i = 0; i < 8 && i < m.tensors.size(); ++i) {
      for (size_t k = 0; k < 3 + m.tensors[i].ne.size(); ++k) fields.push_back(at + 4 * k);
      at += 12 + 4 * m.tensors[i].ne.size() + m.tensors[i].name.size() + m.tensors[i].data.size();
    }
  }
  const int32_t interesting[] = {0, 1, -1, 2, 3, 4, 5, 32, 255, 1 << 16, 1 << 24, (1 << 24) + 1,
                                 1 << 30, 0x7fffffff, -0x7fffffff - 1, 51864, 51866, 1500};

  std::mt19937 rng(12345);
  int loaded = 0;
  constexpr int kRounds = 1500;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> bytes = seed;
    const int mutations = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 5) {
        case 0:
          put_i32(bytes, fields[rng() % fields.size()], interesting[rng() % std::size(interesting)]);
          break;
        case 1:
          bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2: {
          const size_t at = fields[rng() % fields.size()] + rng() % 4;
          if (at < bytes.size()) bytes[at] = static_cast<uint8_t>(rng());
          break;
        }
        case 3:
          bytes.resize(rng() % bytes.size());
          break;
        default: {
          const size_t at = rng() % bytes.size();
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + rng() % 8)));
          break;
        }
      }
    }
    g_largest = 0;
    g_tracking = true;
    auto ctx = Context::load_buffer(bytes);
    g_tracking = false;
    if (ctx) ++loaded;
    // A vocabulary entry costs a string object (32 bytes) per 4-byte length field at most.
    ASSERT_LE(g_largest.load(), 8 * bytes.size() + (1u << 20)) << "round " << round;
  }
  // Flipped weight bits still load; the rest must have been refused.
  EXPECT_GT(loaded, 0);
  EXPECT_LT(loaded, kRounds);
}

}  // namespace
}  // namespace whisper_engine
