/*
 * Builds complete chat reply bodies for the fake server to send. The caller's text becomes an
 * assistant message, found under "message" in the Ollama shape and under the first element of
 * "choices" in the OpenAI shape.
 */
#include "fakes/fake_llm_server.h"

#include "utils/json.h"

namespace voruduv_studio::testing {

std::string FakeLlmServer::ollama_reply(const std::string& content) {
  utils::json::Json body = {{"model", "m"},
                            {"message", {{"role", "assistant"}, {"content", content}}},
                            {"done", true}};
  return utils::json::dump(body);
}

std::string FakeLlmServer::openai_reply(const std::string& content) {
  utils::json::Json body = {
      {"id", "x"},
      {"choices",
       utils::json::Json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return utils::json::dump(body);
}

}  // namespace voruduv_studio::testing
