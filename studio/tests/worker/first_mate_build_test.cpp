/*
 * Checks first_mate::build(), which turns a config and its live settings into a chat back end, or
 * into an error whose text is pinned word for word. One test sends chats from two back ends to a
 * fake HTTP server and compares the model names in the recorded bodies. The other walks a table of
 * settings that must fail before a back end exists. Both get their config from one helper that
 * edits a minimal config text and parses it.
 */
#include <gtest/gtest.h>

#include "config/config_fixture.h"
#include "fakes/fake_llm_server.h"
#include "first_mate/first_mate.h"

namespace voruduv_studio {
namespace {

using testing::FakeLlmServer;

// Swaps the two quoted lines in the minimal config text, then parses it, so the result has been
// through read_config() as a real file would be.
config::Config config_with_runtime(const std::string& runtime, const std::string& model) {
  auto text = testing::replace_once(testing::kMinimalConfig, R"(runtime = "ollama")",
                                    "runtime = \"" + runtime + "\"");
  text = testing::replace_once(text, R"(model = "llama3")", "model = \"" + model + "\"");
  auto parsed = config::read_config(testing::substitute(text, "TOKEN", "/nonexistent"));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return *parsed;
}

TEST(FirstMateBuild, RemoteBackEndsTakeTheLiveSettings) {
  FakeLlmServer server;
  server.reply(200, FakeLlmServer::openai_reply("ok"));
  auto config = config_with_runtime("openai", "start-model");
  auto live = config::LiveKnobs::from_config(config);
  live->llm_endpoint.set(server.endpoint());

  // The model name is fixed when a back end is built. Both chats run after the change to
  // "changed-model", yet the first request still carries "start-model".
  auto before = first_mate::build(config, *live);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  live->llm_model.set("changed-model");
  auto after = first_mate::build(config, *live);
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE((*before)->chat({"s", "u"}).has_value());
  ASSERT_TRUE((*after)->chat({"s", "u"}).has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"model\":\"start-model\""), std::string::npos);
  EXPECT_NE(requests[1].body.find("\"model\":\"changed-model\""), std::string::npos);
  EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
}

TEST(FirstMateBuild, RefusesUnknownRuntimesAndReportsInProcessPaths) {
  struct Case {
    std::string runtime, model, want;
  };
  // Relative models resolve under /srv/ostrelle, so "models/x.gguf" is opened as
  // /srv/ostrelle/models/x.gguf, while "/abs/x.gguf" stays as given. A path must also have a
  // parent directory and a real last name, which "/" and "models/.." lack.
  const Case cases[] = {
      {"Ollama", "m",
       "unknown llm.runtime 'Ollama' (expected 'ollama', 'openai', or 'in-process')"},
      {"in-process", "/", "GGUF model path has no parent directory: /"},
      {"in-process", "models/..", "GGUF model path has no file name: /srv/ostrelle/models/.."},
      {"in-process", "models/x.gguf",
       "loading GGUF first-mate model /srv/ostrelle/models/x.gguf: opening "
       "/srv/ostrelle/models/x.gguf: No such file or directory"},
      {"in-process", "/abs/x.gguf",
       "loading GGUF first-mate model /abs/x.gguf: opening /abs/x.gguf: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime + " " + c.model);
    // The capitalised "Ollama" is parsed as "ollama" and put back afterwards, so the odd spelling
    // reaches build() without passing through read_config(). It shows that runtime names are
    // matched case-sensitively.
    auto config = config_with_runtime(c.runtime == "Ollama" ? "ollama" : c.runtime, c.model);
    config.llm.runtime = c.runtime;
    auto built = first_mate::build(config, *config::LiveKnobs::from_config(config));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.want);
  }
}

}  // namespace
}  // namespace voruduv_studio
