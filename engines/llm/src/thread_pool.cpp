#include "thread_pool.h"

#include <immintrin.h>

#include <algorithm>

namespace llm_engine {
namespace {

// The range numbering leaves room for this many threads' overshoot (see run_share).
constexpr int kMaxThreads = 1024;

// About a millisecond of polling before an idle worker goes to sleep.
constexpr int kSpins = 1 << 14;

// The loop word: the loop's generation, its range count and the next range to take.
constexpr uint64_t generation_of(uint64_t word) { return word >> 32; }
constexpr int64_t chunks_of(uint64_t word) { return static_cast<int64_t>((word >> 16) & 0xffff); }
constexpr int64_t next_of(uint64_t word) { return static_cast<int64_t>(word & 0xffff); }

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < std::clamp(threads, 1, kMaxThreads); ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

// Takes ranges while the current loop has some left, then counts them done at once: the loop
// word and the counter are the lines every thread contends for. A range taken belongs to the
// loop whose word it came from, which cannot end (so no newer loop can start) before this
// thread counts it; the loop's body and bounds, published with its word, last until then.
void ThreadPool::run_share() {
  int64_t finished = 0;
  for (;;) {
    // A taker that finds the loop spent has still moved its next range on: by one per call, and
    // a worker that came late to one loop may call twice in the next, which the range count
    // leaves room for.
    const uint64_t word = loop_.fetch_add(1, std::memory_order_acquire);
    if (next_of(word) >= chunks_of(word)) break;
    const size_t i = static_cast<size_t>(next_of(word));
    body_.call(body_.object, bounds_[i], bounds_[i + 1]);
    ++finished;
  }
  if (finished > 0) done_.fetch_add(finished, std::memory_order_release);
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
    run_share();
  }
}

// The loop is done when its ranges are, whoever ran them: a worker the machine has not yet
// scheduled holds nothing up.
void ThreadPool::run(Body body, int64_t count, int64_t grain, int per_thread) {
  if (count <= 0) return;
  if (workers_.empty() || count <= grain) {
    body.call(body.object, 0, count);
    return;
  }
  body_ = body;
  // Ranges shrink as the loop goes: long ones first, so each thread streams far through its
  // rows, and short ones last, so the threads finish together. None is shorter than half the
  // even share of `per_thread` ranges a thread.
  grain = std::max<int64_t>(grain, 1);
  const int64_t threads = size();
  const auto whole = [grain](int64_t n) { return (n + grain - 1) / grain * grain; };
  const int64_t shortest = std::max(grain, whole(count / (2 * threads * std::clamp(per_thread, 1, 1024))));
  bounds_.clear();
  bounds_.push_back(0);
  for (int64_t at = 0; at < count;) {
    // The loop word numbers ranges in 16 bits, with room above the last for every thread's
    // overshoot: a pool of thousands of threads ends in one range.
    at = bounds_.size() >= 0xf000 ? count : std::min(count, at + std::max(shortest, whole((count - at) / (2 * threads))));
    bounds_.push_back(at);
  }
  const int64_t chunks = static_cast<int64_t>(bounds_.size()) - 1;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t generation = (generation_of(loop_.load(std::memory_order_relaxed)) + 1) & 0xffffffffu;
  // Sequentially consistent: ordered before the sleeper check.
  loop_.store(generation << 32 | static_cast<uint64_t>(chunks) << 16);
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  run_share();
  for (int spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
    if (spins < kSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace llm_engine
