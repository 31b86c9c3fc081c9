#pragma once

#include <chrono>
#include <string>

#include "first_mate/first_mate.h"
#include "first_mate/remote_chat.h"

namespace voruduv_studio::ollama {

// The back end for an Ollama-style server: POST {endpoint}/api/chat, one non-streaming call.
class OllamaClient final : public first_mate::FirstMate {
 public:
  OllamaClient(std::string endpoint, std::string model,
               std::chrono::milliseconds limit = remote_chat::kCallLimit);
  Result<std::string> chat(const first_mate::ChatRequest& request) const override;

 private:
  const std::string endpoint_;
  const std::string model_;
  const std::chrono::milliseconds limit_;
};

// The model's text in a parsed reply body: {"message":{"content"}}.
Result<std::string> reply_text(const utils::json::Json& reply);

}  // namespace voruduv_studio::ollama
