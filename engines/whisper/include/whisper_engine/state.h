#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "whisper_engine/context.h"
#include "whisper_engine/error.h"
#include "whisper_engine/mel.h"

namespace whisper_engine {

namespace detail {
struct StateData;
}

// The working memory of one transcription: thread pool, encoder activations, key/value caches.
// A State reads its Context, which must outlive it; one State serves one thread at a time.
class State {
 public:
  // Fails for a Context without weights. Uses up to `threads` threads (at least one).
  static Result<State> create(const Context& context, int threads);

  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  ~State();

  // Encodes the 30 s window of `mel` that starts at frame `offset` and prepares cross-attention.
  Status encode(const Mel& mel, int32_t offset);
  // Feeds `tokens` at positions n_past, n_past + 1, ... of the decoded sequence (earlier positions
  // stay cached) and gives the raw logits after the last one. Needs a prior encode.
  Result<std::span<const float>> decode(std::span<const int32_t> tokens, int32_t n_past);

  const Context& context() const;
  detail::StateData& data() { return *data_; }

 private:
  explicit State(std::unique_ptr<detail::StateData> data);
  std::unique_ptr<detail::StateData> data_;
};

}  // namespace whisper_engine
