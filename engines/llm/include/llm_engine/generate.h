#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm_engine/error.h"
#include "llm_engine/model.h"
#include "llm_engine/session.h"

namespace llm_engine {

// New tokens a generation may add unless the caller asks otherwise, so a model that never ends
// its turn cannot hold the caller forever.
constexpr int kDefaultMaxNewTokens = 2048;

struct GenerateOptions {
  int max_new_tokens = kDefaultMaxNewTokens;
  // Only tokens that keep the output a prefix of one JSON object; stops when it closes.
  bool json_object = false;
  // Checked before every token; when set, generation stops with what it has.
  const std::atomic<bool>* cancel = nullptr;
};

enum class StopReason { kEndOfGeneration, kJsonComplete, kMaxTokens, kContextFull, kCancelled };

struct Generation {
  std::vector<TokenId> tokens;  // new tokens, an ending end-of-generation token included
  std::string text;             // their text, without the end-of-generation token
  StopReason stop = StopReason::kEndOfGeneration;
};

// The token greedy decoding takes: the highest logit, the lowest id on ties; logits that are not
// numbers never win, and -1 comes back when no logit is a number.
TokenId greedy_token(std::span<const float> logits);

// Greedy decoding (highest logit, lowest id on ties) after `prompt`, on a fresh session.
// A prompt that does not fit the session's context is an error.
Result<Generation> generate(Session& session, std::span<const TokenId> prompt, const GenerateOptions& options);

struct ChatRequest {
  std::string system;
  std::string user;
  GenerateOptions options;
  int threads = 0;  // 0: one per core
};

// Renders the request with the model's chat format and generates the reply on a session sized
// for the prompt and the token cap (within the model's context).
Result<Generation> chat(const Model& model, const ChatRequest& request);

}  // namespace llm_engine
