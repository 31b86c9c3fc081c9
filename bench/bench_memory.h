#pragma once
// The plain memory read the language benchmarks hold their products to.

#include <cstdint>
#include <cstring>

namespace bench_memory {

// The sum of n words, read as four stretches side by side in 32-byte vectors.
#if defined(__x86_64__)
[[gnu::target("avx2")]]
#endif
inline uint64_t read_sum(const uint64_t* words, size_t n) {
  using V = uint64_t [[gnu::vector_size(32)]];
  constexpr size_t kStreams = 4, kLanes = sizeof(V) / sizeof(uint64_t);
  const size_t len = n / kStreams / kLanes * kLanes;
  V acc[kStreams] = {};
  for (size_t i = 0; i < len; i += kLanes) {
    for (size_t s = 0; s < kStreams; ++s) {
      V v;
      std::memcpy(&v, words + s * len + i, sizeof v);
      acc[s] += v;
    }
  }
  uint64_t sum = 0;
  for (const V& a : acc) {
    for (size_t j = 0; j < kLanes; ++j) sum += a[j];
  }
  for (size_t i = kStreams * len; i < n; ++i) sum += words[i];
  return sum;
}

}  // namespace bench_memory
