#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace voruduv_studio::utils {

// A bounded multi-producer, single-consumer channel. Senders are copied freely; the channel
// closes when the last sender is gone, and the receiver then drains what is left and ends.
template <typename T>
class Channel {
  struct Core {
    std::mutex mutex;
    std::condition_variable_any ready;
    // Guarded by mutex.
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_gone = false;
    const size_t capacity;
    explicit Core(size_t cap) : capacity(cap) {}
  };

 public:
  enum class SendResult { kSent, kFull, kClosed };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add(1); }
    Sender(const Sender& other) : core_(other.core_) { add(1); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (core_) add(-1);
    }

    // Never waits: a full queue or a receiver that is gone is the caller's failure to handle.
    SendResult try_send(T value) const {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return SendResult::kClosed;
      if (core_->queue.size() >= core_->capacity) return SendResult::kFull;
      core_->queue.push_back(std::move(value));
      core_->ready.notify_one();
      return SendResult::kSent;
    }

   private:
    void add(int delta) {
      std::lock_guard lock(core_->mutex);
      core_->senders = static_cast<size_t>(static_cast<long>(core_->senders) + delta);
      if (core_->senders == 0) core_->ready.notify_all();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
    }

    // The next message; none once every sender is gone and the queue is empty, or on stop.
    std::optional<T> receive(std::stop_token stop) {
      std::unique_lock lock(core_->mutex);
      core_->ready.wait(lock, stop,
                        [this] { return !core_->queue.empty() || core_->senders == 0; });
      if (core_->queue.empty()) return std::nullopt;
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      return value;
    }

   private:
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace voruduv_studio::utils
