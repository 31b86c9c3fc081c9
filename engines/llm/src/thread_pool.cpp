#include "thread_pool.h"

#include <immintrin.h>

#include <algorithm>

namespace llm_engine {
namespace {

// About a millisecond of polling before an idle worker goes to sleep.
constexpr int kSpins = 1 << 14;

// The loop word: the loop's generation, its range count and the next range to take.
constexpr uint64_t generation_of(uint64_t word) { return word >> 32; }
constexpr int64_t chunks_of(uint64_t word) { return static_cast<int64_t>((word >> 16) & 0xffff); }
constexpr int64_t next_of(uint64_t word) { return static_cast<int64_t>(word & 0xffff); }

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

// Takes ranges of the loop of generation `generation` while it has some left. A range taken
// belongs to that loop: the loop, and the body and sizes it published, last until it is done.
void ThreadPool::run_share(uint64_t generation) {
  uint64_t word = loop_.load(std::memory_order_acquire);
  while (generation_of(word) == generation && next_of(word) < chunks_of(word)) {
    if (!loop_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_acquire)) continue;
    const int64_t i = next_of(word);
    (*body_)(i * chunk_, std::min(count_, (i + 1) * chunk_));
    done_.fetch_add(1, std::memory_order_release);
    word = loop_.load(std::memory_order_acquire);
  }
}

void ThreadPool::work() {
  uint64_t seen = 0;
  for (;;) {
    int spins = 0;
    auto fresh = [&] { return generation_of(loop_.load()) != seen; };
    while (!fresh() && !stopping_.load(std::memory_order_relaxed)) {
      if (++spins < kSpins) {
        _mm_pause();
        continue;
      }
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1);
      wake_.wait(lock, [&] { return stopping_.load() || fresh(); });
      sleepers_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    seen = generation_of(loop_.load(std::memory_order_acquire));
    run_share(seen);
  }
}

// The loop is done when its ranges are, whoever ran them: a worker the machine has not yet
// scheduled holds nothing up.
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
  const int64_t ranges = std::min<int64_t>(static_cast<int64_t>(std::max(per_thread, 1)) * size(), 0xffff);
  const int64_t wanted = (count + ranges - 1) / ranges;
  chunk_ = (std::max(wanted, grain) + grain - 1) / grain * grain;
  const int64_t chunks = (count + chunk_ - 1) / chunk_;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t generation = (generation_of(loop_.load(std::memory_order_relaxed)) + 1) & 0xffffffffu;
  // Sequentially consistent: ordered before the sleeper check.
  loop_.store(generation << 32 | static_cast<uint64_t>(chunks) << 16);
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  run_share(generation);
  for (int spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
    if (spins < kSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace llm_engine
