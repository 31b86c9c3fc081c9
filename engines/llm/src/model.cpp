/*
 * Loading turns a GGUF file into a ModelData whose weights are views into that file's mapping. The
 * path runs from opening the file, through choosing an architecture and building the tokenizer and
 * chat template, to reading the sizes, after which an architecture loader checks each tensor's
 * shape and fills the layers. The matrices are rearranged in place only as the last step, once the
 * views exist. A failure at any stage returns an error instead of a partly filled model. The
 * finished Model owns the ModelData and with it the mapping, so the views stay valid as long as
 * the Model does.
 */
#include "llm_engine/model.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "model_data.h"
#include "packed_matmul.h"

namespace llm_engine {
namespace {

// Used for error messages only: two dimensions of 4096 and 32000 print as "[4096, 32000]", in
// stored order with the row length first.
std::string shape_text(const gguf::TensorInfo& t) {
  std::string out = "[";
  for (int d = 0; d < t.n_dims; ++d) out += (d ? ", " : "") + std::to_string(t.ne[d]);
  return out + "]";
}

// Looks up tensors by name and checks their shapes, so a forward pass never reads out of bounds.
class WeightTable {
 public:
  // Only a reference is kept, so the file must already be in its final place and outlive the
  // table.
  explicit WeightTable(const gguf::File& file) : file_(file) {}

  Result<Weight> get(const std::string& name, int64_t cols, int64_t rows) const {
    const gguf::TensorInfo* t = file_.tensor(name);
    if (!t) return fail(ErrorKind::kInvalid, fmt::format("missing required tensor '{}'", name));
    return view(*t, cols, rows);
  }
  // Absence yields an empty Weight, which tests false; a tensor that is present with the wrong
  // shape still fails.
  Result<Weight> optional(const std::string& name, int64_t cols, int64_t rows) const {
    const gguf::TensorInfo* t = file_.tensor(name);
    if (!t) return Weight{};
    return view(*t, cols, rows);
  }

