#include "thread_pool.h"

#include <immintrin.h>

#include <algorithm>

namespace llm_engine {
namespace {

// About a millisecond of polling before an idle worker goes to sleep.
constexpr int kSpins = 1 << 14;

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < std::max(threads, 1); ++i) workers_.emplace_back([this, i] { work(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::run_share(int) {
  for (int64_t i = next_.fetch_add(1, std::memory_order_relaxed); i < chunks_;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    (*body_)(i * chunk_, std::min(count_, (i + 1) * chunk_));
  }
}

void ThreadPool::work(int index) {
  uint64_t seen = 0;
  for (;;) {
    int spins = 0;
    while (generation_.load(std::memory_order_acquire) == seen && !stopping_.load(std::memory_order_relaxed)) {
      if (++spins < kSpins) {
        _mm_pause();
        continue;
      }
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, [&] { return stopping_.load() || generation_.load() != seen; });
      sleepers_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    run_share(index);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::parallel_for(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body,
                              int per_thread) {
  if (count <= 0) return;
  if (workers_.empty() || count <= grain) {
    body(0, count);
    return;
  }
  body_ = &body;
  count_ = count;
  // A few ranges per thread, whole multiples of the grain.
  grain = std::max<int64_t>(grain, 1);
  const int64_t ranges = static_cast<int64_t>(std::max(per_thread, 1)) * size();
  const int64_t wanted = (count + ranges - 1) / ranges;
  chunk_ = (std::max(wanted, grain) + grain - 1) / grain * grain;
  chunks_ = (count + chunk_ - 1) / chunk_;
  next_.store(0, std::memory_order_relaxed);
  pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
  generation_.fetch_add(1);  // sequentially consistent: ordered before the sleeper check
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  run_share(0);
  for (int spins = 0; pending_.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < kSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace llm_engine
