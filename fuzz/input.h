#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Takes a fuzzer's bytes apart: a few leading choices, then the rest as the reader receives it.
namespace ostrelle_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte, or 0 once the bytes are used up.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next '\n' (dropped), or everything left.
  std::string_view line() {
    const size_t end = rest_.find('\n');
    std::string_view taken = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return taken;
  }
  std::string_view take(size_t n) {
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace ostrelle_fuzz

// A violated property is a finding, in the fuzzer's build and in the replay alike.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_abort();                                                                     \
    }                                                                                        \
  } while (0)
