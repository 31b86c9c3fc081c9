/*
 * Turns the raw logits of one decoding step into the distribution the next token is picked from,
 * and describes the token once picked. The rules set disallowed entries to -inf, a log-softmax
 * spreads the probability over what is left, and a last comparison may then drop all text.
 * token_data reads both vectors of the resulting NextToken, so it must follow
 * next_token_distribution with the same vocabulary. raw_probability bypasses the rules and works
 * on the untouched logits.
 */
#include "logit_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "ops.h"
#include "timestamps.h"

namespace whisper_engine::detail {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The id of the lone space, removed with eot at a window's first step.
constexpr int32_t kSpaceToken = 220;

// exp that gives exactly 0 for removed (-inf) entries; vectorises.
inline float exp_or_zero(float v) { return v == kNegInf ? 0.0f : fast_exp(v); }

// Subtracting the maximum first makes the largest term exp(0) = 1, so large logits cannot overflow
// the sum.
void log_softmax(std::vector<float>& x) {
  float max_value = kNegInf;
  for (float v : x) max_value = std::max(max_value, v);
  float sum = 0.0f;
  for (float v : x) sum += exp_or_zero(v - max_value);
  const float log_sum = std::log(sum) + max_value;
  for (float& v : x) v -= log_sum;  // -inf stays -inf
}

}  // namespace

void next_token_distribution(const Vocabulary& vocab, const FullParams& params,
                             std::span<const float> raw, float temperature, const SequenceState& seq,
                             std::span<const int32_t> non_speech, NextToken& out) {
  const SpecialTokens& s = vocab.special();
  const int32_t n_vocab = vocab.n_vocab();
  std::vector<float>& logits = out.logprobs;
  logits.assign(raw.begin(), raw.end());
  // At temperature 0 the logits are used unscaled, which avoids a division by zero.
  if (temperature > 0.0f) {
    for (float& v : logits) v /= temperature;
  }
  // Half-open range, clamped to the vocabulary, so an id below 0 or past the end removes nothing.
  auto remove = [&](int32_t from, int32_t to) {
    for (int32_t i = std::max(from, 0); i < std::min(to, n_vocab); ++i) logits[static_cast<size_t>(i)] = kNegInf;
  };
  const bool first = seq.tokens.empty();

  if (first && params.suppress_blank) {
    remove(s.eot, s.eot + 1);
    remove(kSpaceToken, kSpaceToken + 1);
  }
  for (int32_t id : {s.not_timestamps, s.sot, s.nosp, s.solm, s.translate, s.transcribe, s.prev}) {
    remove(id, id + 1);
  }
  remove(s.sot + 1, s.sot + 101);
  if (params.suppress_non_speech) {
    for (int32_t id : non_speech) remove(id, id + 1);
  }

  // Timestamps come in pairs: after one, another; after a pair, text.
  if (!first && vocab.is_timestamp(seq.tokens.back().id)) {
    // A lone timestamp at the start of the window counts as a pair, so text follows it.
    const bool pair = seq.tokens.size() < 2 || vocab.is_timestamp(seq.tokens[seq.tokens.size() - 2].id);
    if (pair) {
      remove(s.beg, n_vocab);
    } else {
      // The range stops short of eot, so the window may also end here instead of closing the pair.
      remove(0, s.eot);
    }
  }
  if (first) {
    // Rounded because 0.02f is inexact; a limit of 1.0 gives 50, so beg + 50 is the last timestamp
    // allowed.
    const int32_t max_initial = static_cast<int32_t>(std::lround(params.max_initial_ts / 0.02f));
    remove(s.beg + max_initial + 1, n_vocab);
  }
  // Timestamps never go back.
  if (seq.has_timestamp) remove(s.beg, s.beg + seq.seek_delta / 2);

  log_softmax(logits);

  // When the timestamps together outweigh every text token, a timestamp must come next.
  double ts_sum = 0.0;
  for (int32_t i = s.beg; i < n_vocab; ++i) {
    const float v = logits[static_cast<size_t>(i)];
    if (v != kNegInf) ts_sum += std::exp(static_cast<double>(v));
  }
  float max_text = kNegInf;
  for (int32_t i = 0; i < s.beg; ++i) max_text = std::max(max_text, logits[static_cast<size_t>(i)]);
  // The timestamp total is held against the single best entry below beg: four timestamps at 0.1
  // (0.4) beat a best text token of 0.35, though none would win alone.
  if (ts_sum > 0.0 && std::log(ts_sum) > max_text) remove(0, s.beg);

  out.probs.resize(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) out.probs[i] = exp_or_zero(logits[i]);
}

TokenData token_data(const Vocabulary& vocab, const NextToken& next, int32_t id) {
  const int32_t beg = vocab.special().beg;
  TokenData t;
  t.id = id;
  t.p = next.probs[static_cast<size_t>(id)];
  t.plog = next.logprobs[static_cast<size_t>(id)];
  double sum = 0.0;
  // Below any probability, so the first timestamp is taken even when all of them are 0.
  float best = -1.0f;
  int32_t best_id = beg;
  for (int32_t i = beg; i < vocab.n_vocab(); ++i) {
    const float p = next.probs[static_cast<size_t>(i)];
    sum += p;
    if (p > best) {
      best = p;
      best_id = i;
    }
  }
  t.ptsum = static_cast<float>(sum);
  if (id >= beg) {
    t.tid = id;
    t.pt = t.p;
  } else {
    t.tid = best_id;
    // Share of the timestamp mass: best 0.1 of 0.4 gives 0.25. The small term prevents 0 / 0 when
    // every timestamp was removed.
    t.pt = static_cast<float>(best / (sum + 1e-10));
  }
  t.vlen = text_weight(vocab.text(id));
  return t;
}

std::vector<int32_t> non_speech_tokens(const Vocabulary& vocab) {
  // Symbols and bracket runs that stand for sound effects or captions rather than speech.
  static constexpr std::string_view kSymbols[] = {
      "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^",
      "_", "`", "{", "|", "}", "~", "「", "」", "『", "』", "<<", ">>", "<<<", ">>>", "--",
      "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪",
      "♪♪♪", "♩", "♪", "♫", "♬", "♭", "♮", "♯"};
  std::vector<int32_t> ids;
  const SpecialTokens& s = vocab.special();
  for (int32_t id = 0; id < s.eot; ++id) {
    std::string text = vocab.text(id);
    // One leading space is dropped so that "(" and " (" both match; the comparison is with the
    // whole text, so "(a" is kept.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.empty()) continue;
    for (std::string_view symbol : kSymbols) {
      if (text == symbol) {
        ids.push_back(id);
        break;
      }
    }
  }
  return ids;
}

float raw_probability(std::span<const float> raw, int32_t id) {
  float max_value = kNegInf;
  for (float v : raw) max_value = std::max(max_value, v);
  double sum = 0.0;
  // Shifted by the maximum against overflow, as in log_softmax; the shift cancels in the quotient
  // below.
  for (float v : raw) sum += std::exp(static_cast<double>(v - max_value));
  return static_cast<float>(std::exp(static_cast<double>(raw[static_cast<size_t>(id)] - max_value)) / sum);
}

}  // namespace whisper_engine::detail
