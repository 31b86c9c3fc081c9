#pragma once

#include <chrono>
#include <string>

#include "first_mate/first_mate.h"
#include "first_mate/remote_chat.h"

namespace voruduv_studio::openai {

// The back end for an OpenAI-style server: POST {endpoint}/v1/chat/completions, one
// non-streaming call, with a bearer key when one is set. The key is never logged.
class OpenAiClient final : public first_mate::FirstMate {
 public:
  OpenAiClient(std::string endpoint, std::string model, std::string api_key,
               std::chrono::milliseconds limit = remote_chat::kCallLimit);
  Result<std::string> chat(const first_mate::ChatRequest& request) const override;

 private:
  const std::string endpoint_;
  const std::string model_;
  const std::string api_key_;
  const std::chrono::milliseconds limit_;
};

// The model's text in a parsed reply body: the first of "choices", every one of which must be well-formed.
Result<std::string> reply_text(const utils::json::Json& reply);

}  // namespace voruduv_studio::openai
