#pragma once

#include <memory>
#include <string>

#include "utils/error.h"

namespace voruduv_studio::first_mate {

// One language-model request: the pass's instructions, the material it works on, and whether
// the reply must be a single JSON object.
struct ChatRequest {
  std::string system;
  std::string user;
  bool json = false;
};

// The language-model back end. `chat` blocks the calling thread until the reply or a failure;
// it never retries. Each call is independent: the model sees the system and the user message
// only. The reply is handed back untrimmed and unparsed.
class FirstMate {
 public:
  virtual ~FirstMate() = default;
  virtual Result<std::string> chat(const ChatRequest& request) const = 0;
};

}  // namespace voruduv_studio::first_mate
