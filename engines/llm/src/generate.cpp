/*
 * Turns a prompt into text by greedy decoding: the session yields logits, the largest one names
 * the next token, and that token is decoded to get the next logits. An optional JSON constraint
 * narrows the choice before each pick and is told of each token taken. The loop ends with a stop
 * reason, or with an error if decoding fails or no token can be picked. The chat entry point
 * builds the prompt, sizes a new session for it and runs the same loop.
 */
#include "llm_engine/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "json_constraint.h"
#include "llm_engine/tensor_type.h"
#include "simd.h"

namespace llm_engine {
namespace {

// Scans once and returns -1 if each value is disallowed or not a number. Ties go to the lowest
// index. A given mask must be at least as long as the logits.
TokenId argmax(std::span<const float> logits, const std::vector<bool>* allowed) {
  TokenId best = -1;
  float best_value = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (allowed && !(*allowed)[i]) continue;
    if (std::isnan(logits[i])) continue;
    // The best < 0 test lets the first usable value win whatever its size, even negative infinity.
    if (best < 0 || logits[i] > best_value) {
      best = static_cast<TokenId>(i);
      best_value = logits[i];
    }
  }
  return best;
}

// A scalar scan runs at a few cycles a logit, which on a large vocabulary costs a few percent of
// a generated token: the largest value first, eight lanes at a time, then its first place.
LLM_AVX2 TokenId argmax_avx2(std::span<const float> logits) {
  const float* x = logits.data();
  const int64_t n = static_cast<int64_t>(logits.size());
  // max_ps keeps its second operand when the first is not a number, so those never win.
  __m256 top[4] = {_mm256_set1_ps(-INFINITY), _mm256_set1_ps(-INFINITY), _mm256_set1_ps(-INFINITY),
                   _mm256_set1_ps(-INFINITY)};
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int k = 0; k < 4; ++k) top[k] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * k), top[k]);
  }
  for (; i + 8 <= n; i += 8) top[0] = _mm256_max_ps(_mm256_loadu_ps(x + i), top[0]);
  float largest = simd::hmax(_mm256_max_ps(_mm256_max_ps(top[0], top[1]), _mm256_max_ps(top[2], top[3])));
  for (; i < n; ++i) {
    if (x[i] > largest) largest = x[i];
  }
  // The second scan finds where the maximum sits. The lowest set bit is the earliest lane, so a
  // mask of 00101000 gives lane 3 and ties resolve as in argmax.
  const __m256 wanted = _mm256_set1_ps(largest);
  for (i = 0; i + 8 <= n; i += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), wanted, _CMP_EQ_OQ));
    if (hits != 0) return static_cast<TokenId>(i + __builtin_ctz(static_cast<unsigned>(hits)));
  }
  for (; i < n; ++i) {
    if (x[i] == largest) return static_cast<TokenId>(i);
  }
  return -1;  // nothing but values that are not numbers
}

}  // namespace

TokenId greedy_token(std::span<const float> logits) {
  if (simd_kernels_active()) return argmax_avx2(logits);
  return argmax(logits, nullptr);
}

Result<Generation> generate(Session& session, std::span<const TokenId> prompt, const GenerateOptions& options) {
  const Tokenizer& tokenizer = session.model().tokenizer();
  if (prompt.empty()) return fail(ErrorKind::kInvalid, "the prompt is empty");
  // Tokens already in the session use up context too, so only the remainder is open to the prompt.
  if (session.position() + static_cast<int64_t>(prompt.size()) > session.context()) {
    return fail(ErrorKind::kInvalid, fmt::format("prompt of {} tokens does not fit the context of {} tokens",
                                                 prompt.size(), session.context() - session.position()));
  }
  std::optional<JsonConstraint> constraint;
  if (options.json_object) constraint.emplace(tokenizer);
  std::vector<bool> allowed;
  Generation out;
  auto logits = session.decode(prompt);
  if (!logits) return wrap(std::move(logits), "processing the prompt");
  // At the top of each round, logits belong to the last decoded token and n tokens have been
  // emitted. A cap of zero therefore still decodes the prompt but returns no tokens.
  for (int n = 0;; ++n) {
    if (options.cancel && options.cancel->load(std::memory_order_relaxed)) {
      out.stop = StopReason::kCancelled;
      break;
    }
    if (n >= options.max_new_tokens) {
      out.stop = StopReason::kMaxTokens;
      break;
    }
    if (constraint) {
      // Keep room to close the object within the cap and the context.
      const int64_t room = std::min<int64_t>(options.max_new_tokens - n, session.context() - session.position());
      // One place goes to the token about to be picked. With 10 tokens left under the cap and 6 in
      // the context, room is 6 and the constraint is told 5.
      constraint->allowed(allowed, static_cast<int>(room - 1));
    }
    const TokenId next = constraint ? argmax(*logits, &allowed) : greedy_token(*logits);
    if (next < 0) return fail(ErrorKind::kInternal, "no token is allowed");
    out.tokens.push_back(next);
    // The end token stays in out.tokens but adds nothing to out.text.
    if (tokenizer.is_end_of_generation(next)) {
      out.stop = StopReason::kEndOfGeneration;
      break;
    }
    out.text += tokenizer.piece(next);
    if (constraint) {
      constraint->accept(next);
      if (constraint->finished()) {
        out.stop = StopReason::kJsonComplete;
        break;
      }
    }
    // Checked after the pick, so the last token is returned even though there is no room to decode
    // it.
    if (session.position() >= session.context()) {
      out.stop = StopReason::kContextFull;
      break;
    }
    const TokenId one[] = {next};
    logits = session.decode(one);
    if (!logits) return wrap(std::move(logits), "generating");
  }
  return out;
}

Result<Generation> chat(const Model& model, const ChatRequest& request) {
  const std::vector<TokenId> prompt = model.chat_prompt(request.system, request.user);
  const int64_t limit = model.info().context_length;
  if (static_cast<int64_t>(prompt.size()) > limit) {
    return fail(ErrorKind::kInvalid, fmt::format("prompt of {} tokens does not fit the context of {} tokens", prompt.size(), limit));
  }
  // The session gets only the context this request can use. With a limit of 4096 and a cap of 512,
  // a 100-token prompt gets 612 and a 4000-token prompt gets 4096.
  const int64_t context = std::min<int64_t>(limit, static_cast<int64_t>(prompt.size()) + std::max(request.options.max_new_tokens, 1));
  auto session = Session::create(model, SessionOptions{context, request.threads});
  if (!session) return std::unexpected(session.error());
  return generate(**session, prompt, request.options);
}

}  // namespace llm_engine
