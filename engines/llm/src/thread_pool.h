#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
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
  // thread of at least `grain` (multiples of it but for the last). Threads take ranges as they
  // finish earlier ones, so a thread that the machine delays does not hold up the rest.
  void parallel_for(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body,
                    int per_thread = 4);

 private:
  void work();
  void run_share(uint64_t generation);

  // The current loop, published by the release of loop_ and unchanged until its ranges are done.
  const std::function<void(int64_t, int64_t)>* body_ = nullptr;
  int64_t count_ = 0;
  int64_t chunk_ = 1;
  std::atomic<uint64_t> loop_{0};  // generation << 32 | ranges << 16 | next range
  std::atomic<int64_t> done_{0};   // ranges of the current loop finished
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
};

}  // namespace llm_engine
