/*
 * Builds complete whisper models in memory, with random weights or with a decoder that follows a
 * given token script, and writes them in the layout ModelReader reads. make_random_model draws and
 * encodes every tensor; make_scripted_model starts from its result and replaces decoder tensors.
 * Tensor data is held already encoded, so changing values means encoding them again.
 * serialize_model and write_model emit the same bytes, a header and then each record, one into a
 * vector and one into a file. Names, shapes and types must agree with the reader's table, or
 * loading fails.
 */
#include "whisper_engine/random_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "tensor_types.h"

namespace whisper_engine {

namespace {

using detail::f32_to_f16;

// Low byte first whatever the host's byte order, as in put_u32.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the bit pattern of the float, not a converted integer.
void put_f32(std::vector<uint8_t>& out, float f) {
  uint32_t v = 0;
  std::memcpy(&v, &f, 4);
  put_u32(out, v);
}

// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. The clamp comes after the
// rounding.
int clamp_round(float x, int lo, int hi) {
  return std::clamp(static_cast<int>(std::lround(x)), lo, hi);
}

// Symmetric blocks: q = round(x / d) + offset, with d from the largest magnitude.
void quantize_symmetric(const float* x, int levels, float& d, int* q) {
  float amax = 0.0f;
  for (int k = 0; k < 32; ++k) amax = std::max(amax, std::abs(x[k]));
  const float scale = amax / static_cast<float>(levels);
  // The step is taken through half precision because that is how it is stored; the values are then
  // divided by the step a decoder will really multiply with. With 7 levels and a largest magnitude
  // of 3.5, d is 0.5 and -3.5 becomes -7.
  d = detail::f16_to_f32(f32_to_f16(scale));
  // A step of 0, from a block of zeros or one too small for half precision, gives all zeros
  // instead of a division by zero.
  for (int k = 0; k < 32; ++k) q[k] = d == 0.0f ? 0 : clamp_round(x[k] / d, -levels - 1, levels);
}

// Asymmetric blocks: q = round((x - m) / d) in [0, levels].
void quantize_affine(const float* x, int levels, float& d, float& m, int* q) {
  float lo = x[0];
  float hi = x[0];
  for (int k = 0; k < 32; ++k) {
    lo = std::min(lo, x[k]);
    hi = std::max(hi, x[k]);
  }
  // For values from -1 to 2 and 15 levels, d is about 0.2 and m is -1, so 0 is stored as 5. A
  // constant block has d = 0 and is represented by m alone.
  d = detail::f16_to_f32(f32_to_f16((hi - lo) / static_cast<float>(levels)));
  m = detail::f16_to_f32(f32_to_f16(lo));
  for (int k = 0; k < 32; ++k) q[k] = d == 0.0f ? 0 : clamp_round((x[k] - m) / d, 0, levels);
}

// Byte j holds value j in its low half and value j + 16 in its high half: 3 and 10 give 0xa3.
// Values must already be non-negative; a fifth bit is masked off here and stored by fifth_bits.
void put_nibbles(std::vector<uint8_t>& out, const int* q) {
  for (int j = 0; j < 16; ++j) out.push_back(static_cast<uint8_t>((q[j] & 0xf) | ((q[j + 16] & 0xf) << 4)));
}

// Collects bit 4 of each value, with value k at bit k. For 21, binary 10101, it keeps the leading
// 1 while put_nibbles stores the 5.
uint32_t fifth_bits(const int* q) {
  uint32_t qh = 0;
  for (int k = 0; k < 32; ++k) qh |= static_cast<uint32_t>((q[k] >> 4) & 1) << k;
  return qh;
}

// Appends one block of 32 values, scale first: 34 bytes for Q8_0, 18 for Q4_0, 22 for Q5_0, 20 for
// Q4_1 and 24 for Q5_1. Other types append nothing, as encode_values handles them itself.
void encode_block(TensorType type, const float* x, std::vector<uint8_t>& out) {
  int q[32];
  float d = 0.0f;
  float m = 0.0f;
  switch (type) {
    case TensorType::kQ8_0:
      quantize_symmetric(x, 127, d, q);
      put_u16(out, f32_to_f16(d));
      for (int k = 0; k < 32; ++k) out.push_back(static_cast<uint8_t>(static_cast<int8_t>(q[k])));
      break;
    case TensorType::kQ4_0:
      quantize_symmetric(x, 7, d, q);
      // Moves the range -8..7 to 0..15, so that it fits an unsigned half byte.
      for (int& v : q) v += 8;
      put_u16(out, f32_to_f16(d));
      put_nibbles(out, q);
      break;
    case TensorType::kQ5_0:
      quantize_symmetric(x, 15, d, q);
      for (int& v : q) v += 16;
      put_u16(out, f32_to_f16(d));
      put_u32(out, fifth_bits(q));
      put_nibbles(out, q);
      break;
    case TensorType::kQ4_1:
      quantize_affine(x, 15, d, m, q);
      put_u16(out, f32_to_f16(d));
      put_u16(out, f32_to_f16(m));
      put_nibbles(out, q);
      break;
    case TensorType::kQ5_1:
      quantize_affine(x, 31, d, m, q);
      put_u16(out, f32_to_f16(d));
      put_u16(out, f32_to_f16(m));
      put_u32(out, fifth_bits(q));
      put_nibbles(out, q);
      break;
    default:
      break;
  }
}

// The last three digits are what read_hparams checks; 2002, for instance, passes as 2.
int32_t ftype_for(TensorType type) {
  switch (type) {
    case TensorType::kF32: return 0;
    case TensorType::kF16: return 1;
    case TensorType::kQ4_0: return 2002;
    case TensorType::kQ4_1: return 2003;
    case TensorType::kQ8_0: return 2007;
    case TensorType::kQ5_0: return 2008;
    case TensorType::kQ5_1: return 2009;
  }
  return 1;
}

// Triangles evenly spaced on the mel scale from 0 to 8 kHz over the 201 bins of a 400-point DFT.
MelFilters triangular_filters(int n_mel) {
  MelFilters f;
  f.n_mel = n_mel;
  f.n_fft = 201;
  f.data.assign(static_cast<size_t>(n_mel) * 201, 0.0f);
  auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
  const double top = to_mel(8000.0);
  for (int j = 0; j < n_mel; ++j) {
    // n_mel + 2 points divide the scale, and band j spans points j to j + 2, so each band peaks
    // where the next one begins.
    const double lo = to_hz(top * j / (n_mel + 1));
    const double mid = to_hz(top * (j + 1) / (n_mel + 1));
    const double hi = to_hz(top * (j + 2) / (n_mel + 1));
    for (int b = 0; b < 201; ++b) {
      // Bins are 8000 / 200 = 40 Hz apart, which puts the last one, 200, at 8 kHz.
      const double hz = b * 8000.0 / 200.0;
      double w = 0.0;
      if (hz > lo && hz <= mid) w = (hz - lo) / (mid - lo);
      if (hz > mid && hz < hi) w = (hi - hz) / (hi - mid);
      // The factor 2 / (hi - lo) gives wide and narrow triangles the same area over frequency.
      // Each band is a row of 201 values.
      f.data[static_cast<size_t>(j) * 201 + static_cast<size_t>(b)] = static_cast<float>(w * 2.0 / (hi - lo) * 100.0);
    }
  }
  return f;
}

// One engine serves all draws of a model, so the order of calls is part of the result: a tensor
// added or moved changes the values of those drawn after it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::vector<float> normal(size_t n, float mean, float sigma) {
    // The sequence of this distribution is left to the standard library, so one seed may give
    // other values with another library.
    std::normal_distribution<float> dist(mean, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng_);
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

// The last value, the ftype, is just a default: make_random_model replaces it to suit the chosen
// weight type.
Hyperparams tiny_en_hparams() {
  return {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1};
}

Hyperparams base_en_hparams() {
  return {51864, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
}

std::vector<uint8_t> encode_values(TensorType type, const std::vector<float>& values) {
  std::vector<uint8_t> out;
  switch (type) {
    case TensorType::kF32:
      out.reserve(values.size() * 4);
      for (float v : values) put_f32(out, v);
      return out;
    case TensorType::kF16:
      out.reserve(values.size() * 2);
      for (float v : values) put_u16(out, f32_to_f16(v));
      return out;
    default:
      // Blocks are cut from the flat list, so quantised tensors need rows that are a multiple of
      // 32 values; an incomplete block at the end is not written.
      for (size_t b = 0; b + 32 <= values.size(); b += 32) encode_block(type, values.data() + b, out);
      return out;
  }
}

// Draws every tensor expected_tensors lists for these hyperparameters. Equal options give equal
// models with the same standard library.
ModelFile make_random_model(const RandomModelOptions& options) {
  ModelFile model;
  model.hparams = options.hparams;
  model.hparams.ftype = ftype_for(options.weight_type);
  const Hyperparams& hp = model.hparams;
  model.filters = triangular_filters(hp.n_mels);

  const SpecialTokens special = special_tokens_for(hp.n_vocab);
  // Ids 0 to eot only. This is fewer than n_vocab, which the reader accepts.
  model.vocabulary.resize(static_cast<size_t>(special.eot) + 1);
  // The first 256 ids are single bytes, so 65 is "A"; later ones are made-up words, so 300 is "
  // w300".
  for (int32_t id = 0; id < special.eot; ++id) {
    model.vocabulary[static_cast<size_t>(id)] =
        id < 256 ? std::string(1, static_cast<char>(id)) : " w" + std::to_string(id);
  }
  model.vocabulary.back() = "<|endoftext|>";

  Generator gen(options.seed);
  const int32_t d = hp.n_audio_state;
  // Convolutions do not follow a quantised weight type: the reader allows only F32 and F16 for
  // them, and their rows of 3 values could not fill a block.
  const TensorType conv_type = options.weight_type == TensorType::kF32 ? TensorType::kF32 : TensorType::kF16;
  // The number of values must be the product of the extents; nothing here compares them.
  auto add = [&](const std::string& name, TensorType type, std::vector<int32_t> ne, std::vector<float> values) {
    model.tensors.push_back({name, type, std::move(ne), encode_values(type, values)});
  };
  // A deviation of 1 / sqrt(n_in) keeps a sum over n_in inputs at about the size of one input. For
  // 384 inputs it is about 0.051.
  auto matrix = [&](const std::string& name, int32_t n_in, int32_t n_out) {
    add(name, options.weight_type, {n_in, n_out},
        gen.normal(static_cast<size_t>(n_in) * static_cast<size_t>(n_out), 0.0f,
                   1.0f / std::sqrt(static_cast<float>(n_in))));
  };
  auto vector = [&](const std::string& name, int32_t n, float mean, float sigma) {
    add(name, TensorType::kF32, {n}, gen.normal(static_cast<size_t>(n), mean, sigma));
  };
  auto attention = [&](const std::string& p) {
    matrix(p + ".query.weight", d, d);
    vector(p + ".query.bias", d, 0.0f, 0.05f);
    matrix(p + ".key.weight", d, d);
    matrix(p + ".value.weight", d, d);
    vector(p + ".value.bias", d, 0.0f, 0.05f);
    matrix(p + ".out.weight", d, d);
    vector(p + ".out.bias", d, 0.0f, 0.05f);
  };
  // Scales lie near 1 and shifts near 0, so the norms stay close to plain normalisation.
  auto norm = [&](const std::string& p) {
    vector(p + ".weight", d, 1.0f, 0.1f);
    vector(p + ".bias", d, 0.0f, 0.05f);
  };
  auto mlp = [&](const std::string& p) {
    norm(p + ".mlp_ln");
    matrix(p + ".mlp.0.weight", d, 4 * d);
    vector(p + ".mlp.0.bias", 4 * d, 0.0f, 0.05f);
    matrix(p + ".mlp.2.weight", 4 * d, d);
    vector(p + ".mlp.2.bias", d, 0.0f, 0.05f);
  };

  add("encoder.positional_embedding", TensorType::kF32, {d, hp.n_audio_ctx},
      gen.normal(static_cast<size_t>(d) * static_cast<size_t>(hp.n_audio_ctx), 0.0f, 0.1f));
  // Each output sums 3 * n_mels inputs, 240 with 80 bands, which sets the deviation to about
  // 0.065.
  add("encoder.conv1.weight", conv_type, {3, hp.n_mels, d},
      gen.normal(static_cast<size_t>(3 * hp.n_mels) * static_cast<size_t>(d), 0.0f,
                 1.0f / std::sqrt(3.0f * static_cast<float>(hp.n_mels))));
  add("encoder.conv1.bias", TensorType::kF32, {1, d}, gen.normal(static_cast<size_t>(d), 0.0f, 0.05f));
  add("encoder.conv2.weight", conv_type, {3, d, d},
      gen.normal(static_cast<size_t>(3 * d) * static_cast<size_t>(d), 0.0f,
                 1.0f / std::sqrt(3.0f * static_cast<float>(d))));
  add("encoder.conv2.bias", TensorType::kF32, {1, d}, gen.normal(static_cast<size_t>(d), 0.0f, 0.05f));
  for (int32_t n = 0; n < hp.n_audio_layer; ++n) {
    const std::string p = "encoder.blocks." + std::to_string(n);
    attention(p + ".attn");
    norm(p + ".attn_ln");
    mlp(p);
  }
  norm("encoder.ln_post");
  add("decoder.positional_embedding", TensorType::kF32, {d, hp.n_text_ctx},
      gen.normal(static_cast<size_t>(d) * static_cast<size_t>(hp.n_text_ctx), 0.0f, 0.1f));
  matrix("decoder.token_embedding.weight", d, hp.n_vocab);
  for (int32_t n = 0; n < hp.n_text_layer; ++n) {
    const std::string p = "decoder.blocks." + std::to_string(n);
    attention(p + ".attn");
    norm(p + ".attn_ln");
    attention(p + ".cross_attn");
    norm(p + ".cross_attn_ln");
    mlp(p);
  }
  norm("decoder.ln");
  return model;
}

namespace {

// The Walsh pattern `r` over `d` entries: all +1 or -1, summing to zero, and orthogonal to every
// other pattern below the largest power of two dividing `d`.
std::vector<float> walsh(int32_t r, int32_t d) {
  std::vector<float> v(static_cast<size_t>(d));
  for (int32_t j = 0; j < d; ++j) {
    // The sign is the parity of the bits r and j share: r = 3 gives +1, -1, -1, +1 and repeats. r
    // = 0 would give all +1, which does not sum to zero.
    v[static_cast<size_t>(j)] = (std::popcount(static_cast<uint32_t>(r & j)) & 1) != 0 ? -1.0f : 1.0f;
  }
  return v;
}

}  // namespace

// Makes a model whose decoder answers the first token of each pair in `next` with the second.
// Token identity is carried by orthogonal patterns: the embedding writes one, the first block's
// MLP recognises it and adds the successor's. Fails on a token outside the vocabulary or a script
// too large for the width.
Result<ModelFile> make_scripted_model(const RandomModelOptions& options,
                                      std::span<const std::pair<int32_t, int32_t>> next) {
  ModelFile model = make_random_model(options);
  const Hyperparams& hp = model.hparams;
  const int32_t d = hp.n_text_state;
  const int32_t eot = special_tokens_for(hp.n_vocab).eot;
  // Each distinct token has one place here, and that place selects its pattern. The end of text
  // always has the first.
  std::vector<int32_t> roles = {eot};
  for (const auto& [from, to] : next) {
    for (int32_t token : {from, to}) {
      if (token < 0 || token >= hp.n_vocab) {
        return fail("scripted token " + std::to_string(token) + " is not in the vocabulary");
      }
      if (std::find(roles.begin(), roles.end(), token) == roles.end()) roles.push_back(token);
    }
  }
  // d & -d is the largest power of two dividing d: 128 for 384 and 512 for 512. Patterns are
  // numbered from 1 and must stay below it to be orthogonal, so a width of 384 allows 127 tokens.
  // Each pair also needs one of the 4 * d hidden units.
  if (static_cast<int32_t>(roles.size()) >= (d & -d) || static_cast<int32_t>(next.size()) > 4 * d) {
    return fail("a script of " + std::to_string(roles.size()) + " tokens needs a wider model");
  }
  // The token must be in `roles`. Adding 1 skips the constant pattern 0.
  auto pattern = [&](int32_t token) {
    return walsh(static_cast<int32_t>(std::find(roles.begin(), roles.end(), token) - roles.begin()) + 1, d);
  };
  // Encodes again in the tensor's own type, so the weight type of the options still holds. A name
  // that matches no tensor changes nothing.
  auto set = [&](const std::string& name, const std::vector<float>& values) {
    for (TensorRecord& t : model.tensors) {
      if (t.name == name) t.data = encode_values(t.type, values);
    }
  };
  const size_t w = static_cast<size_t>(d);
  auto zero = [](size_t n) { return std::vector<float>(n, 0.0f); };

  // Only the token reaches the last layer norm: no positions, and every block adds nothing
  // but the first one's MLP, which maps each scripted token to its successor.
  std::vector<float> embedding = zero(w * static_cast<size_t>(hp.n_vocab));
  // Tokens outside the script keep an embedding of zeros.
  for (int32_t token : roles) {
    const std::vector<float> p = pattern(token);
    std::copy(p.begin(), p.end(),
              embedding.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(token) * w));
  }
  set("decoder.token_embedding.weight", embedding);
  set("decoder.positional_embedding", zero(w * static_cast<size_t>(hp.n_text_ctx)));
  // With zero output projections attention contributes nothing, and through cross-attention
  // neither does the audio, so the encoder may stay random. This also clears the first block's MLP
  // output, which is why its new weights are set after this loop.
  for (int32_t n = 0; n < hp.n_text_layer; ++n) {
    const std::string b = "decoder.blocks." + std::to_string(n);
    for (const char* attention : {".attn", ".cross_attn"}) {
      set(b + attention + ".out.weight", zero(w * w));
      set(b + attention + ".out.bias", zero(w));
    }
    set(b + ".mlp.2.weight", zero(4 * w * w));
    set(b + ".mlp.2.bias", zero(w));
  }
  // A hidden unit per pair sees its first token (8 against -8 for any other pattern) and writes
  // four times the second token's pattern, which then outweighs the input's own.
  std::vector<float> detect = zero(4 * w * w);
  // Units beyond the pairs keep zero weights and zero bias, and gelu(0) is 0, so they stay silent.
  std::vector<float> detect_bias = zero(4 * w);
  std::vector<float> write = zero(4 * w * w);
  for (size_t h = 0; h < next.size(); ++h) {
    const std::vector<float> from = pattern(next[h].first);
    const std::vector<float> to = pattern(next[h].second);
    for (size_t i = 0; i < w; ++i) {
      // The norm leaves a pattern of +1 and -1 nearly unchanged, so a match sums d products of 16
      // / d to 16 and an orthogonal pattern sums to 0; the bias of -8 turns these into 8 and -8.
      // Rows of `detect` have d values, while those of `write` have 4 * d, hence the different
      // indexing.
      detect[h * w + i] = from[i] * 16.0f / static_cast<float>(d);
      // GELU passes 8 almost whole and turns -8 into almost 0, so a matching unit writes 8 * 0.5 =
      // 4 times the pattern.
      write[i * 4 * w + h] = to[i] * 0.5f;
    }
    detect_bias[h] = -8.0f;
  }
  set("decoder.blocks.0.mlp_ln.weight", std::vector<float>(w, 1.0f));
  set("decoder.blocks.0.mlp_ln.bias", zero(w));
  set("decoder.blocks.0.mlp.0.weight", detect);
  set("decoder.blocks.0.mlp.0.bias", detect_bias);
  set("decoder.blocks.0.mlp.2.weight", write);
  // A leaning towards the end of text, weaker than any scripted step, ends every other sequence.
  std::vector<float> lean = pattern(eot);
  // After a step to a different token the last norm leaves the successor's pattern at about 4 /
  // sqrt(17) = 0.97, against 0.5 for this bias. An embedding of zeros leaves the bias alone.
  for (float& v : lean) v *= 0.5f;
  set("decoder.ln.weight", std::vector<float>(w, 1.0f));
  set("decoder.ln.bias", lean);
  return model;
}

namespace {

// Everything before the tensor records, in the order ModelReader::read takes it. The filter data
// is written without a count of its own, so it must hold n_mel * n_fft values.
std::vector<uint8_t> header_bytes(const ModelFile& model) {
  std::vector<uint8_t> out;
  const Hyperparams& hp = model.hparams;
  put_u32(out, 0x67676d6c);
  for (int32_t v : {hp.n_vocab, hp.n_audio_ctx, hp.n_audio_state, hp.n_audio_head, hp.n_audio_layer,
                    hp.n_text_ctx, hp.n_text_state, hp.n_text_head, hp.n_text_layer, hp.n_mels,
                    hp.ftype}) {
    put_u32(out, static_cast<uint32_t>(v));
  }
  put_u32(out, static_cast<uint32_t>(model.filters.n_mel));
  put_u32(out, static_cast<uint32_t>(model.filters.n_fft));
  for (float v : model.filters.data) put_f32(out, v);
  put_u32(out, static_cast<uint32_t>(model.vocabulary.size()));
  for (const std::string& token : model.vocabulary) {
    // Tokens are raw bytes after their length, with no terminator, so the zero byte of token 0
    // survives.
    put_u32(out, static_cast<uint32_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
  }
  return out;
}

// Three counts and codes, then the extents, then the name; the tensor's data follows at once,
// without padding. Only the extents present in `ne` are written, and the reader takes the others
// as 1.
std::vector<uint8_t> record_header(const TensorRecord& t) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(t.ne.size()));
  put_u32(out, static_cast<uint32_t>(t.name.size()));
  put_u32(out, static_cast<uint32_t>(t.type));
  for (int32_t v : t.ne) put_u32(out, static_cast<uint32_t>(v));
  out.insert(out.end(), t.name.begin(), t.name.end());
  return out;
}

}  // namespace

std::vector<uint8_t> serialize_model(const ModelFile& model) {
  std::vector<uint8_t> out = header_bytes(model);
  for (const TensorRecord& t : model.tensors) {
    const std::vector<uint8_t> head = record_header(t);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

// Writes record by record, so no second copy of the whole model is held in memory.
Status write_model(const ModelFile& model, const std::filesystem::path& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail("creating " + path.string());
  auto put = [&](const std::vector<uint8_t>& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  };
  bool ok = put(header_bytes(model));
  // After the first failure `ok` stops further writes.
  for (const TensorRecord& t : model.tensors) ok = ok && put(record_header(t)) && put(t.data);
  // Closing flushes buffered bytes, so its result counts as part of the write. release() hands the
  // file over first, so it is not closed twice; if a write already failed, the unique_ptr closes
  // it instead.
  if (!ok || std::fclose(file.release()) != 0) return fail("writing " + path.string());
  return {};
}

}  // namespace whisper_engine
