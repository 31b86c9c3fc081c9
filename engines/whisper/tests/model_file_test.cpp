/*
 * Tests the model loader from both sides: good files must yield the expected header values,
 * vocabulary and weights, and damaged ones must be refused with a precise message. Fixture files
 * on disk cover realistic models, while small generated ones are built as a ModelFile, serialized
 * to bytes and loaded back from memory. That route lets a test edit one field before serializing.
 * Quantized storage is checked separately by decoding rows and comparing the relative error with a
 * limit for each type, and special token ids are checked without any file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "fixtures.h"
#include "tensor_types.h"
#include "test_models.h"
#include "weights.h"
#include "whisper_engine/context.h"

namespace whisper_engine {
namespace {

using testing::fixture;

TEST(ModelFile, LoadsFixtureModels) {
  for (const char* name : {"tiny64-f16", "tiny64-q8_0", "tiny64-q5_0"}) {
    SCOPED_TRACE(name);
    auto ctx = Context::load_file(fixture(std::string("models/") + name + ".bin"));
    ASSERT_TRUE(ctx) << ctx.error().message();
    const Hyperparams& hp = ctx->hparams();
    EXPECT_EQ(hp.n_vocab, 51864);
    EXPECT_EQ(hp.n_audio_state, 64);
    EXPECT_EQ(hp.n_audio_layer, 2);
    EXPECT_EQ(hp.n_text_layer, 3);
    EXPECT_EQ(ctx->mel_filters().data.size(), 80u * 201u);
    EXPECT_TRUE(ctx->has_weights());
    // With the standard Whisper tensors this is 11 outside the layers, 15 for each of 2 encoder
    // layers and 24 for each of 3 decoder layers: 11 + 30 + 72 = 113.
    EXPECT_EQ(ctx->weights().n_tensors, 113);
    EXPECT_EQ(ctx->vocabulary().text(50256), "<|endoftext|>");
    EXPECT_EQ(ctx->vocabulary().text(220), " ");
    EXPECT_EQ(ctx->vocabulary().text(50363), "[_BEG_]");
    // Timestamp names count from the [_BEG_] id, so 50363 + 1 is step 1.
    EXPECT_EQ(ctx->vocabulary().text(50364), "[_TT_1]");
    EXPECT_EQ(ctx->vocabulary().text(50257), "[_SOT_]");
  }
}

TEST(ModelFile, QuantizedFixturesDecodeToTheF16Weights) {
  auto f16 = Context::load_file(fixture("models/tiny64-f16.bin"));
  ASSERT_TRUE(f16);
  const detail::Tensor& ref = f16->weights().decoder[1].mlp0_w;
  std::vector<float> want(static_cast<size_t>(ref.cols()));
  std::vector<float> got(want.size());
  for (const char* name : {"tiny64-q8_0", "tiny64-q5_0"}) {
    SCOPED_TRACE(name);
    auto q = Context::load_file(fixture(std::string("models/") + name + ".bin"));
    ASSERT_TRUE(q);
    const detail::Tensor& t = q->weights().decoder[1].mlp0_w;
    const auto layout = *detail::block_layout(static_cast<int32_t>(t.type));
    double err = 0, norm = 0;
    for (int64_t r = 0; r < t.rows(); ++r) {
      // The layout {1, 2} means one value in two bytes, which is f16, so row r starts 2 * cols * r
      // bytes in. It must agree with ref.type, which holds because ref comes from the f16 fixture.
      detail::dequantize_row(ref.type, ref.bytes() + detail::row_bytes({1, 2}, ref.cols()) * r,
                             want.data(), ref.cols());
      // The quantized row has its own stride, since a block packs several values behind shared
      // scale data. Both rows are decoded to floats before they are compared.
      detail::dequantize_row(t.type, t.bytes() + detail::row_bytes(layout, t.cols()) * r, got.data(),
                             t.cols());
      for (size_t i = 0; i < want.size(); ++i) {
        err += (want[i] - got[i]) * (want[i] - got[i]);
        norm += want[i] * want[i];
      }
    }
    // q8_0 keeps about 1% of the signal's size as noise, q5_0 about 5%.
    EXPECT_LT(std::sqrt(err / norm), std::string(name).ends_with("q8_0") ? 0.01 : 0.05);
  }
}

TEST(ModelFile, GeneratedTypesRoundTrip) {
  // The 256 values fill whole blocks of 32, so no quantized type is left with a partial block.
  std::vector<float> values(64 * 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37 * static_cast<double>(i)) * 0.8f;
  struct Case {
    TensorType type;
    double tolerance;  // relative RMS
  };
  for (const Case& c : {Case{TensorType::kF32, 0.0}, Case{TensorType::kF16, 1e-3},
                        Case{TensorType::kQ8_0, 0.01}, Case{TensorType::kQ5_0, 0.05},
                        Case{TensorType::kQ5_1, 0.05}, Case{TensorType::kQ4_0, 0.12},
                        Case{TensorType::kQ4_1, 0.12}}) {
    SCOPED_TRACE(detail::type_name(c.type));
    const std::vector<uint8_t> bytes = encode_values(c.type, values);
    const auto layout = *detail::block_layout(static_cast<int32_t>(c.type));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), detail::row_bytes(layout, static_cast<int64_t>(values.size())));
    std::vector<float> back(values.size());
    detail::dequantize_row(c.type, bytes.data(), back.data(), static_cast<int64_t>(values.size()));
    double err = 0, norm = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      err += (values[i] - back[i]) * (values[i] - back[i]);
      norm += values[i] * values[i];
    }
    // The comparison allows equality because f32 has a tolerance of 0.0 and must come back
    // unchanged; a strict less-than would fail it.
    EXPECT_LE(std::sqrt(err / norm), c.tolerance);
  }
}

TEST(ModelFile, SpecialTokensFollowVocabularySize) {
  struct Case {
    int32_t n_vocab, eot, sot, n_languages, translate, not_timestamps, beg;
  };
  // The ids follow from one another: sot, then one id per language, then translate. For 51865 that
  // is 50258 + 1 + 99 = 50358. not_timestamps lies five past translate, and beg is the next id.
  for (const Case& c : {Case{51864, 50256, 50257, 99, 50357, 50362, 50363},
                        Case{51865, 50257, 50258, 99, 50358, 50363, 50364},
                        Case{51866, 50257, 50258, 100, 50359, 50364, 50365}}) {
    SCOPED_TRACE(c.n_vocab);
    const SpecialTokens s = special_tokens_for(c.n_vocab);
    EXPECT_EQ(s.eot, c.eot);
    EXPECT_EQ(s.sot, c.sot);
    EXPECT_EQ(s.n_languages, c.n_languages);
    EXPECT_EQ(s.translate, c.translate);
    EXPECT_EQ(s.not_timestamps, c.not_timestamps);
    EXPECT_EQ(s.beg, c.beg);
    // Timestamps run from beg through beg + 1500 and end the vocabulary exactly: 50363 + 1500 =
    // 51863 for n_vocab 51864.
    EXPECT_EQ(s.beg + 1500, c.n_vocab - 1);
  }
  const Vocabulary multi(51866, {});
  EXPECT_EQ(multi.language_token("en"), 50259);
  EXPECT_EQ(multi.language_token("de"), 50261);
  // Languages start right after sot, so "yue", the hundredth, is 50259 + 99 = 50358. In the 51865
  // layout that same id is translate, which is why the lookup below must find nothing.
  EXPECT_EQ(multi.language_token("yue"), 50358);
  EXPECT_EQ(multi.text(50261), "[_LANG_de]");
  EXPECT_EQ(multi.language_token("xx"), std::nullopt);
  EXPECT_EQ(Vocabulary(51865, {}).language_token("yue"), std::nullopt);
}

TEST(ModelFile, GeneratedModelsLoadInEveryType) {
  for (TensorType type : {TensorType::kF32, TensorType::kF16, TensorType::kQ4_0, TensorType::kQ4_1,
                          TensorType::kQ5_0, TensorType::kQ5_1, TensorType::kQ8_0}) {
    SCOPED_TRACE(detail::type_name(type));
    const std::vector<uint8_t> bytes = serialize_model(testing::small_model(type));
    auto ctx = Context::load_buffer(bytes);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->weights().token_embedding.type, type);
    // The convolution weights are never block-quantized: they stay f16 for each type here except
    // f32, which keeps them f32.
    EXPECT_EQ(ctx->weights().conv1_w.type, type == TensorType::kF32 ? TensorType::kF32 : TensorType::kF16);
  }
}

TEST(ModelFile, HeaderOnlyFileIsAnEmptyModel) {
  ModelFile model = testing::small_model();
  // Dropping all tensors is accepted, unlike dropping just one, which RefusesBrokenFiles expects
  // to be an error. Callers tell the empty model apart through has_weights.
  model.tensors.clear();
  auto ctx = Context::load_buffer(serialize_model(model));
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_FALSE(ctx->has_weights());
}

TEST(ModelFile, RefusesBrokenFiles) {
  const ModelFile good = testing::small_model();
  struct Case {
    const char* what;
    std::function<void(ModelFile&)> edit;
    std::string message;
  };
  // The edits pick tensors by position, and the messages name what small_model puts there: index 2
  // is encoder.conv1.bias and the last is decoder.ln.bias. Reordering the generated tensors means
  // updating these strings.
  const std::vector<Case> cases = {
      {"unknown tensor", [](ModelFile& m) { m.tensors[3].name = "encoder.conv9.bias"; },
       "reading model: unknown tensor 'encoder.conv9.bias'"},
      {"missing tensor", [](ModelFile& m) { m.tensors.pop_back(); },
       "reading model: tensor 'decoder.ln.bias' missing from model file"},
      {"duplicate tensor", [](ModelFile& m) { m.tensors.push_back(m.tensors.front()); },
       "reading model: tensor 'encoder.positional_embedding' appears twice"},
      {"wrong shape", [](ModelFile& m) { m.tensors[2].ne = {32, 1}; },
       "reading model: tensor 'encoder.conv1.bias' has shape [32, 1, 1, 1], expected [1, 32, 1, 1]"},
      {"wrong type", [](ModelFile& m) {
         m.tensors[2].type = TensorType::kF16;
         // Shrinks the data to 32 values of 2 bytes, matching the f16 type, so that the type is
         // the only thing wrong with the file.
         m.tensors[2].data.resize(64);
       }, "reading model: tensor 'encoder.conv1.bias' has type f16"},
      {"unknown type", [](ModelFile& m) { m.tensors[2].type = static_cast<TensorType>(5); },
       "reading model: tensor of unknown type 5"},
      {"absurd width", [](ModelFile& m) { m.hparams.n_audio_state = 1 << 30; },
       "reading model: bad model width 1073741824/32"},
      {"heads not dividing width", [](ModelFile& m) { m.hparams.n_text_head = 3; },
       "reading model: bad head count 1/3"},
      {"unsupported vocabulary size", [](ModelFile& m) { m.hparams.n_vocab = 7; },
       "reading model: unsupported n_vocab 7"},
      {"filterbank mismatch", [](ModelFile& m) { m.filters.n_mel = 40; },
       "reading model: mel filterbank has 40 bands, model 80"},
      {"vocabulary larger than model", [](ModelFile& m) { m.vocabulary.resize(60000); },
       "reading model: vocabulary of 60000 tokens for n_vocab 51864"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so one defect can't hide or trigger another case's message.
    ModelFile model = good;
    c.edit(model);
    auto ctx = Context::load_buffer(serialize_model(model));
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(), c.message);
  }

  const std::vector<uint8_t> bytes = serialize_model(good);
  std::vector<uint8_t> bad_magic = bytes;
  bad_magic[0] ^= 1;
  EXPECT_EQ(Context::load_buffer(bad_magic).error().message(),
            "reading model: bad magic (not a ggml whisper model file)");
  // The cuts fall inside the magic (2), the hyperparameters (30) and the filterbank values, which
  // start at byte 56 (100), then halfway through the file and one byte short of its end.
  for (size_t cut : {size_t{2}, size_t{30}, size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    auto ctx = Context::load_buffer(std::span(bytes).first(cut));
    ASSERT_FALSE(ctx);
    EXPECT_NE(ctx.error().message().find("truncated"), std::string::npos) << ctx.error().message();
  }
  auto missing = Context::load_file("/nonexistent/model.bin");
  ASSERT_FALSE(missing);
  // The ending is the system's own text for a missing file, so this expectation depends on the
  // platform's wording.
  EXPECT_EQ(missing.error().message(), "opening /nonexistent/model.bin: No such file or directory");
}

}  // namespace
}  // namespace whisper_engine
