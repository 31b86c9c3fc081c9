/*
 * Sends chats through the Ollama and OpenAI-compatible clients to a fake HTTP server on this
 * machine, then compares the recorded requests and the returned text or error. Request bodies are
 * mostly compared as exact strings, so the order of the JSON keys counts too. The remaining tests
 * cover which replies are accepted, how long user text is cut, which endpoints and keys are
 * refused before anything is sent, and what a timeout reports.
 */
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_llm_server.h"
#include "first_mate/ollama.h"
#include "first_mate/openai.h"
#include "utils/json.h"

namespace voruduv_studio {
namespace {

using first_mate::ChatRequest;
using testing::FakeLlmServer;
using utils::json::Json;

// Throws if the recorded body is not JSON, which fails the test.
Json body_of(const FakeLlmServer::Recorded& r) {
  return utils::json::parse(r.body).value();
}

TEST(RemoteChat, OllamaRequestBodyAndReply) {
  FakeLlmServer server;
  server.reply(200, FakeLlmServer::ollama_reply("  reply text\n"));
  // The extra slashes must be dropped, since the path recorded below is a plain /api/chat.
  ollama::OllamaClient client(server.endpoint() + "///", "llama3");

  auto plain = client.chat({"sys", "user text", false});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The reply comes back untrimmed; spaces and the line feed are left to the caller.
  EXPECT_EQ(*plain, "  reply text\n");
  // An empty system prompt is still sent as a message with empty content. The single scripted
  // reply serves this second call as well.
  auto as_json = client.chat({"", "u", true});
  ASSERT_TRUE(as_json.has_value());

  auto requests = server.requests();
  // Stops the test here if a request is missing, as the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/chat");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(requests[0].body,
            R"({"model":"llama3","stream":false,"messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"user text"}]})");
  EXPECT_EQ(requests[1].body,
            R"({"model":"llama3","stream":false,"messages":[{"role":"system","content":""},)"
            R"({"role":"user","content":"u"}],"format":"json"})");
}

