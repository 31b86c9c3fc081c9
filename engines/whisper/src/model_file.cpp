// Reader of the ggml whisper model file: magic, hyperparameters, filterbank, vocabulary, then
// tensor records until the end of the file. Every size read from the file is checked against the
// bytes that remain before anything is allocated for it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <map>
#include <memory>
#include <string>

#include "simd.h"
#include "tensor_types.h"
#include "weights.h"
#include "whisper_engine/context.h"

namespace whisper_engine {

namespace {

// Compared with the first four bytes read as a native integer, so on a little-endian processor the
// file starts with the bytes 6c 6d 67 67.
constexpr uint32_t kMagic = 0x67676d6c;

// Where the bytes come from: a file read in order, or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  // Fills dst with exactly n bytes and advances offset_, or returns false and leaves offset_
  // alone. A short file read may still have consumed bytes, so a source is not usable after a
  // failure, and ModelReader gives up at the first one.
  virtual bool read(void* dst, size_t n) = 0;
  // Cannot wrap below zero: both implementations refuse n > remaining(), which keeps offset_ <=
  // size_.
  uint64_t remaining() const { return size_ - offset_; }
  uint64_t offset() const { return offset_; }

 protected:
  // Set by the derived constructors. Until then it is 0 and nonempty reads fail.
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

// Reads from memory it does not own: the bytes behind the span must outlive the source.
class BufferSource final : public Source {
 public:
  explicit BufferSource(std::span<const uint8_t> bytes) : bytes_(bytes) { size_ = bytes.size(); }
  bool read(void* dst, size_t n) override {
    if (n > remaining()) return false;
    // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(dst, bytes_.data() + offset_, n);
    offset_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Lets unique_ptr close the file. It is not called for a null pointer, so a failed fopen never
// reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Owns the open file. `size` is the bound for remaining(): if the file turns out shorter, fread
// comes up short and read fails; bytes beyond it are not read.
class FileSource final : public Source {
 public:
  FileSource(std::unique_ptr<std::FILE, FileCloser> file, uint64_t size) : file_(std::move(file)) {
    size_ = size;
  }
  bool read(void* dst, size_t n) override {
    if (n > remaining()) return false;
    if (n > 0 && std::fread(dst, 1, n, file_.get()) != n) return false;
    offset_ += n;
    return true;
  }

 private:
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// What a tensor name must hold, and where it goes.
enum class Kind { kVector, kMatrix, kConv };

// Extents not given stay 1, so all four can be compared with those of a record that stores fewer.
// `slot` points into the Weights being filled and owns nothing.
struct Expected {
  int64_t ne[4] = {1, 1, 1, 1};
  Kind kind = Kind::kVector;
  detail::Tensor* slot = nullptr;
};

// For error messages: {3, 80, 384, 1} becomes "[3, 80, 384, 1]".
std::string shape_text(const int64_t ne[4]) {
  std::string text = "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ne[i]);
  }
  return text + "]";
}

// The kernels are built for AVX2, FMA and F16C; refuse to run them on a processor without.
Status check_processor() {
#if defined(WHISPER_SIMD)
  // Asked before loading, because a kernel started on such a processor would end the process with
  // an illegal instruction rather than return an error.
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c")) {
    return fail("this build of the speech engine needs a processor with AVX2, FMA and F16C");
  }
#endif
  return {};
}

}  // namespace

// Makes one pass over a Source, which it borrows, and builds a Context from it. Use a reader once:
// nothing rewinds the source.
class ModelReader {
 public:
  explicit ModelReader(Source& source) : src_(source) {}

  // The steps follow the order of the file, and the later ones rest on the earlier: the
  // hyperparameters fix the band count of the filters, the limit of the vocabulary and the name
  // and shape of every tensor. On an error the half-filled Context is dropped and the caller gets
  // just the message.
  Result<Context> read() {
    Context ctx;
    uint32_t magic = 0;
    if (!src_.read(&magic, 4)) return fail("truncated reading magic");
    if (magic != kMagic) return fail("bad magic (not a ggml whisper model file)");
    if (auto s = read_hparams(ctx.hparams_); !s) return std::unexpected(s.error());
    if (auto s = read_filters(ctx); !s) return std::unexpected(s.error());
    if (auto s = read_vocabulary(ctx); !s) return std::unexpected(s.error());
    if (auto s = read_tensors(ctx); !s) return std::unexpected(s.error());
    return ctx;
  }

