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
  // How long the answer to this failure is held back before it is written.
  std::chrono::milliseconds hold{0};
};

// Counts failed tokens per client address: five failures within a 60 s window that opens at the
// first one lock the address for 60 s. A lock only slows the wrong tokens down: their answers are
// held back, one a second for each address, however many connections carry them, and never longer
// than kMaxHold, so few wait at once. It never refuses a right token, which no page can send,
// while a wrong one any page can. Successes are not counted and clear nothing, so a token that
// passes cannot buy more guesses at another. One instance is shared by both servers.
// Thread-safe. Entries whose window, lock and held answers have all run out are dropped as the map
// grows, which changes no outcome: such an entry behaves exactly like a missing one.
class RateLimiter {
 public:
  static constexpr uint32_t kMaxFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kLock{60};
  static constexpr std::chrono::milliseconds kHoldStep{1000};
  static constexpr std::chrono::milliseconds kMaxHold{10000};

  explicit RateLimiter(Clock clock = steady_clock());

  // Read-only: whether the address is locked now, and the whole seconds left (at least 1).
  LimitDecision check(const IpAddr& address) const;
  // Counts a wrong token; a locked address's answer comes with its hold.
  LimitDecision record_failure(const IpAddr& address);

  size_t tracked_addresses() const;

 private:
  struct Entry {
    Instant window_start;
    uint32_t failures = 0;
    std::optional<Instant> locked_until;
    // When the last held answer of this address goes out.
    Instant released_at{};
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
