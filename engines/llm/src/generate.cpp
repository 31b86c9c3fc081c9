#include "llm_engine/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "json_constraint.h"

namespace llm_engine {
namespace {

TokenId argmax(std::span<const float> logits, const std::vector<bool>* allowed) {
  TokenId best = -1;
  float best_value = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (allowed && !(*allowed)[i]) continue;
    if (best < 0 || logits[i] > best_value) {
      best = static_cast<TokenId>(i);
      best_value = logits[i];
    }
  }
  return best;
}

}  // namespace

Result<Generation> generate(Session& session, std::span<const TokenId> prompt, const GenerateOptions& options) {
  const Tokenizer& tokenizer = session.model().tokenizer();
  if (prompt.empty()) return fail(ErrorKind::kInvalid, "the prompt is empty");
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
      constraint->allowed(allowed, static_cast<int>(room - 1));
    }
    const TokenId next = argmax(*logits, constraint ? &allowed : nullptr);
    if (next < 0) return fail(ErrorKind::kInternal, "no token is allowed");
    out.tokens.push_back(next);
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
  const int64_t context = std::min<int64_t>(limit, static_cast<int64_t>(prompt.size()) + std::max(request.options.max_new_tokens, 1));
  auto session = Session::create(model, SessionOptions{context, request.threads});
  if (!session) return std::unexpected(session.error());
  return generate(**session, prompt, request.options);
}

}  // namespace llm_engine
