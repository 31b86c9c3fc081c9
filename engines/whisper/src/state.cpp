/*
 * Encodes one window of audio and then decodes tokens against it. A State owns a StateData, which
 * holds the thread pool, buffers and caches that both steps share. encode() leaves the
 * cross-attention keys and values there, and decode() reads them, so a window must be encoded
 * first.
 */
#include "whisper_engine/state.h"

#include <algorithm>
#include <string>

#include "state_data.h"

namespace whisper_engine {

State::State(std::unique_ptr<detail::StateData> data) : data_(std::move(data)) {}
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

// StateData refers to the context without owning it, so the context must outlive the State. A
// thread count below 1 becomes 1.
Result<State> State::create(const Context& context, int threads) {
  if (!context.has_weights()) return fail("model file holds no weights");
  detail::init_blas();
  auto data = std::make_unique<detail::StateData>(context, std::max(1, threads));
  return State(std::move(data));
}

const Context& State::context() const { return data_->context; }

Status State::encode(const Mel& mel, int32_t offset) {
  detail::StateData& s = *data_;
  const Hyperparams& hp = s.context.hparams();
  if (mel.n_mel != hp.n_mels) {
    return fail("mel has " + std::to_string(mel.n_mel) + " bands, model " + std::to_string(hp.n_mels));
  }
  if (offset < 0) return fail("negative mel offset");
  detail::encode(s.context.weights(), hp, mel, offset, *s.pool, s.scratch, s.encoder);
  detail::compute_cross_kv(s.context.weights(), hp, s.encoder.x.data(), *s.pool, s.scratch,
                           s.encoder.h.data(), s.cross);
  s.has_window = true;
  return {};
}

Result<std::span<const float>> State::decode(std::span<const int32_t> tokens, int32_t n_past) {
  detail::StateData& s = *data_;
  const Hyperparams& hp = s.context.hparams();
  if (!s.has_window) return fail("decoding before any window was encoded");
  if (s.cache.k.empty()) s.cache.init(hp.n_text_layer, hp.n_text_ctx, hp.n_text_state);
  if (tokens.empty()) return fail("no tokens to decode");
  // Summed in 64 bits so that it can't overflow: in a context of 448, 440 past tokens leave room
  // for 8 more.
  if (n_past < 0 || n_past + static_cast<int64_t>(tokens.size()) > hp.n_text_ctx) {
    return fail("decoder context of " + std::to_string(hp.n_text_ctx) + " tokens exceeded");
  }
  std::vector<detail::DecoderInput> rows;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] < 0 || tokens[i] >= hp.n_vocab) return fail("token id " + std::to_string(tokens[i]) + " out of range");
    // Only the last token asks for logits.
    rows.push_back({tokens[i], n_past + static_cast<int32_t>(i), &s.cache, i + 1 == tokens.size()});
  }
  detail::decode(s.context.weights(), hp, rows, s.cross, *s.pool, s.scratch, s.decoder, s.logits);
  // A view of the state's own buffer, which the next decode() rewrites.
  return std::span<const float>(s.logits);
}

}  // namespace whisper_engine
