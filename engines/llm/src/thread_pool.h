#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace llm_engine {

// A fixed set of worker threads that split loops with the calling thread. One loop runs at a
// time; `parallel_for` returns when every index is done. Used by one session's thread only.
// A forward pass runs hundreds of short loops per token, so idle workers spin for a while
// before they sleep: waking a sleeping thread costs more than most loops take.
class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }
  // Calls `body(begin, end)` on disjoint ranges covering [0, count), about `per_thread` ranges per
  // thread, each a multiple of `grain` but for the last. Threads take ranges as they finish
  // earlier ones, so a thread that the machine delays does not hold up the rest. The body is
  // only referred to, not copied: it must outlive the call, which it does as an argument.
  template <class F>
  void parallel_for(int64_t count, int64_t grain, F&& body, int per_thread = 4) {
    using Callable = std::remove_reference_t<F>;
    run({const_cast<void*>(static_cast<const void*>(&body)),
         [](void* f, int64_t begin, int64_t end) { (*static_cast<Callable*>(f))(begin, end); }},
        count, grain, per_thread);
  }

 private:
  struct Body {
    void* object;
    void (*call)(void*, int64_t, int64_t);
  };

  void run(Body body, int64_t count, int64_t grain, int per_thread);
  void work();
  void run_share();

  // What a loop's threads all read, published by the release of loop_ and unchanged until its
  // ranges are done; the counters the threads write sit on lines of their own.
  Body body_{};
  std::vector<int64_t> bounds_;  // range i is [bounds_[i], bounds_[i + 1])
  alignas(64) std::atomic<uint64_t> loop_{0};  // generation << 32 | ranges << 16 | next range
  alignas(64) std::atomic<int64_t> done_{0};   // ranges of the current loop finished
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
};

}  // namespace llm_engine
