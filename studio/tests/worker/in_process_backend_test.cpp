/*
 * Runs the in-process chat back end on tiny GGUF models from the fixtures directory, with no
 * server between. Each test loads a model by path and, where that succeeds, may send it a prompt.
 * Load and chat both hand back a value or an error, and the tests pin the error wording for a file
 * that is no model and for an overlong prompt.
 */
#include "first_mate/in_process_backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace voruduv_studio::in_process_backend {
namespace {

std::filesystem::path fixture_model(const std::string& name) {
  return std::filesystem::path(OSTRELLE_FIXTURES_DIR) / "gguf" / "models" / (name + ".gguf");
}

TEST(InProcessBackend, AnswersFromTheLoadedModel) {
  for (const char* name : {"tiny-llama-spm-q4_0", "tiny-gemma4-q4_0"}) {
    SCOPED_TRACE(name);
    auto backend = InProcessBackend::load(fixture_model(name));
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    // Random weights give random text, but the call completes at the cap of new tokens.
    (*backend)->cap_new_tokens(96);
    auto plain = (*backend)->chat({"You are terse.", "Name three colours.", false});
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    // The third field asks for JSON. Random weights would not produce an object by themselves, so
    // a parsed object here shows that the output is constrained, even within the 96-token cap and
    // after a long run of one letter.
    auto json = (*backend)->chat({"Reply with a JSON verdict.", std::string(2000, 'a') + " done", true});
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false, so
    // the check fails and prints the reply.
    const auto parsed = nlohmann::json::parse(*json, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << *json;
  }
}

TEST(InProcessBackend, ATrailingSlashNamesTheSameFile) {
  for (const std::string tail : {"/", "//", "/."}) {
    SCOPED_TRACE(tail);
    auto backend = InProcessBackend::load(fixture_model("tiny-llama-bpe-q8_0").string() + tail);
    EXPECT_TRUE(backend.has_value()) << backend.error().message();
  }
}

TEST(InProcessBackend, NamesTheModelWhenTheFileIsNoModel) {
  // This file can be opened and read, so the load gets as far as the magic bytes. The path appears
  // twice in the message: once from the outer loading step and once from the reader.
  const auto path = std::filesystem::path(OSTRELLE_FIXTURES_DIR) / "gguf" / "README.md";
  auto backend = InProcessBackend::load(path);
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().message(), "loading GGUF first-mate model " + path.string() + ": reading " +
                                           path.string() + ": not a GGUF file (bad magic)");
}

TEST(InProcessBackend, ReportsAPromptLongerThanTheContext) {
  auto backend = InProcessBackend::load(fixture_model("tiny-llama-bpe-q8_0"));
  ASSERT_TRUE(backend.has_value());
  auto reply = (*backend)->chat({"s", std::string(400000, 'x'), false});
  ASSERT_FALSE(reply.has_value());
  // Just the start is compared, because the sizes that follow depend on the tokenizer and the
  // model.
  EXPECT_TRUE(reply.error().message().starts_with("in-process engine: in-process chat request failed: prompt of "))
      << reply.error().message();
}

}  // namespace
}  // namespace voruduv_studio::in_process_backend
