#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace voruduv_studio::httpserver {

// Caps the long-lived event streams: each one holds a server thread for as long as it lasts, so
// without a cap enough subscribers would leave no thread for ordinary requests. Thread-safe.
class StreamSlots {
 public:
  explicit StreamSlots(size_t capacity) : capacity_(capacity) {}

  // Held by a stream for its lifetime; gives the slot back when destroyed.
  class Slot {
   public:
    explicit Slot(std::atomic<size_t>& used) : used_(&used) {}
    Slot(Slot&& other) noexcept : used_(std::exchange(other.used_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (used_ != nullptr) used_->fetch_sub(1);
    }

   private:
    std::atomic<size_t>* used_;
  };

  // None when every slot is taken.
  std::optional<Slot> try_acquire() {
    size_t current = used_.load();
    while (current < capacity_) {
      if (used_.compare_exchange_weak(current, current + 1)) return Slot(used_);
    }
    return std::nullopt;
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> used_{0};
};

}  // namespace voruduv_studio::httpserver
