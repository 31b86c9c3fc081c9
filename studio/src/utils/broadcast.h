#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace voruduv_studio::utils {

// What one receive gave.
template <typename T>
struct Received {
  enum class Status {
    kValue,     // `value` holds the next value
    kLagged,    // `missed` values were lost; the next receive continues with the oldest kept
    kTimedOut,  // nothing arrived within the timeout
    kStopped,   // the stop token was triggered
  };
  Status status = Status::kTimedOut;
  std::optional<T> value;
  uint64_t missed = 0;
};

// A bounded many-to-many channel where every receiver sees every value sent after it subscribed.
// The channel keeps the last `capacity` values; a receiver that falls further behind loses the
// oldest and is told how many, so the sender never waits for anyone. A send with no receiver is
// dropped. Copies of a Broadcast share one channel; all of it is safe from any thread, and values
// cross threads as copies.
template <typename T>
class Broadcast {
  struct Channel;

 public:
  class Receiver;

  explicit Broadcast(size_t capacity) : channel_(std::make_shared<Channel>(capacity)) {}

  // Returns how many receivers will see the value; 0 means it was dropped.
  size_t send(T value) const {
    size_t receivers = 0;
    {
      std::lock_guard lock(channel_->mutex);
      receivers = channel_->receivers;
      if (receivers == 0) return 0;
      channel_->values.push_back(std::move(value));
      ++channel_->end;
      if (channel_->values.size() > channel_->capacity) channel_->values.pop_front();
    }
    channel_->arrived.notify_all();
    return receivers;
  }

  // A receiver that starts with the next value sent.
  Receiver subscribe() const { return Receiver(channel_); }

  size_t receiver_count() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->receivers;
  }

  // Move-only; stops counting as a receiver when destroyed. One thread at a time per receiver;
  // a moved-from receiver must not be used.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : channel_(std::move(other.channel_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits until a value arrives, `timeout` passes or `stop` is requested.
    Received<T> recv_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
      std::unique_lock lock(channel_->mutex);
      const bool ready =
          channel_->arrived.wait_for(lock, stop, timeout, [&] { return cursor_ != channel_->end; });
      if (!ready) return stopped_or_timed_out(stop);
      return take();
    }

    // Waits until a value arrives or `stop` is requested.
    Received<T> recv(std::stop_token stop) {
      std::unique_lock lock(channel_->mutex);
      const bool ready =
          channel_->arrived.wait(lock, stop, [&] { return cursor_ != channel_->end; });
      if (!ready) return stopped_or_timed_out(stop);
      return take();
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
      std::lock_guard lock(channel_->mutex);
      cursor_ = channel_->end;
      ++channel_->receivers;
    }

    void release() {
      if (!channel_) return;
      std::lock_guard lock(channel_->mutex);
      --channel_->receivers;
      channel_.reset();
    }

    static Received<T> stopped_or_timed_out(const std::stop_token& stop) {
      Received<T> out;
      out.status =
          stop.stop_requested() ? Received<T>::Status::kStopped : Received<T>::Status::kTimedOut;
      return out;
    }

    // Called with the lock held and at least one value past the cursor.
    Received<T> take() {
      Received<T> out;
      const uint64_t begin = channel_->end - channel_->values.size();
      if (cursor_ < begin) {
        out.status = Received<T>::Status::kLagged;
        out.missed = begin - cursor_;
        cursor_ = begin;
        return out;
      }
      out.status = Received<T>::Status::kValue;
      out.value = channel_->values[cursor_ - begin];
      ++cursor_;
      return out;
    }

    std::shared_ptr<Channel> channel_;
    uint64_t cursor_ = 0;  // sequence number of the next value this receiver wants
  };

 private:
  struct Channel {
    explicit Channel(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable_any arrived;
    // Guarded by mutex: the kept values, whose last has sequence number end - 1.
    std::deque<T> values;
    uint64_t end = 0;
    size_t receivers = 0;
  };

  std::shared_ptr<Channel> channel_;
};

}  // namespace voruduv_studio::utils
