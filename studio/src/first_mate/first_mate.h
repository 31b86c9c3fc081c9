#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "utils/error.h"

namespace voruduv_studio::first_mate {

// One language-model request: the pass's instructions, the material it works on, and whether
// the reply must be a single JSON object.
struct ChatRequest {
  std::string system;
  std::string user;
  bool json = false;
  // A stop request (the worker shutting down) abandons the request instead of waiting for it.
  std::stop_token stop = {};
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

#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "config/knobs.h"

namespace voruduv_studio::first_mate {

// The live values a back end is built from, copied one lock at a time.
struct LiveModelSettings {
  std::string endpoint;
  std::string model;
  std::string api_key;
  static LiveModelSettings read(const config::LiveKnobs& live);
};

// Builds the back end that `llm.runtime` of `config` names: a remote client from the live
// endpoint, model and key, or the in-process model from the configuration's own model path.
// Sends nothing over the network.
Result<std::unique_ptr<FirstMate>> build(const config::Config& config,
                                         const config::LiveKnobs& live);
// The same from values already read, for a caller that must record what it built with.
Result<std::unique_ptr<FirstMate>> build(const config::Config& config,
                                         const LiveModelSettings& settings);

// An overlay adds at most this many bytes to a prompt.
inline constexpr size_t kOverlayCap = 8192;

// The standing-knowledge overlay data_root/overlays/<name>.md, or empty when there is none. An
// overlay that cannot be read logs a warning and counts as empty: a pass never fails on it.
std::string read_overlay(const std::filesystem::path& data_root, std::string_view name);

// The prompt with the trimmed overlay (cut to the cap on a character boundary) put in place of
// every "{context}", or above the prompt under a header when it has no placeholder.
std::string with_overlay(std::string_view prompt, std::string_view overlay);

}  // namespace voruduv_studio::first_mate
