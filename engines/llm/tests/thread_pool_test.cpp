// The pool's loops, back to back as a forward pass runs them: every index exactly once, in ranges
// of whole grains, whichever threads take them and however late some of them start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace llm_engine {
namespace {

TEST(ThreadPool, LoopsCoverEveryIndexOnceInWholeGrains) {
  struct Case {
    int threads;
    int64_t count, grain;
    int per_thread;
  };
  // One thread; counts at, under and over the grain; more ranges than indices; uneven last range;
  // shrinking ranges that reach the grain early; more ranges asked for than a loop can number,
  // with few threads and with many (each takes one range past the last).
  const Case cases[] = {{1, 100, 1, 4}, {4, 1, 1, 4}, {4, 16, 16, 4}, {4, 17, 16, 4},
                        {3, 1000, 16, 8}, {4, 7, 1, 8}, {8, 100003, 64, 4},
                        {4, 12288, 16, 4}, {4, 40, 8, 4}, {8, 1 << 18, 1, 100000}, {32, 1 << 17, 1, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.count) + " by " + std::to_string(c.grain));
    ThreadPool pool(c.threads);
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.count));
    std::atomic<int> bad_ranges{0};
    for (int loop = 0; loop < 200; ++loop) {
      pool.parallel_for(c.count, c.grain, [&](int64_t begin, int64_t end) {
        if (begin % c.grain != 0 || ((end - begin) % c.grain != 0 && end != c.count)) ++bad_ranges;
        for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
      }, c.per_thread);
      for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].exchange(0), 1) << "loop " << loop << " index " << i;
    }
    EXPECT_EQ(bad_ranges.load(), 0);
  }
}

// A range that stalls (a thread the machine has descheduled) delays only its own loop, which
// still waits for it; the workers that slept through a loop join the next one correctly.
TEST(ThreadPool, StalledAndSleepingWorkersLeaveLoopsWhole) {
  ThreadPool pool(4);
  std::vector<std::atomic<int>> hits(64);
  for (int loop = 0; loop < 40; ++loop) {
    if (loop % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // workers go to sleep
    pool.parallel_for(64, 1, [&](int64_t begin, int64_t end) {
      if (begin == 0 && loop % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
    });
    for (auto& h : hits) ASSERT_EQ(h.exchange(0), 1) << "loop " << loop;
  }
}

}  // namespace
}  // namespace llm_engine