 private:
  // ne[0] is the length of a stored row and ne[1] the number of rows. Asking for one row means a
  // vector, which may be stored with one dimension or with a second dimension of 1.
  static Result<Weight> view(const gguf::TensorInfo& t, int64_t cols, int64_t rows) {
    const bool vector = rows == 1;
    const bool fits = t.ne[0] == cols && t.ne[2] == 1 && t.ne[3] == 1 && (vector ? t.n_dims == 1 || t.ne[1] == 1 : t.ne[1] == rows);
    if (!fits) {
      return fail(ErrorKind::kInvalid, fmt::format("tensor '{}' has shape {}, expected [{}{}]", t.name,
                                                   shape_text(t), cols, vector ? "" : fmt::format(", {}", rows)));
    }
    // Callers copy rope factors and the output scale out of vectors as raw floats, which would
    // read garbage from another type.
    if (vector && t.type != TensorType::kF32) {
      return fail(ErrorKind::kUnsupported, fmt::format("tensor '{}' is {}, vectors must be F32", t.name, traits(t.type).name));
    }
    return Weight{t.type, cols, rows, row_bytes(t.type, cols), t.data};
  }
  const gguf::File& file_;
};

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves its value into the target. The target must be declared beforehand, since the macro body is
// its own scope. The do/while wrapper makes it one statement, so it can follow an if without
// braces.
#define TRY_ASSIGN(target, expr)                       \
  do {                                                 \
    auto try_value_ = (expr);                          \
    if (!try_value_) return std::unexpected(std::move(try_value_.error())); \
    target = std::move(*try_value_);                   \
  } while (0)

// Accepts 1 to 16777216. The upper bound lets callers narrow the value to int without loss, and a
// product of two such sizes stays within 2^48, well inside int64_t.
Result<int64_t> positive(const gguf::File& f, const std::string& key) {
  auto v = f.get_uint(key);
  if (!v) return std::unexpected(v.error());
  if (*v == 0 || *v > (1u << 24)) return fail(ErrorKind::kInvalid, fmt::format("key '{}' is {}, out of range", key, *v));
  return static_cast<int64_t>(*v);
}

Result<float> as_float(const gguf::File& f, const std::string& key) {
  auto v = f.get_float(key);
  if (!v) return std::unexpected(v.error());
  return static_cast<float>(*v);
}

// Expects the width, layer count, vocabulary, n_head and token_embd to be set already by
// load_data.
Status load_llama(ModelData& m, const WeightTable& w) {
  const gguf::File& f = m.file;
  const int64_t d = m.info.width, V = m.info.vocabulary;
  int64_t n_head_kv = 0, rope_dims = 0;
  float rope_base = 10000;
  TRY_ASSIGN(n_head_kv, positive(f, "llama.attention.head_count_kv"));
  TRY_ASSIGN(m.rms_eps, as_float(f, "llama.attention.layer_norm_rms_epsilon"));
  if (f.find("llama.rope.freq_base")) TRY_ASSIGN(rope_base, as_float(f, "llama.rope.freq_base"));
  // For width 4096, 32 heads and 8 key/value heads, each head gets 128 values and each key/value
  // head serves 4 query heads. Both divisions must come out even.
  if (d % m.n_head != 0 || m.n_head % n_head_kv != 0) {
    return fail(ErrorKind::kInvalid, fmt::format("{} heads do not divide width {} into {} key/value groups", m.n_head, d, n_head_kv));
  }
  const int64_t hd = d / m.n_head;
  // Without an explicit count the whole head is rotated. The count must be even because rotation
  // works on pairs of values.
  rope_dims = hd;
  if (f.find("llama.rope.dimension_count")) TRY_ASSIGN(rope_dims, positive(f, "llama.rope.dimension_count"));
  if (rope_dims > hd || rope_dims % 2 != 0) return fail(ErrorKind::kInvalid, fmt::format("rope dimension count {} does not fit head size {}", rope_dims, hd));
  std::vector<int64_t> n_ff;
  TRY_ASSIGN(n_ff, f.get_int_list("llama.feed_forward_length", static_cast<size_t>(m.info.layers)));

  TRY_ASSIGN(m.output_norm, w.get("output_norm.weight", d, 1));
  TRY_ASSIGN(m.output, w.optional("output.weight", d, V));
  // With no separate output matrix the embedding table doubles as one. Both weights then hold the
  // same data pointer, which interleave_matrices uses to recognise the sharing.
  if (!m.output) m.output = m.token_embd;
  Weight freqs;
  // One factor per rotated pair, so 128 rotated dimensions need 64 factors.
  TRY_ASSIGN(freqs, w.optional("rope_freqs.weight", rope_dims / 2, 1));
  if (freqs) {
    m.rope_freqs.resize(static_cast<size_t>(rope_dims / 2));
    std::memcpy(m.rope_freqs.data(), freqs.data, m.rope_freqs.size() * sizeof(float));
  }
  for (int64_t l = 0; l < m.info.layers; ++l) {
    // This reference is good only until the next emplace_back, which may move the layers, so it
    // must not be kept beyond the iteration.
    Layer& L = m.layers.emplace_back();
    const std::string p = fmt::format("blk.{}.", l);
    if (n_ff[l] <= 0) return fail(ErrorKind::kInvalid, fmt::format("layer {} has MLP width {}", l, n_ff[l]));
    L.head_dim = static_cast<int>(hd);
    L.n_head_kv = static_cast<int>(n_head_kv);
    L.n_ff = static_cast<int>(n_ff[l]);
    L.rope_dims = static_cast<int>(rope_dims);
    L.rope_base = rope_base;
    L.rope_freq_factors = freqs ? true : false;
    L.kv_source = static_cast<int>(l);
    TRY_ASSIGN(L.attn_norm, w.get(p + "attn_norm.weight", d, 1));
    // The column count is the input size and the row count the output size. With width 4096 and 8
    // key/value heads of 128, wk has 4096 columns and 1024 rows; wo goes the other way, from the
    // joined heads back to the width.
    TRY_ASSIGN(L.wq, w.get(p + "attn_q.weight", d, m.n_head * hd));
    TRY_ASSIGN(L.wk, w.get(p + "attn_k.weight", d, n_head_kv * hd));
    TRY_ASSIGN(L.wv, w.get(p + "attn_v.weight", d, n_head_kv * hd));
    TRY_ASSIGN(L.wo, w.get(p + "attn_output.weight", m.n_head * hd, d));
    TRY_ASSIGN(L.ffn_norm, w.get(p + "ffn_norm.weight", d, 1));
    TRY_ASSIGN(L.gate, w.get(p + "ffn_gate.weight", d, n_ff[l]));
    TRY_ASSIGN(L.up, w.get(p + "ffn_up.weight", d, n_ff[l]));
    TRY_ASSIGN(L.down, w.get(p + "ffn_down.weight", n_ff[l], d));
  }
  return {};
}

// Needs the same fields set beforehand as load_llama. Head sizes come from the file instead of the
// width divided by the heads, and there are two sets of head and rope settings: one for sliding
// layers, one for full-attention layers.
Status load_gemma4(ModelData& m, const WeightTable& w) {
  const gguf::File& f = m.file;
  const int64_t d = m.info.width, V = m.info.vocabulary, n_layer = m.info.layers;
  int64_t hd_full = 0, hd_swa = 0, vd_full = 0, vd_swa = 0, rope_full = 0, rope_swa = 0, window = 0, shared = 0, p = 0;
  float base_full = 0, base_swa = 0;
  TRY_ASSIGN(m.rms_eps, as_float(f, "gemma4.attention.layer_norm_rms_epsilon"));
  TRY_ASSIGN(hd_full, positive(f, "gemma4.attention.key_length"));
  TRY_ASSIGN(vd_full, positive(f, "gemma4.attention.value_length"));
  TRY_ASSIGN(hd_swa, positive(f, "gemma4.attention.key_length_swa"));
  TRY_ASSIGN(vd_swa, positive(f, "gemma4.attention.value_length_swa"));
  TRY_ASSIGN(rope_full, positive(f, "gemma4.rope.dimension_count"));
  TRY_ASSIGN(rope_swa, positive(f, "gemma4.rope.dimension_count_swa"));
  TRY_ASSIGN(base_full, as_float(f, "gemma4.rope.freq_base"));
  TRY_ASSIGN(base_swa, as_float(f, "gemma4.rope.freq_base_swa"));
  TRY_ASSIGN(window, positive(f, "gemma4.attention.sliding_window"));
  TRY_ASSIGN(p, positive(f, "gemma4.embedding_length_per_layer_input"));
  // Read without positive() because zero is a valid answer here: it means every layer keeps its
  // own cache.
  auto shared_value = f.get_uint("gemma4.attention.shared_kv_layers");
  if (!shared_value) return std::unexpected(shared_value.error());
  shared = static_cast<int64_t>(*shared_value);
  TRY_ASSIGN(m.logit_softcap, as_float(f, "gemma4.final_logit_softcapping"));
  // A layer has a single head_dim, which sizes both its key and its value matrix.
  if (hd_full != vd_full || hd_swa != vd_swa) return fail(ErrorKind::kUnsupported, "key and value head sizes differ");
  if (rope_full > hd_full || rope_swa > hd_swa || rope_full % 2 || rope_swa % 2) {
    return fail(ErrorKind::kInvalid, "rope dimension count does not fit the head size");
  }
  // At least one layer must own a cache, or there would be nothing to share.
  if (shared >= n_layer) return fail(ErrorKind::kInvalid, fmt::format("{} shared key/value layers of {}", shared, n_layer));
  std::vector<int64_t> n_ff, n_kv, pattern;
  TRY_ASSIGN(n_ff, f.get_int_list("gemma4.feed_forward_length", static_cast<size_t>(n_layer)));
  TRY_ASSIGN(n_kv, f.get_int_list("gemma4.attention.head_count_kv", static_cast<size_t>(n_layer)));
  TRY_ASSIGN(pattern, f.get_int_list("gemma4.attention.sliding_window_pattern", static_cast<size_t>(n_layer)));
  m.sliding_window = static_cast<int>(window);
  m.per_layer_width = static_cast<int>(p);

  TRY_ASSIGN(m.output_norm, w.get("output_norm.weight", d, 1));
  m.output = m.token_embd;
  // Each token's row holds per_layer_width values for every layer, so a per-layer width of 256 and
  // 30 layers make rows of 7680.
  TRY_ASSIGN(m.per_layer_token_embd, w.get("per_layer_token_embd.weight", p * n_layer, V));
  TRY_ASSIGN(m.per_layer_model_proj, w.get("per_layer_model_proj.weight", d, p * n_layer));
  TRY_ASSIGN(m.per_layer_proj_norm, w.get("per_layer_proj_norm.weight", p, 1));
  Weight freqs;
  // Sized by the full-attention rope count, since sliding layers never use these factors.
  TRY_ASSIGN(freqs, w.optional("rope_freqs.weight", rope_full / 2, 1));
  if (freqs) {
    m.rope_freqs.resize(static_cast<size_t>(rope_full / 2));
    std::memcpy(m.rope_freqs.data(), freqs.data, m.rope_freqs.size() * sizeof(float));
  }
  // The sharing layers are the last ones: with 30 layers and 10 shared, layers 0 to 19 own a cache
  // and 20 to 29 borrow one.
  const int64_t first_shared = n_layer - shared;
  for (int64_t l = 0; l < n_layer; ++l) {
    Layer& L = m.layers.emplace_back();
    const std::string pre = fmt::format("blk.{}.", l);
    L.sliding = pattern[l] != 0;
    L.own_kv = l < first_shared;
    L.head_dim = static_cast<int>(L.sliding ? hd_swa : hd_full);
    L.n_head_kv = static_cast<int>(n_kv[l]);
    L.n_ff = static_cast<int>(n_ff[l]);
    L.rope_dims = static_cast<int>(L.sliding ? rope_swa : rope_full);
    L.rope_base = L.sliding ? base_swa : base_full;
    L.rope_freq_factors = !L.sliding && freqs;
    if (L.n_head_kv <= 0 || m.n_head % L.n_head_kv != 0 || L.n_ff <= 0) {
      return fail(ErrorKind::kInvalid, fmt::format("layer {} has {} key/value heads for {} heads and MLP width {}", l, L.n_head_kv, m.n_head, L.n_ff));
    }
    // A shared layer reads the cache of the last own-cache layer of its kind.
    L.kv_source = static_cast<int>(l);
    if (!L.own_kv) {
      L.kv_source = -1;
      // The search starts below first_shared, so a source is always a layer with its own cache.
      // With six layers, two of them shared, and the kinds sliding, sliding, sliding, full,
      // sliding, full, layer 4 passes over layer 3 and takes layer 2, while layer 5 takes layer 3.
      for (int64_t s = first_shared - 1; s >= 0; --s) {
        if (m.layers[s].sliding == L.sliding) {
          L.kv_source = static_cast<int>(s);
          break;
        }
      }
      if (L.kv_source < 0) return fail(ErrorKind::kInvalid, fmt::format("layer {} has no layer to share keys and values with", l));
    }
    const int64_t hd = L.head_dim;
    TRY_ASSIGN(L.attn_norm, w.get(pre + "attn_norm.weight", d, 1));
    TRY_ASSIGN(L.wq, w.get(pre + "attn_q.weight", d, m.n_head * hd));
    TRY_ASSIGN(L.q_norm, w.get(pre + "attn_q_norm.weight", hd, 1));
    // A borrowing layer leaves wk, wv and k_norm empty. An owning layer may also lack wv, so its
    // presence has to be tested before use.
    if (L.own_kv) {
      TRY_ASSIGN(L.wk, w.get(pre + "attn_k.weight", d, L.n_head_kv * hd));
      TRY_ASSIGN(L.wv, w.optional(pre + "attn_v.weight", d, L.n_head_kv * hd));
      TRY_ASSIGN(L.k_norm, w.get(pre + "attn_k_norm.weight", hd, 1));
    }
    TRY_ASSIGN(L.wo, w.get(pre + "attn_output.weight", m.n_head * hd, d));
    TRY_ASSIGN(L.post_attention_norm, w.get(pre + "post_attention_norm.weight", d, 1));
    TRY_ASSIGN(L.ffn_norm, w.get(pre + "ffn_norm.weight", d, 1));
    TRY_ASSIGN(L.gate, w.get(pre + "ffn_gate.weight", d, L.n_ff));
    TRY_ASSIGN(L.up, w.get(pre + "ffn_up.weight", d, L.n_ff));
    TRY_ASSIGN(L.down, w.get(pre + "ffn_down.weight", L.n_ff, d));
    TRY_ASSIGN(L.post_ffw_norm, w.get(pre + "post_ffw_norm.weight", d, 1));
    TRY_ASSIGN(L.inp_gate, w.get(pre + "inp_gate.weight", d, p));
    TRY_ASSIGN(L.proj, w.get(pre + "proj.weight", p, d));
    TRY_ASSIGN(L.post_norm, w.get(pre + "post_norm.weight", d, 1));
    Weight scale;
    TRY_ASSIGN(scale, w.optional(pre + "layer_output_scale.weight", 1, 1));
    // When the tensor is absent, output_scale keeps its default of 1.
    if (scale) std::memcpy(&L.output_scale, scale.data, sizeof(float));
  }
  return {};
}

// Matrices the batched kernels read in groups of rows are rearranged where they lie, so the
// rearranged copy takes the place of the file's pages instead of sitting beside them. Embedding
// tables are looked up a row at a time and stay as stored, but for a token table that is also the
// output matrix: every token reads all of it in the product, and a lookup gathers its one row.
void interleave_matrices(ModelData& m) {
  // Leaves a matrix as stored when it is empty, is the per-layer embedding table, has no suitable
  // layout, or when the file yields no writable bytes for it.
  auto rearrange = [&](Weight& w) {
    if (!w || w.data == m.per_layer_token_embd.data || !can_interleave(w)) return;
    if (uint8_t* bytes = m.file.writable(w.data, static_cast<uint64_t>(w.rows * w.row_bytes))) interleave_rows(w, bytes);
  };
  // Two Weights here describe the same bytes, so those must be rearranged only once. Copying
  // token_embd afterwards gives output the same description of the new layout; copying before, or
  // rearranging both, would leave a view that misreads the rows.
  if (m.output.data == m.token_embd.data) {
    rearrange(m.token_embd);
    m.output = m.token_embd;
  } else {
    rearrange(m.output);
  }
  rearrange(m.per_layer_model_proj);
  for (Layer& L : m.layers) {
    // Weights that an architecture or a borrowing layer does not have are empty, and rearrange
    // skips them, so one list serves all layers.
    for (Weight* w : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down, &L.inp_gate, &L.proj}) rearrange(*w);
  }
}

Result<std::unique_ptr<ModelData>> load_data(gguf::File file) {
  auto arch = file.get_string("general.architecture");
  if (!arch) return std::unexpected(arch.error());
  Architecture architecture = Architecture::kLlama;
  if (*arch == "gemma4") {
    architecture = Architecture::kGemma4;
  } else if (*arch != "llama") {
    return fail(ErrorKind::kUnsupported, fmt::format("unsupported architecture '{}'", *arch));
  }
  auto tokenizer = Tokenizer::create(file);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto source = file.get_string("tokenizer.chat_template");
  if (!source) return wrap(std::move(source), "reading the chat template");
  auto chat = ChatTemplate::recognise(*source);
  if (!chat) return std::unexpected(chat.error());

  // The tokenizer and template are made from the local file first, because this moves it away.
  // From here on only m->file may be read.
  auto m = std::make_unique<ModelData>(std::move(file), std::move(*tokenizer), *chat);
  m->info.architecture = architecture;
  m->info.file_bytes = m->file.size_bytes();
  // The name is optional, and a failure to read it is ignored, not reported.
  if (m->file.find("general.name")) {
    if (auto name = m->file.get_string("general.name")) m->info.name = *name;
  }
  const std::string& a = *arch;
  int64_t n_head = 0;
  // The architecture string is also the key prefix, giving for example "llama.context_length".
  TRY_ASSIGN(m->info.context_length, positive(m->file, a + ".context_length"));
  TRY_ASSIGN(m->info.width, positive(m->file, a + ".embedding_length"));
  TRY_ASSIGN(m->info.layers, positive(m->file, a + ".block_count"));
  TRY_ASSIGN(n_head, positive(m->file, a + ".attention.head_count"));
  m->n_head = static_cast<int>(n_head);
  // The tokenizer decides the vocabulary size, so an embedding table with a different number of
  // rows is rejected just below.
  m->info.vocabulary = static_cast<int64_t>(m->tokenizer.size());
  const WeightTable w(m->file);
  // Must come before the architecture loaders, which may reuse this weight as the output matrix.
  TRY_ASSIGN(m->token_embd, w.get("token_embd.weight", m->info.width, m->info.vocabulary));
  const Status ok = architecture == Architecture::kGemma4 ? load_gemma4(*m, w) : load_llama(*m, w);
  if (!ok) return std::unexpected(ok.error());
  interleave_matrices(*m);
  return m;
}

}  // namespace

