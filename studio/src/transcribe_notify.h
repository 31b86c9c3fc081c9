#pragma once

#include <cstddef>
#include <variant>

#include "utils/broadcast.h"

namespace voruduv_studio::transcribe_notify {

// Finished transcriptions a slow subscriber may fall behind by before the oldest are lost.
inline constexpr size_t kCapacity = 64;

// One empty notice per finished transcription, counted by the desktop shell for its badge.
// Copies share the channel; safe from any thread.
class TranscribeNotifier {
 public:
  using Receiver = utils::Broadcast<std::monostate>::Receiver;

  TranscribeNotifier() : sender_(kCapacity) {}

  // Dropped when nobody has subscribed.
  void notify() const { sender_.send(std::monostate{}); }
  Receiver subscribe() const { return sender_.subscribe(); }

 private:
  utils::Broadcast<std::monostate> sender_;
};

}  // namespace voruduv_studio::transcribe_notify
