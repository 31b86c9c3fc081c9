/*
 * Checks that a model's own chat template is matched to one of the known formats, and that the
 * prompt rendered from it is the exact text, and for most models the exact token ids, of stored
 * references. Template text goes through ChatTemplate::recognise, and the format it yields renders
 * a system and a user message. Fixture models cover real templates and real tokenizers; a table of
 * short made-up templates pins the whitespace rules and generation header of each format.
 * Recognition is by marker text, so a fragment holding the right markers is enough to select a
 * format.
 */
#include "llm_engine/chat_template.h"
#include "llm_engine/gguf.h"
#include "llm_engine/tokenizer.h"
#include "test_support.h"

namespace llm_engine {
namespace {

TEST(ChatTemplate, RendersAndTokenizesFixturePromptsExactly) {
  const struct {
    const char* model;
    ChatFormat format;
  } cases[] = {{"tiny-llama-spm", ChatFormat::kLlama2},
               {"tiny-llama-bpe", ChatFormat::kChatMl},
               {"tiny-gemma4", ChatFormat::kGemma4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto fixture = testing::load_json(std::string("chat/") + c.model + ".json");
    auto file = gguf::File::open(testing::model_path(std::string(c.model) + "-q4_0"));
    ASSERT_TRUE(file);
    auto tokenizer = Tokenizer::create(*file);
    ASSERT_TRUE(tokenizer);
    auto chat = ChatTemplate::recognise(file->get_string("tokenizer.chat_template").value());
    ASSERT_TRUE(chat) << chat.error().message();
    EXPECT_EQ(chat->format(), c.format);
    const std::string system = fixture["messages"][0]["content"];
    const std::string user = fixture["messages"][1]["content"];
    const std::string prompt =
        chat->render(system, user, tokenizer->piece(tokenizer->bos()), tokenizer->adds_bos());
    const bool gemma = c.format == ChatFormat::kGemma4;
    // The key picks the reference text this renderer is meant to equal: for Gemma the one with
    // thinking off, for the others the server's default.
    EXPECT_EQ(prompt, fixture[gemma ? "rendered_prompt_enable_thinking_false" : "rendered_prompt_server_default"]);
    // The Gemma ids in the fixture belong to the thinking-on text, not to the one rendered here,
    // so they are compared in the next test instead.
    if (!gemma) {
      EXPECT_EQ(tokenizer->tokenize(prompt, AddSpecial::kYes, ParseSpecial::kYes),
                fixture["prompt_tokens"].get<std::vector<TokenId>>());
    }
  }
}

TEST(ChatTemplate, GemmaServerPromptTokenizesAsTheReference) {
  // The reference ids are for the server's thinking-on prompt, which differs from ours only in
  // its <|think|> line; tokenizing it checks the special-token handling of the turn markers.
  const auto fixture = testing::load_json("chat/tiny-gemma4.json");
  auto file = gguf::File::open(testing::model_path("tiny-gemma4-f16"));
  ASSERT_TRUE(file);
  auto tokenizer = Tokenizer::create(*file);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->tokenize(fixture["rendered_prompt_server_default"].get<std::string>(), AddSpecial::kYes,
                                ParseSpecial::kYes),
            fixture["prompt_tokens"].get<std::vector<TokenId>>());
}

TEST(ChatTemplate, FormatsAndTheirEdges) {
  const struct {
    const char* what;
    const char* source;
    const char* system;
    const char* user;
    const char* want;
  } cases[] = {
      {"gemma trims both texts", "<|turn>x<turn|>", "  sys \n", "\thi there \n", "<bos><|turn>system\nsys<turn|>\n"
       "<|turn>user\nhi there<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {"chatml keeps whitespace", "<|im_start|>{{x}}<|im_end|>", " s ", " u\n",
       "<|im_start|>system\n s <|im_end|>\n<|im_start|>user\n u\n<|im_end|>\n<|im_start|>assistant\n"},
      {"llama-2 strips the whole turn", "[INST] <<SYS>>", "s", " u \n",
       "<bos>[INST] <<SYS>>\ns\n<</SYS>>\n\n u [/INST]"},
      {"llama-2 empty user", "[INST] <<SYS>>", "s", "", "<bos>[INST] <<SYS>>\ns\n<</SYS>> [/INST]"},
      {"llama-3 headers", "<|start_header_id|>{{r}}<|end_header_id|>", " s ", "u\xC2\xA0",
       "<bos><|start_header_id|>system<|end_header_id|>\n\ns<|eot_id|><|start_header_id|>user<|end_header_id|>"
       "\n\nu<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
  };
  // The last argument to render is false and the literal <bos> is passed in, so the wanted strings
  // show which formats write it: all but ChatML. In Llama-2 the system block and user text are
  // stripped as one piece: " u \n" keeps its leading space, which lies inside the turn, and an
  // empty user takes the two newlines after <</SYS>> with it. In Llama-3 the bytes C2 A0, a
  // no-break space, count as whitespace and go.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chat = ChatTemplate::recognise(c.source);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->render(c.system, c.user, "<bos>", false), c.want);
  }
}

TEST(ChatTemplate, RefusesUnknownTemplates) {
  // The last source has [INST] but no <<SYS>>, which shows that the instruction marker alone does
  // not select Llama-2.
  for (const char* source : {"{{ messages }}", "<start_of_turn>user\n{{ content }}<end_of_turn>", "[INST] {{ m }} [/INST]"}) {
    SCOPED_TRACE(source);
    auto chat = ChatTemplate::recognise(source);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().message(),
              "the chat template is none of the known formats (Gemma 4, ChatML, Llama-2, Llama-3)");
  }
  // An empty template gets its own message, so a model without one can be told from a model with
  // an unfamiliar one.
  EXPECT_EQ(ChatTemplate::recognise("").error().message(), "the chat template is empty");
}

}  // namespace
}  // namespace llm_engine
