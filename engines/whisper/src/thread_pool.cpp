#include "thread_pool.h"

#include <chrono>

namespace whisper_engine::detail {

namespace {

// How long a worker polls for the next job before it sleeps. The polling loop has no pause
// instruction: under virtualisation a pausing loop can exit to the hypervisor, which costs more
// than the job.
constexpr auto kSpinTime = std::chrono::microseconds(200);

uint32_t generation_of(uint64_t claim) { return static_cast<uint32_t>(claim >> 32); }

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    workers_.emplace_back([this, i](std::stop_token stop) { worker_loop(stop, i); });
  }
}

ThreadPool::~ThreadPool() {
  for (auto& w : workers_) w.request_stop();
  wakes_.fetch_add(1);
  wakes_.notify_all();
}

void ThreadPool::work(uint32_t generation, int worker) {
  Job& job = jobs_[generation & 1];
  uint64_t claim = claim_.load();
  // Counted done once, on leaving: the counter is a line every thread contends for.
  int finished = 0;
  for (;;) {
    if (generation_of(claim) != generation) break;
    const Call call = job.call.load(std::memory_order_relaxed);
    void* fn = job.fn.load(std::memory_order_relaxed);
    const int n = job.n.load(std::memory_order_relaxed);
    const int index = static_cast<int>(claim & 0xffffffffu);
    if (index >= n) break;
    // Succeeds only while this job is current, which also vouches for the fields read above.
    if (claim_.compare_exchange_weak(claim, claim + 1)) {
      call(fn, index, worker);
      ++finished;
      claim = claim_.load();
    }
  }
  if (finished > 0) done_.fetch_add(finished, std::memory_order_acq_rel);
}

void ThreadPool::run(int n, Call call, void* fn) {
  const uint32_t generation = ++generation_;
  Job& job = jobs_[generation & 1];
  job.call.store(call, std::memory_order_relaxed);
  job.fn.store(fn, std::memory_order_relaxed);
  job.n.store(n, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  claim_.store(static_cast<uint64_t>(generation) << 32);
  // Either a worker going to sleep sees the new generation, or this sees it counted (both
  // sequentially consistent).
  if (sleepers_.load() > 0) {
    wakes_.fetch_add(1);
    wakes_.notify_all();
  }
  work(generation, 0);
  while (done_.load(std::memory_order_acquire) != n) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
}

void ThreadPool::worker_loop(std::stop_token stop, int worker) {
  uint32_t seen = 0;
  while (!stop.stop_requested()) {
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (int spin = 0; !ready; ++spin) {
      if (generation_of(claim_.load()) != seen) {
        ready = true;
      } else if (spin % 256 == 255 && std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    if (!ready) {
      const uint32_t wakes = wakes_.load();
      sleepers_.fetch_add(1);
      if (generation_of(claim_.load()) == seen && !stop.stop_requested()) wakes_.wait(wakes);
      sleepers_.fetch_sub(1);
      continue;
    }
    seen = generation_of(claim_.load());
    work(seen, worker);
  }
}

}  // namespace whisper_engine::detail
