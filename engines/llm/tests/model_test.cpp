/*
 * Loads the fixture models and checks their chat prompts, then checks that damaged copies are
 * refused with an exact error message. Expected prompts come from JSON fixtures. The damaged
 * copies are made by streaming a good model through a GGUF writer with one entry left out or
 * replaced, then loaded from the temporary directory and deleted.
 */
#include <filesystem>

#include "llm_engine/gguf.h"
#include "llm_engine/gguf_writer.h"
#include "llm_engine/model.h"
#include "test_support.h"

namespace llm_engine {
namespace {

TEST(Model, LoadsEveryFixtureAndRendersItsChatPrompt) {
  for (const char* name : testing::kModels) {
    SCOPED_TRACE(name);
    auto model = Model::load(testing::model_path(name));
    ASSERT_TRUE(model) << model.error().message();
    // Cuts the name at its last hyphen, so "tiny-llama-spm-q8_0" gives "tiny-llama-spm" and models
    // differing only in that suffix share one chat fixture.
    const std::string family = std::string(name).substr(0, std::string(name).rfind('-'));
    const auto chat = testing::load_json("chat/" + family + ".json");
    const std::vector<TokenId> prompt = (*model)->chat_prompt(chat["messages"][0]["content"].get<std::string>(),
                                                              chat["messages"][1]["content"].get<std::string>());
    // This family is compared as text: the fixture's rendered prompt lacks the leading "<bos>", so
    // it is prepended here. The others must match token for token.
    if (family == "tiny-gemma4") {
      EXPECT_EQ((*model)->info().architecture, Architecture::kGemma4);
      EXPECT_EQ((*model)->tokenizer().detokenize(prompt),
                "<bos>" + chat["rendered_prompt_enable_thinking_false"].get<std::string>());
    } else {
      EXPECT_EQ(prompt, chat["prompt_tokens"].get<std::vector<TokenId>>());
    }
  }
}

// Rewrites a fixture model with one change, to build each kind of unusable model.
struct Edit {
  std::string drop_key;
  std::string drop_tensor;
  // Runs once the kept metadata is copied; naming the same key in `drop_key` turns the pair into a
  // replacement. Null adds nothing.
  std::function<void(gguf::Writer&)> add;
};

std::filesystem::path rewrite(const std::string& model, const Edit& edit, const std::string& out_name) {
  auto file = gguf::File::open(testing::model_path(model));
  EXPECT_TRUE(file);
  gguf::Writer w;
  for (const auto& [key, value] : file->metadata()) {
    if (key != edit.drop_key) w.add_value(key, value);
  }
  if (edit.add) edit.add(w);
  for (const gguf::TensorInfo& t : file->tensors()) {
    if (t.name == edit.drop_tensor) continue;
    // Only the first `n_dims` extents describe the tensor, so the rest are not passed on.
    std::vector<int64_t> ne(t.ne.begin(), t.ne.begin() + t.n_dims);
    w.add_tensor(t.name, t.type, ne, std::vector<uint8_t>(t.data, t.data + t.bytes));
  }
  const auto path = std::filesystem::temp_directory_path() / out_name;
  EXPECT_TRUE(w.write(path));
  return path;
}

// Tensors are copied unchanged, so an edited key can contradict them: a feed-forward length of 128
// against a stored 192 gives the shape mismatch.
TEST(Model, RefusesModelsItCannotRun) {
  const struct {
    const char* what;
    const char* model;
    Edit edit;
    // Just the cause; the "loading model <path>: " prefix is added at the comparison.
    std::string message;
  } cases[] = {
      {"missing tensor", "tiny-llama-spm-q8_0", {"", "blk.1.ffn_up.weight", nullptr},
       "missing required tensor 'blk.1.ffn_up.weight'"},
      {"missing key", "tiny-gemma4-q4_0", {"gemma4.attention.sliding_window", "", nullptr},
       "missing required key 'gemma4.attention.sliding_window'"},
      {"missing chat template", "tiny-llama-bpe-q4_0", {"tokenizer.chat_template", "", nullptr},
       "reading the chat template: missing required key 'tokenizer.chat_template'"},
      {"unknown chat template", "tiny-llama-bpe-q4_0",
       {"tokenizer.chat_template", "", [](gguf::Writer& w) { w.add_string("tokenizer.chat_template", "{{ x }}"); }},
       "the chat template is none of the known formats (Gemma 4, ChatML, Llama-2, Llama-3)"},
      {"unknown architecture", "tiny-llama-spm-q4_0",
       {"general.architecture", "", [](gguf::Writer& w) { w.add_string("general.architecture", "mamba"); }},
       "unsupported architecture 'mamba'"},
      {"misshapen tensor", "tiny-llama-spm-f16",
       {"llama.feed_forward_length", "", [](gguf::Writer& w) { w.add_u32("llama.feed_forward_length", 128); }},
       "tensor 'blk.0.ffn_gate.weight' has shape [64, 192], expected [64, 128]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases built on the same model reuse this path, so each must delete its file before the next
    // one writes.
    const auto path = rewrite(c.model, c.edit, std::string("llm_engine_bad_") + c.model + ".gguf");
    auto model = Model::load(path);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), "loading model " + path.string() + ": " + c.message);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace llm_engine
