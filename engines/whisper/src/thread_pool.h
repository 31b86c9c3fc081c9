#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <algorithm>
#include <thread>
#include <vector>

namespace whisper_engine::detail {

// A fixed set of worker threads that run the tasks of one parallel_for at a time, the calling
// thread included. Tasks are claimed one by one, so a worker that the system has not scheduled
// holds up nothing: the others take its share. Workers poll briefly between jobs, since a
// decoder step issues many small ones, then sleep on a futex. Only one thread may call parallel_for at a time.
class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs fn(i) for every i in [0, n) and returns when all have finished. fn may also take the
  // index of the thread running it (0 = the caller, below size()) for per-thread scratch.
  template <typename Fn>
  void parallel_for(int n, Fn&& fn) {
    using F = std::remove_reference_t<Fn>;
    auto call = [](void* f, int i, int worker) {
      if constexpr (std::is_invocable_v<F&, int, int>) {
        (*static_cast<F*>(f))(i, worker);
      } else {
        (void)worker;
        (*static_cast<F*>(f))(i);
      }
    };
    if (n <= 0) return;
    if (workers_.empty() || n == 1) {
      for (int i = 0; i < n; ++i) call(&fn, i, 0);
      return;
    }
    run(n, call, &fn);
  }

  // Splits [0, n) into contiguous ranges (a few per thread) and runs fn(begin, end) for each, or
  // fn(begin, end, worker).
  template <typename Fn>
  void parallel_ranges(int64_t n, Fn&& fn) {
    const int64_t parts = std::min<int64_t>(workers_.empty() ? 1 : 3 * size(), n);
    if (parts <= 0) return;
    parallel_for(static_cast<int>(parts), [&](int p, int worker) {
      if constexpr (std::is_invocable_v<Fn&, int64_t, int64_t, int>) {
        fn(n * p / parts, n * (p + 1) / parts, worker);
      } else {
        (void)worker;
        fn(n * p / parts, n * (p + 1) / parts);
      }
    });
  }

 private:
  using Call = void (*)(void*, int, int);
  // A job's fields are atomics because a worker that fell behind may read a slot while the next
  // job but one is written into it; its claim then fails, since the generation moved on.
  struct Job {
    std::atomic<Call> call{nullptr};
    std::atomic<void*> fn{nullptr};
    std::atomic<int> n{0};
  };

  void run(int n, Call call, void* fn);
  void work(uint32_t generation, int worker);
  void worker_loop(std::stop_token stop, int worker);

  Job jobs_[2];                    // by generation parity
  uint32_t generation_ = 0;        // the caller's count of jobs
  std::atomic<uint64_t> claim_{0};  // generation << 32 | next task index
  alignas(64) std::atomic<int> done_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<uint32_t> wakes_{0};  // bumped to wake sleeping workers
  std::vector<std::jthread> workers_;  // last, so they stop before the state above goes
};

}  // namespace whisper_engine::detail
