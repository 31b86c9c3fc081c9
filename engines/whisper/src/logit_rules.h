#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "whisper_engine/transcribe.h"
#include "whisper_engine/vocabulary.h"

namespace whisper_engine::detail {

// What the rules need to know of one decoded sequence of the current window.
struct SequenceState {
  std::span<const TokenData> tokens;  // this window's tokens so far
  bool has_timestamp = false;
  int32_t seek_delta = 0;
};

// The distribution of the next token, after the suppression and timestamp rules.
struct NextToken {
  std::vector<float> logprobs;  // -inf where removed
  std::vector<float> probs;     // exp(logprobs); not renormalised after text removal
};

// Applies the rules to raw logits (divided by `temperature` when above 0) and fills `out`.
// `non_speech` lists the ids removed when params.suppress_non_speech is on.
void next_token_distribution(const Vocabulary& vocab, const FullParams& params,
                             std::span<const float> raw, float temperature, const SequenceState& seq,
                             std::span<const int32_t> non_speech, NextToken& out);

// The token data of choosing `id` from a distribution (p, plog, tid, pt, ptsum, vlen).
TokenData token_data(const Vocabulary& vocab, const NextToken& next, int32_t id);

// Ids whose text is only symbols or punctuation that never stands for speech.
std::vector<int32_t> non_speech_tokens(const Vocabulary& vocab);

// Softmax probability of `id` under the raw logits.
float raw_probability(std::span<const float> raw, int32_t id);

}  // namespace whisper_engine::detail
