/*
 * Counts events per client address and says when an address must wait. `RateLimiter` counts
 * failures and locks an address for a fixed time once it reaches the limit, spacing out the
 * answers it then gets; `PairRateLimiter` counts every call in a window and refuses those over the
 * limit. Each keeps its entries in a map behind a reader-writer mutex, takes time from an injected
 * clock, and prunes stale entries when a new address brings the map to a threshold.
 */
#include "httpserver/rate_limit.h"

#include <algorithm>
#include <mutex>

namespace voruduv_studio::httpserver::rate_limit {
namespace {

// Whole seconds from now until `end`, rounded down and raised to at least 1.
uint64_t seconds_left(Instant now, Instant end) {
  // With 1.9 seconds left this gives 1, and with 0.3 left it gives 0, which the next line raises
  // to 1 so that a client is not told to retry at once.
  auto left = std::chrono::floor<std::chrono::seconds>(end - now).count();
  return static_cast<uint64_t>(std::max<int64_t>(left, 1));
}

constexpr size_t kMinPruneSize = 64;

// The next answer of a locked address leaves a step after the one before it.
std::chrono::milliseconds hold_answer(Instant& released_at, Instant now) {
  // Guesses sent in parallel queue up: if the address has nothing pending, the first answer waits
  // one step and a second at the same instant waits two.
  Instant release = std::max(now, released_at) + RateLimiter::kHoldStep;
  // The cap bounds how long one reply is held, so past it further answers share the longest wait
  // instead of queueing on.
  if (release - now > RateLimiter::kMaxHold) release = now + RateLimiter::kMaxHold;
  released_at = release;
  return std::chrono::ceil<std::chrono::milliseconds>(release - now);
}

}  // namespace

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

RateLimiter::RateLimiter(Clock clock) : clock_(std::move(clock)) {}


LimitDecision RateLimiter::check(const IpAddr& address) const {
  Instant now = clock_();
  std::shared_lock lock(mutex_);
  auto it = entries_.find(address);
  // An expired lock is only ignored here, since a shared lock allows no writes; `record_failure`
  // clears it.
  if (it != entries_.end() && it->second.locked_until && now < *it->second.locked_until) {
    return {true, seconds_left(now, *it->second.locked_until)};
  }
  return {false, 0};
}

LimitDecision RateLimiter::record_failure(const IpAddr& address) {
  Instant now = clock_();
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(address, Entry{now, 0, std::nullopt, now});
  Entry& entry = it->second;
  if (entry.locked_until) {
    if (now < *entry.locked_until) {
      // A failure during the lock moves the next answer back but leaves `locked_until` alone, so
      // guessing on does not lengthen the lock.
      return {true, seconds_left(now, *entry.locked_until), hold_answer(entry.released_at, now)};
    }
    // The lock has run out, so this failure starts a new window and counts as its first.
    entry.locked_until.reset();
    entry.failures = 0;
    entry.window_start = now;
  }
  if (now - entry.window_start > kWindow) {
    entry.failures = 0;
    entry.window_start = now;
  }
  entry.failures += 1;
  LimitDecision decision{false, static_cast<uint64_t>(kLock.count())};
  if (entry.failures >= kMaxFailures) {
    entry.locked_until = now + kLock;
    decision.locked = true;
    decision.hold = hold_answer(entry.released_at, now);
  }
  // Only a new address can grow the map, so only then is its size checked. The entry just added
  // survives, because its window starts now.
  if (inserted && entries_.size() >= prune_at_) prune_locked(now);
  return decision;
}

size_t RateLimiter::tracked_addresses() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void RateLimiter::prune_locked(Instant now) {
  std::erase_if(entries_, [now](const auto& item) {
    const Entry& e = item.second;
    bool lock_over = !e.locked_until || now >= *e.locked_until;
    // An entry goes only once it can no longer affect an answer: its lock is over, its last held
    // reply is due and its window has passed.
    return lock_over && now >= e.released_at && now - e.window_start > kWindow;
  });
  // Doubling keeps the full scans rare as the map grows: 100 survivors put the next scan at 200
  // entries, while 10 put it at the minimum of 64.
  prune_at_ = std::max(kMinPruneSize, entries_.size() * 2);
}

PairRateLimiter::PairRateLimiter(uint32_t limit_per_min, Clock clock)
    : limit_(limit_per_min), clock_(std::move(clock)) {}

LimitDecision PairRateLimiter::check_and_record(const IpAddr& address) {
  Instant now = clock_();
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(address, Entry{now, 0});
  Entry& entry = it->second;
  // The window is fixed, not sliding: it opens with the first call and the count starts again once
  // it has passed.
  if (now - entry.window_start > kWindow) {
    entry.count = 0;
    entry.window_start = now;
  }
  // Stops at the maximum, as wrapping to zero would let a blocked address back in.
  if (entry.count < UINT32_MAX) entry.count += 1;
  LimitDecision decision;
  // The call that reaches the limit still passes: with a limit of 5, the sixth call in a window is
  // the first refused.
  if (entry.count > limit_) {
    Instant end = entry.window_start + kWindow;
    decision.locked = true;
    // The reset above needs more than a full window, so at exactly `end` the old count still holds
    // and the wait is given as 1 second.
    decision.retry_after_s = now >= end ? 1 : seconds_left(now, end);
  }
  if (inserted && entries_.size() >= prune_at_) prune_locked(now);
  return decision;
}

size_t PairRateLimiter::tracked_addresses() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void PairRateLimiter::prune_locked(Instant now) {
  std::erase_if(entries_,
                [now](const auto& item) { return now - item.second.window_start > kWindow; });
  prune_at_ = std::max(kMinPruneSize, entries_.size() * 2);
}

}  // namespace voruduv_studio::httpserver::rate_limit