TEST(RemoteChat, OpenAiRequestBodyAuthorisationAndReply) {
  FakeLlmServer server;
  server.reply(200, FakeLlmServer::openai_reply("first"));
  // The key has a space in front and one inside to show that it is sent unchanged, which gives two
  // spaces after Bearer.
  openai::OpenAiClient keyed(server.endpoint() + "/v1", "gpt", " k y");
  ASSERT_EQ(keyed.chat({"s", "u", true}).value(), "first");
  openai::OpenAiClient keyless(server.endpoint(), "gpt", "");
  ASSERT_TRUE(keyless.chat({"s", "u", false}).has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // An endpoint already ending in /v1 gets it twice: the path is appended as it stands.
  EXPECT_EQ(requests[0].path, "/v1/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer  k y");
  // JSON mode is asked for with a response_format object here, where Ollama takes a format string.
  EXPECT_EQ(requests[0].body,
            R"({"model":"gpt","stream":false,"messages":[{"role":"system","content":"s"},)"
            R"({"role":"user","content":"u"}],"response_format":{"type":"json_object"}})");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  // An empty key leaves the header out altogether.
  EXPECT_EQ(requests[1].headers.count("Authorization"), 0u);
  EXPECT_FALSE(body_of(requests[1]).contains("response_format"));
}

TEST(RemoteChat, ReplyShapes) {
  struct Case {
    const char* name;
    bool openai;
    int status;
    std::string body;
    std::string want_text;   // when ok
    std::string want_error;  // outermost phrase when failing
  };
  // For the OpenAI shape, a missing choice or missing content is an empty answer, but a null
  // content is an error. The whole choices array is parsed, so a malformed second choice fails the
  // call though the first is usable. Ollama replies must have both message and content. A status
  // outside 2xx fails even when the body would parse, as in the 404 case.
  const Case cases[] = {
      {"openai empty choices", true, 200, R"({"choices":[]})", "", ""},
      {"openai no content", true, 200, R"({"choices":[{"message":{"role":"assistant"}}]})", "", ""},
      {"openai two choices", true, 200,
       R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a", ""},
      {"openai null content", true, 200, R"({"choices":[{"message":{"content":null}}]})", "",
       "parsing OpenAI-compatible response JSON"},
      {"openai malformed later choice", true, 200,
       R"({"choices":[{"message":{"content":"a"}},{"nope":1}]})", "",
       "parsing OpenAI-compatible response JSON"},
      {"openai not json", true, 200, "<html>", "", "parsing OpenAI-compatible response JSON"},
      {"openai 500", true, 500, R"({"choices":[]})", "",
       "OpenAI-compatible endpoint returned non-2xx"},
      {"ollama no message", false, 200, R"({"done":true})", "", "parsing Ollama response JSON"},
      {"ollama no content", false, 200, R"({"message":{"role":"assistant"}})", "",
       "parsing Ollama response JSON"},
      {"ollama 404", false, 404, FakeLlmServer::ollama_reply("x"), "", "Ollama returned non-2xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that no reply is carried over from the one before.
    FakeLlmServer server;
    server.reply(c.status, c.body);
    Result<std::string> got =
        c.openai ? openai::OpenAiClient(server.endpoint(), "m", "").chat({"s", "u"})
                 : ollama::OllamaClient(server.endpoint(), "m").chat({"s", "u"});
    // Success is told by the empty error, not by the text, because an empty text is also a valid
    // result.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().chain().front(), c.want_error);
      // The outer phrase must come with at least one cause beneath it.
      EXPECT_GE(got.error().chain().size(), 2u);
    }
  }
}

TEST(RemoteChat, UserTextCutOnCharacterBoundary) {
  FakeLlmServer server;
  server.reply(200, FakeLlmServer::ollama_reply("ok"));
  ollama::OllamaClient client(server.endpoint(), "m");
  // The limit is 320000 bytes, not characters. In the second text the two bytes of é sit at
  // offsets 319999 and 320000, so a cut at the limit would leave half a character; the whole
  // character goes and 319999 bytes remain. The first text is exactly at the limit and stays
  // whole, and the third loses one byte.
  std::string exact(320000, 'a');
  std::string over = std::string(319999, 'a') + "\xC3\xA9";  // é straddles byte 320000
  std::string ascii_over(320001, 'b');
  for (const auto& text : {exact, over, ascii_over})
    ASSERT_TRUE(client.chat({"s", text}).has_value());
  auto requests = server.requests();
  // Message 0 is the system prompt and message 1 the user text.
  auto user_of = [&](size_t i) {
    return body_of(requests[i])["messages"][1]["content"].get<std::string>();
  };
  EXPECT_EQ(user_of(0).size(), 320000u);
  EXPECT_EQ(user_of(1), std::string(319999, 'a'));
  EXPECT_EQ(user_of(2), std::string(320000, 'b'));
}

TEST(RemoteChat, RefusedEndpointsAndKeysSendNothing) {
  FakeLlmServer server;
  server.reply(200, FakeLlmServer::openai_reply("x"));
  // Keeps only the port, so that most of the refused addresses point at the running server and a
  // request sent by mistake would be recorded.
  std::string port = server.endpoint().substr(std::string("http://127.0.0.1:").size());
  for (const std::string& endpoint :
       {std::string("file:///etc/passwd"), std::string("localhost:") + port, std::string(""),
        std::string("127.0.0.1:") + port, std::string("ftp://127.0.0.1:") + port}) {
    SCOPED_TRACE(endpoint);
    auto got = openai::OpenAiClient(endpoint, "m", "").chat({"s", "u"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain().front(), "sending OpenAI-compatible request");
    auto ollama_got = ollama::OllamaClient(endpoint, "m").chat({"s", "u"});
    ASSERT_FALSE(ollama_got.has_value());
    EXPECT_EQ(ollama_got.error().chain().front(), "sending Ollama request");
  }
  // A line feed in the key would end the Authorization header and begin another one, so the call
  // is refused.
  auto bad_key = openai::OpenAiClient(server.endpoint(), "m", "k\nX-Evil: 1").chat({"s", "u"});
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().chain().front(), "sending OpenAI-compatible request");
  // The error must not repeat the key's text.
  EXPECT_EQ(bad_key.error().message().find("X-Evil"), std::string::npos);
  // Covers all the calls above, for both clients.
  EXPECT_TRUE(server.requests().empty());
}

TEST(RemoteChat, TimeOutHasItsOwnMessageAndNoCause) {
  FakeLlmServer server;
  // The test holds this lock while the server's handler waits for it, so the reply cannot arrive
  // before the client's 300 ms are up.
  std::mutex gate;
  std::unique_lock held(gate);
  server.reply({200, FakeLlmServer::ollama_reply("late"), [&] { std::lock_guard wait(gate); }});
  ollama::OllamaClient client(server.endpoint(), "m", std::chrono::milliseconds(300));
  auto got = client.chat({"s", "u"});
  // Lets the waiting handler finish.
  held.unlock();
  ASSERT_FALSE(got.has_value());
  // Comparing the whole message shows that no cause is joined to it. The text is fixed and not
  // built from the 300 ms given here.
  EXPECT_EQ(got.error().message(), "Ollama call timed out after 10 minutes");
}

}  // namespace
}  // namespace voruduv_studio
