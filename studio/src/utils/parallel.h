#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace voruduv_studio::utils {

// Calls `fn` on every item on up to one thread per processor and returns the results in item
// order. The items are split into contiguous runs, one per thread; the call returns when every
// thread is done. `fn` must be safe to run on several threads at once and must not throw.
template <typename T, typename Fn>
auto parallel_map(std::span<const T> items, const Fn& fn)
    -> std::vector<std::invoke_result_t<const Fn&, const T&>> {
  using Out = std::invoke_result_t<const Fn&, const T&>;
  std::vector<Out> results(items.size());
  size_t threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  threads = std::min(threads, items.size());
  if (threads <= 1) {
    for (size_t i = 0; i < items.size(); ++i) results[i] = fn(items[i]);
    return results;
  }
  size_t run = (items.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (size_t begin = 0; begin < items.size(); begin += run) {
      size_t end = std::min(items.size(), begin + run);
      workers.emplace_back([&, begin, end] {
        for (size_t i = begin; i < end; ++i) results[i] = fn(items[i]);
      });
    }
  }  // the jthreads join here
  return results;
}

}  // namespace voruduv_studio::utils
