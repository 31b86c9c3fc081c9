/*
 * Talks to an Ollama-style chat server in one blocking call. OllamaClient::chat builds the JSON
 * body, remote_chat::post_json sends it and parses the answer, and reply_text takes the model's
 * text out of the parsed object. Errors from post_json go back to the caller unchanged, since they
 * already carry the texts in kWording.
 */
#include "first_mate/ollama.h"

namespace voruduv_studio::ollama {
namespace {

using utils::json::Json;

constexpr remote_chat::Wording kWording{
    .send_failed = "sending Ollama request",
    .non_2xx = "Ollama returned non-2xx",
    .parse_failed = "parsing Ollama response JSON",
    .timed_out = "Ollama call timed out after 10 minutes",
    .log_target = "voruduv_studio::ollama",
};

}  // namespace

// Only the shape is checked: {"message":{"content":""}} is a success with an empty text, while a
// null or absent content fails.
Result<std::string> reply_text(const Json& reply) {
  auto message = reply.is_object() ? reply.find("message") : reply.end();
  if (message == reply.end() || !message->is_object()) {
    return wrap(Error(ErrorKind::kInvalid, "missing field `message`"), "parsing Ollama response JSON");
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) {
    return wrap(Error(ErrorKind::kInvalid, "missing string field `content`"),
                "parsing Ollama response JSON");
  }
  return content->get<std::string>();
}

OllamaClient::OllamaClient(std::string endpoint, std::string model,
                           std::chrono::milliseconds limit)
    : endpoint_(remote_chat::trim_endpoint(std::move(endpoint))),
      model_(std::move(model)),
      limit_(limit) {}

Result<std::string> OllamaClient::chat(const first_mate::ChatRequest& request) const {
  Json body = {{"model", model_},
               {"stream", false},
               {"messages", remote_chat::messages(request, kWording.log_target)}};
  // Without a JSON request the key is left out altogether rather than sent as null or empty.
  if (request.json) body["format"] = "json";

  auto reply = remote_chat::post_json(endpoint_ + "/api/chat", {}, body, kWording, limit_,
                                         request.stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply_text(*reply);
}

}  // namespace voruduv_studio::ollama