Model::Model(std::unique_ptr<ModelData> data) : data_(std::move(data)) {}
// Defined where ModelData is a complete type, as destroying the unique_ptr to it requires.
Model::~Model() = default;

Result<std::unique_ptr<Model>> Model::load(const std::filesystem::path& path) {
  auto file = gguf::File::open(path);
  if (!file) return std::unexpected(file.error());
  auto data = load_data(std::move(*file));
  // Adds the path to errors from load_data; an error from opening the file is passed on unchanged.
  if (!data) return wrap(std::move(data), fmt::format("loading model {}", path.string()));
  return std::unique_ptr<Model>(new Model(std::move(*data)));
}

const ModelInfo& Model::info() const { return data_->info; }
const Tokenizer& Model::tokenizer() const { return data_->tokenizer; }
const ChatTemplate& Model::chat_template() const { return data_->chat; }

std::vector<TokenId> Model::chat_prompt(std::string_view system, std::string_view user) const {
  const Tokenizer& t = data_->tokenizer;
  // A negative id means the vocabulary has no such token, and the template then gets an empty
  // string. The template is also told whether the tokenizer adds this token itself, as the
  // tokenize call below asks for special tokens too.
  const std::string bos = t.bos() >= 0 ? t.piece(t.bos()) : std::string();
  const std::string prompt = data_->chat.render(system, user, bos, t.adds_bos());
  return t.tokenize(prompt, AddSpecial::kYes, ParseSpecial::kYes);
}

}  // namespace llm_engine
