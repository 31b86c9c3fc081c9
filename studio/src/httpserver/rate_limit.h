#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>

#include "httpserver/ip_addr.h"

namespace voruduv_studio::httpserver::rate_limit {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock; tests pass their own to move time without sleeping.
using Clock = std::function<Instant()>;
Clock steady_clock();

struct LimitDecision {
  bool locked = false;
  uint64_t retry_after_s = 0;
};

// Counts failed tokens per client address: five failures within a 60 s window that opens at the
// first one lock the address for 60 s. One instance is shared by both servers. Thread-safe.
// Entries whose window and lock have both run out are dropped as the map grows, which changes no
// outcome: such an entry behaves exactly like a missing one.
class RateLimiter {
 public:
  static constexpr uint32_t kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLock{60};

  explicit RateLimiter(Clock clock = steady_clock());

  // Read-only: whether the address is locked now, and the whole seconds left (at least 1).
  LimitDecision check(const IpAddr& address) const;
  LimitDecision record_failure(const IpAddr& address);
  // A success wipes the count and any lock.
  void clear(const IpAddr& address);

  size_t tracked_addresses() const;

 private:
  struct Entry {
    Instant window_start;
    uint32_t failures = 0;
    std::optional<Instant> locked_until;
  };
  void prune_locked(Instant now);

  const Clock clock_;
  // Guarded by mutex_.
  mutable std::shared_mutex mutex_;
  std::map<IpAddr, Entry> entries_;
  size_t prune_at_ = 64;
};

// Caps pairing requests per client address per minute in fixed windows; every call counts,
// refused ones included. One instance per server. Thread-safe; expired windows are dropped as the
// map grows.
class PairRateLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{60};

  explicit PairRateLimiter(uint32_t limit_per_min, Clock clock = steady_clock());

  // `locked` means refused; `retry_after_s` is meaningful only then.
  LimitDecision check_and_record(const IpAddr& address);

  uint32_t limit_per_min() const { return limit_; }
  size_t tracked_addresses() const;

 private:
  struct Entry {
    Instant window_start;
    uint32_t count = 0;
  };
  void prune_locked(Instant now);

  const uint32_t limit_;
  const Clock clock_;
  // Guarded by mutex_.
  mutable std::shared_mutex mutex_;
  std::map<IpAddr, Entry> entries_;
  size_t prune_at_ = 64;
};

}  // namespace voruduv_studio::httpserver::rate_limit
