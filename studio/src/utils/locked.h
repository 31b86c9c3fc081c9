#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace voruduv_studio::utils {

// One value behind its own reader-writer lock. Readers get a copy and writers replace the whole
// value, so the lock is held only for the copy and no caller ever holds it across other work.
template <typename T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
  }  // the old value is freed here, after the lock is released

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace voruduv_studio::utils
