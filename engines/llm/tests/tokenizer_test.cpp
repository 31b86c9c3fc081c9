/*
 * Checks the tokenizer against reference data: token ids, the bytes of each piece and the decoded
 * text must equal what the JSON fixtures record. Vocabularies come from three places: small
 * fixture models, files assembled in memory with a GGUF writer, and an optional real model named
 * by an environment variable. The in-memory files let a test change one key, or leave one out, and
 * then run the same parse and create steps as a file from disk. Refused vocabularies are checked
 * by their full error text.
 */
#include <cstdlib>

#include "llm_engine/gguf.h"
#include "llm_engine/gguf_writer.h"
#include "llm_engine/tokenizer.h"
#include "test_support.h"

namespace llm_engine {
namespace {

// Bytes are compared as hex because a single piece may hold only part of a UTF-8 character, and
// hex keeps a mismatch readable.
std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte such as 0xe2 would be negative
  // and b >> 4 would index before the digits. As unsigned it gives 14 and 2, hence "e2".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Tokenizer load_tokenizer(const std::string& model) {
  auto file = gguf::File::open(testing::model_path(model));
  EXPECT_TRUE(file) << file.error().message();
  auto tokenizer = Tokenizer::create(*file);
  EXPECT_TRUE(tokenizer) << tokenizer.error().message();
  return std::move(*tokenizer);
}

class FixtureTokenization : public ::testing::TestWithParam<const char*> {};

// The parameter names a vocabulary, not a model file: "tiny-gemma4" selects tiny-gemma4.json for
// the expectations and the tiny-gemma4-f16 model for the tokenizer.
TEST_P(FixtureTokenization, ReproducesIdsPiecesAndDecoding) {
  const std::string name = GetParam();
  const auto fixture = testing::load_json("tokenizer/" + name + ".json");
  const Tokenizer tokenizer = load_tokenizer(name + "-f16");
  EXPECT_EQ(tokenizer.size(), fixture["n_vocab"].get<size_t>());
  EXPECT_EQ(tokenizer.bos(), fixture["bos"].get<int>());
  EXPECT_EQ(tokenizer.eos(), fixture["eos"].get<int>());
  EXPECT_EQ(tokenizer.adds_bos(), fixture["add_bos"].get<bool>());
  EXPECT_EQ(tokenizer.adds_eos(), fixture["add_eos"].get<bool>());
  EXPECT_EQ(tokenizer.end_of_generation(), fixture["eog_ids"].get<std::vector<TokenId>>());

  struct Variant {
    const char* key;
    AddSpecial add;
    ParseSpecial parse;
  };
  // Each key is the field of a fixture case that holds the results for that pair of flags, so a
  // new variant needs matching data in every fixture.
  const Variant variants[] = {{"add_special", AddSpecial::kYes, ParseSpecial::kYes},
                              {"no_special", AddSpecial::kNo, ParseSpecial::kYes},
                              {"no_special_no_parse", AddSpecial::kNo, ParseSpecial::kNo}};
  for (const auto& c : fixture["cases"]) {
    // The input is taken from hex so that it reaches the tokenizer byte for byte; the readable
    // "input" field only labels failures.
    const std::string input = testing::bytes_of_hex(c["input_hex"]);
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(v.key) + " " + c["input"].get<std::string>());
      const auto& want = c[v.key];
      const auto ids = tokenizer.tokenize(input, v.add, v.parse);
      // This has to stop the test on a mismatch, since the loop below uses positions in ids to
      // index the reference pieces, which line up only when both lists are equal.
      ASSERT_EQ(ids, want["ids"].get<std::vector<TokenId>>());
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(to_hex(tokenizer.piece(ids[i])), want["pieces_hex"][i].get<std::string>()) << "token " << i;
      }
      EXPECT_EQ(to_hex(tokenizer.detokenize(ids)), want["detok"]["hex"].get<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllVocabularies, FixtureTokenization,
                         ::testing::Values("tiny-llama-spm", "tiny-llama-bpe", "tiny-gemma4"));

// The same byte-level vocabulary under the other pre-tokenizer expressions.
TEST(ByteLevelBpe, OtherPreTokenizersSplitAsTheReference) {
  auto file = gguf::File::open(testing::model_path("tiny-llama-bpe-f16"));
  ASSERT_TRUE(file);
  const auto fixture = testing::load_json("tokenizer/tiny-llama-bpe.json");
  // Keys of this object are pre-tokenizer names and values are their case lists, so adding an
  // entry to the fixture adds coverage without a code change.
  for (const auto& [pre, cases] : fixture["same_vocabulary_other_pre_tokenizers"].items()) {
    // Rebuild the vocabulary part of the file with another "tokenizer.ggml.pre".
    gguf::Writer w;
    w.add_string("tokenizer.ggml.model", "gpt2");
    w.add_string("tokenizer.ggml.pre", pre);
    // Tokens, merges and types are copied unchanged, so a difference in the ids can come only from
    // the pre-tokenizer name. The new file has just these five keys; the source's other settings,
    // such as its special token ids, are not carried over.
    w.add_strings("tokenizer.ggml.tokens", (*file->get_array("tokenizer.ggml.tokens", gguf::ValueType::kString))->strings);
    w.add_strings("tokenizer.ggml.merges", (*file->get_array("tokenizer.ggml.merges", gguf::ValueType::kString))->strings);
    std::vector<int32_t> types;
    // The array was requested as kI32, so narrowing each element to the 32 bits the writer takes
    // loses nothing.
    for (int64_t t : (*file->get_array("tokenizer.ggml.token_type", gguf::ValueType::kI32))->integers) {
      types.push_back(static_cast<int32_t>(t));
    }
    w.add_i32s("tokenizer.ggml.token_type", types);
    auto other = gguf::File::parse(w.to_bytes());
    ASSERT_TRUE(other) << other.error().message();
    auto tokenizer = Tokenizer::create(*other);
    ASSERT_TRUE(tokenizer) << tokenizer.error().message();
    for (const auto& c : cases) {
      SCOPED_TRACE(pre + ": " + c["input"].get<std::string>());
      EXPECT_EQ(tokenizer->tokenize(c["input"].get<std::string>(), AddSpecial::kYes, ParseSpecial::kYes),
                c["add_special_ids"].get<std::vector<TokenId>>());
    }
  }
}

// The real 262144-token Gemma 4 vocabulary is not part of the fixtures; point
// LLM_ENGINE_GEMMA4_GGUF at a real Gemma 4 file to check its reference ids.
TEST(Gemma4Tokenizer, MatchesRealVocabularyReference) {
  const char* path = std::getenv("LLM_ENGINE_GEMMA4_GGUF");
  // An unset variable reports the test as skipped rather than passed, while a path that is set but
  // cannot be opened fails it.
  if (!path) GTEST_SKIP() << "LLM_ENGINE_GEMMA4_GGUF not set";
  auto file = gguf::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  auto tokenizer = Tokenizer::create(*file);
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  for (const auto& c : testing::load_json("tokenizer/gemma4-real-vocab-reference.json")["cases"]) {
    SCOPED_TRACE(c["input"].get<std::string>());
    // Both flags are off, so the reference ids hold no added bos, and text that looks like a
    // special token is treated as ordinary text.
    EXPECT_EQ(tokenizer->tokenize(c["input"].get<std::string>(), AddSpecial::kNo, ParseSpecial::kNo),
              c["ids_no_bos"].get<std::vector<TokenId>>());
  }
}

TEST(Tokenizer, RefusesUnusableVocabularies) {
  struct Case {
    const char* what;
    std::function<void(gguf::Writer&)> build;
    std::string message;
  };
  // Each builder writes enough keys to get past the checks before the one it targets, so the order
  // in which the tokenizer validates its keys matters here. For example, "bos outside" has two
  // tokens, ids 0 and 1, so that 5 is out of range, and the last case supplies merges so that only
  // the pre-tokenizer name is left to refuse.
  const Case cases[] = {
      {"no model", [](gguf::Writer&) {}, "loading the tokenizer: missing required key 'tokenizer.ggml.model'"},
      {"unknown model", [](gguf::Writer& w) { w.add_string("tokenizer.ggml.model", "wordpiece"); },
       "loading the tokenizer: unsupported tokenizer model 'wordpiece'"},
      {"no tokens", [](gguf::Writer& w) { w.add_string("tokenizer.ggml.model", "llama"); },
       "loading the tokenizer: missing required key 'tokenizer.ggml.tokens'"},
      {"bos outside", [](gguf::Writer& w) {
         w.add_string("tokenizer.ggml.model", "llama");
         w.add_strings("tokenizer.ggml.tokens", {"a", "b"});
         w.add_u32("tokenizer.ggml.bos_token_id", 5);
       }, "loading the tokenizer: key 'tokenizer.ggml.bos_token_id' is token 5, outside the vocabulary of 2"},
      {"bpe without merges", [](gguf::Writer& w) {
         w.add_string("tokenizer.ggml.model", "gpt2");
         w.add_strings("tokenizer.ggml.tokens", {"a", "b"});
       }, "loading the tokenizer: missing required key 'tokenizer.ggml.merges'"},
      {"unknown pre-tokenizer", [](gguf::Writer& w) {
         w.add_string("tokenizer.ggml.model", "gpt2");
         w.add_string("tokenizer.ggml.pre", "klingon");
         w.add_strings("tokenizer.ggml.tokens", {"a", "b"});
         w.add_strings("tokenizer.ggml.merges", {"a b"});
       }, "loading the tokenizer: unsupported pre-tokenizer 'klingon'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gguf::Writer w;
    c.build(w);
    auto file = gguf::File::parse(w.to_bytes());
    // Even the file with no keys at all must parse, which places the refusal in Tokenizer::create
    // and not in the file reader.
    ASSERT_TRUE(file);
    auto tokenizer = Tokenizer::create(*file);
    // A fatal check, because the next line reads the error, which exists only when creation
    // failed.
    ASSERT_FALSE(tokenizer);
    EXPECT_EQ(tokenizer.error().message(), c.message);
  }
}

}  // namespace
}  // namespace llm_engine
