/*
 * Talks to an OpenAI-style chat server in one blocking call. OpenAiClient::chat builds the body
 * and the optional bearer header, remote_chat::post_json sends them and parses the answer, and
 * reply_text checks the choices and returns the first one's text. Transport and status errors pass
 * through as post_json made them.
 */
#include "first_mate/openai.h"

namespace voruduv_studio::openai {
namespace {

using utils::json::Json;

constexpr remote_chat::Wording kWording{
    .send_failed = "sending OpenAI-compatible request",
    .non_2xx = "OpenAI-compatible endpoint returned non-2xx",
    .parse_failed = "parsing OpenAI-compatible response JSON",
    .timed_out = "OpenAI-compatible call timed out after 10 minutes",
    .log_target = "voruduv_studio::openai",
};

// Puts a wrongly shaped reply under the same outer phrase that post_json uses for a reply that is
// not JSON, so callers see one kind of parsing failure.
std::unexpected<Error> bad_reply(std::string why) {
  return wrap(Error(ErrorKind::kInvalid, std::move(why)), std::string(kWording.parse_failed));
}

}  // namespace

Result<std::string> reply_text(const Json& reply) {
  auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  if (choices == reply.end() || !choices->is_array()) return bad_reply("missing array `choices`");
  // Every choice must be well-formed although only the first is used.
  std::string first;
  // A flag, not a test for an empty text: with contents "" and "b" the result must stay "", not
  // become "b".
  bool have_first = false;
  for (const auto& choice : *choices) {
    auto message = choice.is_object() ? choice.find("message") : choice.end();
    if (message == choice.end() || !message->is_object()) {
      return bad_reply("choice without object `message`");
    }
    // An absent content counts as an empty text, but one that is present and null is refused
    // below.
    std::string content;
    if (auto c = message->find("content"); c != message->end()) {
      if (!c->is_string()) return bad_reply("`content` is not a string");
      content = c->get<std::string>();
    }
    if (!have_first) {
      first = std::move(content);
      have_first = true;
    }
  }
  // An empty array skips the loop and gives an empty text, not an error.
  return first;
}

OpenAiClient::OpenAiClient(std::string endpoint, std::string model, std::string api_key,
                           std::chrono::milliseconds limit)
    : endpoint_(remote_chat::trim_endpoint(std::move(endpoint))),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      limit_(limit) {}

Result<std::string> OpenAiClient::chat(const first_mate::ChatRequest& request) const {
  Json body = {{"model", model_},
               {"stream", false},
               {"messages", remote_chat::messages(request, kWording.log_target)}};
  if (request.json) body["response_format"] = {{"type", "json_object"}};
  std::vector<std::pair<std::string, std::string>> headers;
  if (!api_key_.empty()) headers.emplace_back("Authorization", "Bearer " + api_key_);

  auto reply = remote_chat::post_json(endpoint_ + "/v1/chat/completions", std::move(headers), body,
                                      kWording, limit_, request.stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply_text(*reply);
}

}  // namespace voruduv_studio::openai