 private:
  // Reads four bytes in native order; `what` names the part being read in the error.
  Result<int32_t> read_i32(const char* what) {
    int32_t v = 0;
    if (!src_.read(&v, 4)) return fail(std::string("truncated reading ") + what);
    return v;
  }

  Status read_hparams(Hyperparams& hp) {
    // The order of this list is the order of the fields in the file, and header_bytes in
    // random_model.cpp writes the same one. Changing one without the other shifts every later
    // value.
    int32_t* fields[] = {&hp.n_vocab,     &hp.n_audio_ctx,  &hp.n_audio_state, &hp.n_audio_head,
                         &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state,  &hp.n_text_head,
                         &hp.n_text_layer, &hp.n_mels,     &hp.ftype};
    for (int32_t* field : fields) {
      auto v = read_i32("hyperparameters");
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    // Both bounds are inclusive.
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    if (hp.n_vocab != 51864 && hp.n_vocab != 51865 && hp.n_vocab != 51866) {
      return fail("unsupported n_vocab " + std::to_string(hp.n_vocab));
    }
    // The front end always produces 30 s windows of 3000 frames, which the stem halves.
    if (hp.n_audio_ctx != 1500) return fail("unsupported n_audio_ctx " + std::to_string(hp.n_audio_ctx));
    // Encoder and decoder must share one width, because expected_tensors uses n_audio_state for
    // both.
    if (!in(hp.n_audio_state, 1, 8192) || hp.n_text_state != hp.n_audio_state) {
      return fail("bad model width " + std::to_string(hp.n_audio_state) + "/" +
                  std::to_string(hp.n_text_state));
    }
    // The range test stands before the remainder in each pair, so a head count of 0 is refused
    // before it can divide. A width of 384 with 6 heads passes, at 64 values a head.
    if (!in(hp.n_audio_head, 1, 256) || hp.n_audio_state % hp.n_audio_head != 0 ||
        !in(hp.n_text_head, 1, 256) || hp.n_text_state % hp.n_text_head != 0) {
      return fail("bad head count " + std::to_string(hp.n_audio_head) + "/" +
                  std::to_string(hp.n_text_head));
    }
    if (!in(hp.n_audio_layer, 1, 128) || !in(hp.n_text_layer, 1, 128)) {
      return fail("bad layer count " + std::to_string(hp.n_audio_layer) + "/" +
                  std::to_string(hp.n_text_layer));
    }
    if (!in(hp.n_text_ctx, 16, 4096)) return fail("bad n_text_ctx " + std::to_string(hp.n_text_ctx));
    if (!in(hp.n_mels, 1, 256)) return fail("bad n_mels " + std::to_string(hp.n_mels));
    // Only the last three digits select the type: 2007 gives 7 and 2009 gives 9. The sign needs
    // its own test, since -2000 % 1000 is 0 and would pass as a base. The tensors do not depend on
    // this value, as each record carries its own type.
    const int32_t base = hp.ftype % 1000;
    if (hp.ftype < 0 || !(base == 0 || base == 1 || base == 2 || base == 3 || base == 7 ||
                          base == 8 || base == 9)) {
      return fail("unsupported ftype " + std::to_string(hp.ftype));
    }
    return {};
  }

  Status read_filters(Context& ctx) {
    auto n_mel = read_i32("mel filters");
    if (!n_mel) return std::unexpected(n_mel.error());
    auto n_fft = read_i32("mel filters");
    if (!n_fft) return std::unexpected(n_fft.error());
    // Equality with the already checked n_mels also bounds this count to 1..256, so the casts and
    // the product below cannot wrap: at most 256 * 201 = 51456 values.
    if (*n_mel != ctx.hparams_.n_mels) {
      return fail("mel filterbank has " + std::to_string(*n_mel) + " bands, model " +
                  std::to_string(ctx.hparams_.n_mels));
    }
    if (*n_fft != 201) return fail("mel filterbank has " + std::to_string(*n_fft) + " bins, not 201");
    const uint64_t count = static_cast<uint64_t>(*n_mel) * static_cast<uint64_t>(*n_fft);
    if (count * 4 > src_.remaining()) return fail("truncated reading mel filters");
    ctx.filters_.n_mel = *n_mel;
    ctx.filters_.n_fft = *n_fft;
    ctx.filters_.data.resize(count);
    if (!src_.read(ctx.filters_.data.data(), count * 4)) return fail("truncated reading mel filters");
    return {};
  }

  Status read_vocabulary(Context& ctx) {
    auto count = read_i32("vocabulary size");
    if (!count) return std::unexpected(count.error());
    // Fewer tokens than n_vocab are accepted. Vocabulary receives n_vocab along with the list, so
    // it can tell the two counts apart.
    if (*count < 0 || *count > ctx.hparams_.n_vocab) {
      return fail("vocabulary of " + std::to_string(*count) + " tokens for n_vocab " +
                  std::to_string(ctx.hparams_.n_vocab));
    }
    // Each entry takes at least its 4-byte length.
    if (static_cast<uint64_t>(*count) * 4 > src_.remaining()) return fail("truncated reading vocabulary");
    std::vector<std::string> tokens(static_cast<size_t>(*count));
    for (auto& token : tokens) {
      uint32_t len = 0;
      // The length is compared with what remains after its own four bytes, before the string
      // grows. A length of 0 is valid and gives an empty token.
      if (!src_.read(&len, 4) || len > src_.remaining()) return fail("truncated reading vocabulary");
      token.resize(len);
      if (!src_.read(token.data(), len)) return fail("truncated reading vocabulary");
    }
    ctx.vocabulary_ = Vocabulary(ctx.hparams_.n_vocab, std::move(tokens));
    return {};
  }

  // Maps the name of each tensor a model with these hyperparameters must have to its shape, its
  // kind and its place in `w`. It also sizes the layer vectors of `w`, which must not be resized
  // while the table is in use, since the slots point into them. With 4 encoder and 4 decoder
  // layers the table has 11 + 4 * 15 + 4 * 24 = 167 entries.
  std::map<std::string, Expected> expected_tensors(detail::Weights& w, const Hyperparams& hp) {
    std::map<std::string, Expected> table;
    const int64_t d = hp.n_audio_state;
    // ne[0] is the length of a row, so a matrix is given as inputs first, then outputs. The fourth
    // extent stays 1.
    auto add = [&](std::string name, detail::Tensor& slot, Kind kind, int64_t n0, int64_t n1 = 1,
                   int64_t n2 = 1) {
      Expected e;
      e.ne[0] = n0;
      e.ne[1] = n1;
      e.ne[2] = n2;
      e.kind = kind;
      e.slot = &slot;
      table.emplace(std::move(name), e);
    };
    // Seven tensors under prefix `p`. The key has a weight but no bias, so a file with a key bias
    // is refused as holding an unknown tensor.
    auto attention = [&](const std::string& p, detail::Attention& a) {
      add(p + ".query.weight", a.query_w, Kind::kMatrix, d, d);
      add(p + ".query.bias", a.query_b, Kind::kVector, d);
      add(p + ".key.weight", a.key_w, Kind::kMatrix, d, d);
      add(p + ".value.weight", a.value_w, Kind::kMatrix, d, d);
      add(p + ".value.bias", a.value_b, Kind::kVector, d);
      add(p + ".out.weight", a.out_w, Kind::kMatrix, d, d);
      add(p + ".out.bias", a.out_b, Kind::kVector, d);
    };
    // The hidden layer is four times the width: .mlp.0 goes from d to 4 * d and .mlp.2 back to d.
    auto mlp = [&](const std::string& p, detail::Tensor& ln_w, detail::Tensor& ln_b,
                   detail::Tensor& w0, detail::Tensor& b0, detail::Tensor& w2, detail::Tensor& b2) {
      add(p + ".mlp_ln.weight", ln_w, Kind::kVector, d);
      add(p + ".mlp_ln.bias", ln_b, Kind::kVector, d);
      add(p + ".mlp.0.weight", w0, Kind::kMatrix, d, 4 * d);
      add(p + ".mlp.0.bias", b0, Kind::kVector, 4 * d);
      add(p + ".mlp.2.weight", w2, Kind::kMatrix, 4 * d, d);
      add(p + ".mlp.2.bias", b2, Kind::kVector, d);
    };

    // Two-dimensional, yet of kind kVector: the kind governs the allowed types, and this one must
    // be F32.
    add("encoder.positional_embedding", w.encoder_pos, Kind::kVector, d, hp.n_audio_ctx);
    add("encoder.conv1.weight", w.conv1_w, Kind::kConv, 3, hp.n_mels, d);
    // The convolution biases are stored as {1, d}, not {d}; the shape comparison tells these
    // apart.
    add("encoder.conv1.bias", w.conv1_b, Kind::kVector, 1, d);
    add("encoder.conv2.weight", w.conv2_w, Kind::kConv, 3, d, d);
    add("encoder.conv2.bias", w.conv2_b, Kind::kVector, 1, d);
    // Sized before the loop takes addresses of its elements, because a later resize could move
    // them.
    w.encoder.resize(static_cast<size_t>(hp.n_audio_layer));
    for (int32_t n = 0; n < hp.n_audio_layer; ++n) {
      auto& layer = w.encoder[static_cast<size_t>(n)];
      const std::string p = "encoder.blocks." + std::to_string(n);
      attention(p + ".attn", layer.attn);
      add(p + ".attn_ln.weight", layer.attn_ln_w, Kind::kVector, d);
      add(p + ".attn_ln.bias", layer.attn_ln_b, Kind::kVector, d);
      mlp(p, layer.mlp_ln_w, layer.mlp_ln_b, layer.mlp0_w, layer.mlp0_b, layer.mlp2_w, layer.mlp2_b);
    }
    add("encoder.ln_post.weight", w.encoder_ln_w, Kind::kVector, d);
    add("encoder.ln_post.bias", w.encoder_ln_b, Kind::kVector, d);
    add("decoder.positional_embedding", w.decoder_pos, Kind::kVector, d, hp.n_text_ctx);
    add("decoder.token_embedding.weight", w.token_embedding, Kind::kMatrix, d, hp.n_vocab);
    w.decoder.resize(static_cast<size_t>(hp.n_text_layer));
    for (int32_t n = 0; n < hp.n_text_layer; ++n) {
      auto& layer = w.decoder[static_cast<size_t>(n)];
      const std::string p = "decoder.blocks." + std::to_string(n);
      attention(p + ".attn", layer.attn);
      add(p + ".attn_ln.weight", layer.attn_ln_w, Kind::kVector, d);
      add(p + ".attn_ln.bias", layer.attn_ln_b, Kind::kVector, d);
      attention(p + ".cross_attn", layer.cross_attn);
      add(p + ".cross_attn_ln.weight", layer.cross_attn_ln_w, Kind::kVector, d);
      add(p + ".cross_attn_ln.bias", layer.cross_attn_ln_b, Kind::kVector, d);
      mlp(p, layer.mlp_ln_w, layer.mlp_ln_b, layer.mlp0_w, layer.mlp0_b, layer.mlp2_w, layer.mlp2_b);
    }
    add("decoder.ln.weight", w.decoder_ln_w, Kind::kVector, d);
    add("decoder.ln.bias", w.decoder_ln_b, Kind::kVector, d);
    return table;
  }

  // Vectors must be F32 and convolutions F32 or F16. Matrices may have any type that block_layout
  // recognised earlier.
  static bool type_allowed(Kind kind, TensorType type) {
    switch (kind) {
      case Kind::kVector: return type == TensorType::kF32;
      case Kind::kConv: return type == TensorType::kF32 || type == TensorType::kF16;
      case Kind::kMatrix: return true;
    }
    return false;
  }

  // Reads records in any order, finds each one's slot by name and copies its data there. Type,
  // name, shape and size are all checked before the storage is allocated.
  Status read_tensors(Context& ctx) {
    // The weights live on the heap, so the slot pointers do not depend on where the Context itself
    // is.
    ctx.weights_ = std::make_unique<detail::Weights>();
    detail::Weights& w = *ctx.weights_;
    std::map<std::string, Expected> table = expected_tensors(w, ctx.hparams_);
    const size_t expected_count = table.size();
    // A file that ends right after the vocabulary skips this loop and is still accepted.
    while (src_.remaining() > 0) {
      int32_t header[3] = {0, 0, 0};
      if (!src_.read(header, sizeof header)) return fail("truncated tensor header");
      const int32_t n_dims = header[0];
      const int32_t name_len = header[1];
      const int32_t ttype = header[2];
      if (n_dims < 1 || n_dims > 4) return fail("tensor with " + std::to_string(n_dims) + " dimensions");
      // Bounded before the name string is allocated, and at least 1, so a negative length never
      // becomes a huge size_t.
      if (name_len < 1 || name_len > 256) return fail("tensor name of " + std::to_string(name_len) + " bytes");
      const auto layout = detail::block_layout(ttype);
      if (!layout) return fail("tensor of unknown type " + std::to_string(ttype));
      // Extents the record leaves out count as 1, so a bias stored as {384} matches an expected
      // {384, 1, 1, 1}.
      int64_t ne[4] = {1, 1, 1, 1};
      for (int32_t i = 0; i < n_dims; ++i) {
        auto v = read_i32("tensor extents");
        if (!v) return std::unexpected(v.error());
        if (*v < 1 || *v > (1 << 24)) return fail("tensor extent " + std::to_string(*v));
        ne[i] = *v;
      }
      std::string name(static_cast<size_t>(name_len), '\0');
      if (!src_.read(name.data(), name.size())) return fail("truncated tensor name");
      auto it = table.find(name);
      if (it == table.end()) return fail("unknown tensor '" + name + "'");
      Expected& e = it->second;
      // Without this a repeated record would raise n_tensors twice and could hide a missing tensor
      // from the count below.
      if (e.slot->present()) return fail("tensor '" + name + "' appears twice");
      // From here on the extents are the expected ones, so the size computed below comes from
      // checked hyperparameters rather than from arbitrary numbers in the record.
      if (!std::equal(ne, ne + 4, e.ne)) {
        return fail("tensor '" + name + "' has shape " + shape_text(ne) + ", expected " +
                    shape_text(e.ne));
      }
      const auto type = static_cast<TensorType>(ttype);
      if (!type_allowed(e.kind, type)) {
        return fail("tensor '" + name + "' has type " + detail::type_name(type));
      }
      // A row cannot share a block with the next one. With 32 values to a block, a row of 384 is
      // 12 blocks, while one of 400 is refused.
      if (ne[0] % layout->values != 0) {
        return fail("tensor '" + name + "' rows of " + std::to_string(ne[0]) +
                    " values do not fill whole " + detail::type_name(type) + " blocks");
      }
      const uint64_t bytes = static_cast<uint64_t>(detail::row_bytes(*layout, ne[0])) *
                             static_cast<uint64_t>(ne[1] * ne[2] * ne[3]);
      if (bytes > src_.remaining()) return fail("truncated data of tensor '" + name + "'");
      detail::Tensor& t = *e.slot;
      t.type = type;
      std::copy(ne, ne + 4, t.ne);
      // Rounded up to whole floats: 34 bytes take (34 + 3) / 4 = 9 floats. The memory starts
      // uninitialised, and up to three bytes past the data stay so.
      t.storage = std::make_unique_for_overwrite<float[]>(static_cast<size_t>((bytes + 3) / 4));
      if (!src_.read(t.storage.get(), bytes)) return fail("truncated data of tensor '" + name + "'");
      ++w.n_tensors;
    }
    // No tensors at all is a valid result, which has_weights reports as false; some but not all is
    // an error.
    if (w.n_tensors == 0) return {};
    // Unknown and repeated names were refused, so an equal count proves that the table is full.
    // The loop only looks for a name to report, the first missing one in sorted order.
    if (static_cast<size_t>(w.n_tensors) != expected_count) {
      for (const auto& [name, e] : table) {
        if (!e.slot->present()) return fail("tensor '" + name + "' missing from model file");
      }
    }
    return {};
  }

  Source& src_;
};

// These members are defined here because weights.h makes detail::Weights complete, as destroying
// it through its owning pointer requires.
Context::Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

// The null test covers a Context into which nothing was loaded.
bool Context::has_weights() const { return weights_ && weights_->n_tensors > 0; }

// Everything kept is copied out of `bytes`, so the caller may release them after the call.
Result<Context> Context::load_buffer(std::span<const uint8_t> bytes) {
  if (auto s = check_processor(); !s) return std::unexpected(s.error());
  BufferSource source(bytes);
  auto ctx = ModelReader(source).read();
  if (!ctx) return wrap(std::move(ctx), "reading model");
  return ctx;
}

Result<Context> Context::load_file(const std::filesystem::path& path) {
  if (auto s = check_processor(); !s) return std::unexpected(s.error());
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail("opening " + path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("reading size of " + path.string() + ": " + ec.message());
  // Must come before the first read of the stream. The 1 MiB buffer serves the many four-byte
  // reads of the header, vocabulary and records.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
  FileSource source(std::move(file), size);
  auto ctx = ModelReader(source).read();
  if (!ctx) return wrap(std::move(ctx), "reading " + path.string());
  return ctx;
}

}  // namespace whisper_engine
