#include "thread_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace whisper_engine::detail {

namespace {

// About 50 µs of polling before a worker goes to sleep.
constexpr int kSpinRounds = 2000;

void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this, i](std::stop_token stop) { worker_loop(stop, i); });
  }
}

ThreadPool::~ThreadPool() {
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
}

void ThreadPool::work(int worker) {
  for (;;) {
    const int i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return;
    call_(fn_, i, worker);
  }
}

void ThreadPool::run(int n, Call call, void* fn) {
  call_ = call;
  fn_ = fn;
  n_ = n;
  next_.store(0, std::memory_order_relaxed);
  finished_workers_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  work(0);
  // Every worker checks in for this job, so none can still hold it when the next one starts.
  const int workers = static_cast<int>(workers_.size());
  while (finished_workers_.load(std::memory_order_acquire) != workers) cpu_relax();
}

void ThreadPool::worker_loop(std::stop_token stop, int worker) {
  uint64_t seen = 0;
  while (!stop.stop_requested()) {
    bool ready = false;
    for (int spin = 0; spin < kSpinRounds; ++spin) {
      if (generation_.load(std::memory_order_acquire) != seen) {
        ready = true;
        break;
      }
      cpu_relax();
    }
    if (!ready) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return generation_.load(std::memory_order_acquire) != seen; })) {
        return;
      }
    }
    seen = generation_.load(std::memory_order_acquire);
    work(worker);
    finished_workers_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace whisper_engine::detail
