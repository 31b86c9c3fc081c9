// Vocabulary loading, special-token splitting, end-of-generation tokens and decoding; the model
// algorithms live in tokenizer_spm.cpp and tokenizer_bpe.cpp.

#include "llm_engine/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "byte_map.h"
#include "vocabulary.h"

namespace llm_engine {
namespace {

// Texts of tokens that end a turn in the chat formats this engine knows, besides EOS.
constexpr std::array<std::string_view, 9> kEndOfTurnTexts = {
    "<|endoftext|>", "<|im_end|>", "<|eot_id|>", "<|eom_id|>", "<|end|>",
    "<end_of_turn>", "<turn|>",    "<|tool_response>", "<EOT>"};

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581, the visible space of SentencePiece

Result<TokenizerModel> model_from_name(std::string_view name) {
  if (name == "llama") return TokenizerModel::kSentencePiece;
  if (name == "gpt2") return TokenizerModel::kByteLevelBpe;
  if (name == "gemma4") return TokenizerModel::kGemma4;
  return fail(ErrorKind::kUnsupported, fmt::format("unsupported tokenizer model '{}'", name));
}

// A missing key is not an error: it yields -1, the mark for "no such token". An id that is present
// must lie inside the vocabulary, since it is later used as an index.
Result<TokenId> optional_token(const gguf::File& file, std::string_view key, size_t n_vocab) {
  if (!file.find(key)) return -1;
  auto id = file.get_uint(key);
  if (!id) return std::unexpected(id.error());
  if (*id >= n_vocab) {
    return fail(ErrorKind::kInvalid, fmt::format("key '{}' is token {}, outside the vocabulary of {}", key, *id, n_vocab));
  }
  return static_cast<TokenId>(*id);
}

Result<bool> optional_bool(const gguf::File& file, std::string_view key, bool fallback) {
  if (!file.find(key)) return fallback;
  return file.get_bool(key);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of a "<0xXX>" token text, or -1.
int byte_of_token(std::string_view text) {
  if (text.size() != 6 || !text.starts_with("<0x") || text[5] != '>') return -1;
  const int hi = hex_digit(text[3]), lo = hex_digit(text[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The search resumes after each match in the source, so inserted text is never searched again.
// `from` must not be empty, or the position would not advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// Builds the vocabulary in dependent steps: tokens first, since their number sizes the arrays
// indexed by id, then the lookup maps, then the end-of-generation list, which may change kinds,
// and last the special-token buckets, which read those kinds. The first failure ends the load with
// its error.
Result<std::unique_ptr<Vocabulary>> load_vocabulary(const gguf::File& file) {
  auto v = std::make_unique<Vocabulary>();
  auto model_name = file.get_string("tokenizer.ggml.model");
  if (!model_name) return std::unexpected(model_name.error());
  auto model = model_from_name(*model_name);
  if (!model) return std::unexpected(model.error());
  v->model = *model;

  auto tokens = file.get_array("tokenizer.ggml.tokens", gguf::ValueType::kString);
  if (!tokens) return std::unexpected(tokens.error());
  v->tokens = (*tokens)->strings;
  const size_t n = v->tokens.size();
  if (n == 0) return fail(ErrorKind::kInvalid, "the vocabulary is empty");

  v->kinds.assign(n, TokenKind::kNormal);
  if (file.find("tokenizer.ggml.token_type")) {
    auto types = file.get_array("tokenizer.ggml.token_type", gguf::ValueType::kI32);
    if (!types) return std::unexpected(types.error());
    if ((*types)->integers.size() != n) return fail(ErrorKind::kInvalid, "token types and tokens differ in number");
    for (size_t i = 0; i < n; ++i) {
      const int64_t t = (*types)->integers[i];
      // Numbers outside 1 to 6 become normal tokens instead of being cast to a kind that the
      // switches do not handle.
      v->kinds[i] = t >= 1 && t <= 6 ? static_cast<TokenKind>(t) : TokenKind::kNormal;
    }
  }
  // Without scores in the file all pairs tie, and merging then goes by position alone.
  v->scores.assign(n, 0.0f);
  if (file.find("tokenizer.ggml.scores")) {
    auto scores = file.get_array("tokenizer.ggml.scores", gguf::ValueType::kF32);
    if (!scores) return std::unexpected(scores.error());
    if ((*scores)->numbers.size() != n) return fail(ErrorKind::kInvalid, "token scores and tokens differ in number");
    for (size_t i = 0; i < n; ++i) v->scores[i] = static_cast<float>((*scores)->numbers[i]);
  }
  v->ids.reserve(n);
  // emplace keeps the first entry, so a text that occurs twice resolves to its lowest id.
  for (size_t i = 0; i < n; ++i) v->ids.emplace(v->tokens[i], static_cast<TokenId>(i));

  if (v->model != TokenizerModel::kSentencePiece) {
    auto merges = file.get_array("tokenizer.ggml.merges", gguf::ValueType::kString);
    if (!merges) return std::unexpected(merges.error());
    v->merge_ranks.reserve((*merges)->strings.size());
    // The position in the list is the rank. A repeated pair keeps its first and so lowest rank.
    for (size_t rank = 0; rank < (*merges)->strings.size(); ++rank) {
      v->merge_ranks.emplace((*merges)->strings[rank], static_cast<TokenId>(rank));
    }
  }
  if (v->model == TokenizerModel::kByteLevelBpe) {
    std::string pre = "default";
    if (file.find("tokenizer.ggml.pre")) {
      auto name = file.get_string("tokenizer.ggml.pre");
      if (!name) return std::unexpected(name.error());
      pre = *name;
    }
    auto pre_tokenizer = PreTokenizer::create(pre);
    if (!pre_tokenizer) return std::unexpected(pre_tokenizer.error());
    v->pre.emplace(std::move(*pre_tokenizer));
  }

  // The array has no initializer, so the -1 marks must be written before the loop tests them.
  // "<0x0A>" fills slot 10, and the first token for a byte wins.
  std::fill(std::begin(v->byte_tokens), std::end(v->byte_tokens), -1);
  for (size_t i = 0; i < n; ++i) {
    if (const int b = byte_of_token(v->tokens[i]); b >= 0 && v->byte_tokens[b] < 0) {
      v->byte_tokens[b] = static_cast<TokenId>(i);
    }
  }

  auto bos = optional_token(file, "tokenizer.ggml.bos_token_id", n);
  if (!bos) return std::unexpected(bos.error());
  auto eos = optional_token(file, "tokenizer.ggml.eos_token_id", n);
  if (!eos) return std::unexpected(eos.error());
  v->bos = *bos;
  v->eos = *eos;
  const bool spm = v->model == TokenizerModel::kSentencePiece;
  // When the file is silent, BOS is added for all but byte-level BPE, EOS for none, and the space
  // prefix for SentencePiece alone.
  auto add_bos = optional_bool(file, "tokenizer.ggml.add_bos_token", v->model != TokenizerModel::kByteLevelBpe);
  auto add_eos = optional_bool(file, "tokenizer.ggml.add_eos_token", false);
  auto space_prefix = optional_bool(file, "tokenizer.ggml.add_space_prefix", spm);
  if (!add_bos || !add_eos || !space_prefix) {
    return std::unexpected(!add_bos ? add_bos.error() : !add_eos ? add_eos.error() : space_prefix.error());
  }
  // Gemma 4 prompts always start with BOS, whatever the file says.
  v->add_bos = (v->model == TokenizerModel::kGemma4 || *add_bos) && v->bos >= 0;
  // The flag is set only when the token exists, so tokenize can append the id without testing for
  // -1.
  v->add_eos = *add_eos && v->eos >= 0;
  // The other models never get a prefix, even if the file asks for one.
  v->add_space_prefix = spm && *space_prefix;

  if (v->eos >= 0) v->end_of_generation.push_back(v->eos);
  for (std::string_view text : kEndOfTurnTexts) {
    // Most vocabularies need not hold all these texts; the ones they lack are skipped.
    const TokenId id = v->find(text);
    if (id < 0) continue;
    v->end_of_generation.push_back(id);
    // A user-defined end-of-turn token is a control token: only the model may produce it.
    if (v->kinds[id] == TokenKind::kUserDefined) v->kinds[id] = TokenKind::kControl;
  }
  // Sorted for the binary search in is_end_of_generation. EOS is often one of the listed texts
  // too, so duplicates are dropped.
  std::sort(v->end_of_generation.begin(), v->end_of_generation.end());
  v->end_of_generation.erase(std::unique(v->end_of_generation.begin(), v->end_of_generation.end()),
                             v->end_of_generation.end());

  // Must come after the kind changes above, as tokenize tests the kind when it decides what to
  // match. Empty texts are left out: they have no first byte to choose a bucket, and matching one
  // would not advance the scan.
  for (size_t i = 0; i < n; ++i) {
    const TokenKind k = v->kinds[i];
    if ((k == TokenKind::kControl || k == TokenKind::kUnknown || k == TokenKind::kUserDefined) &&
        !v->tokens[i].empty()) {
      v->special_tokens[static_cast<unsigned char>(v->tokens[i][0])].push_back(static_cast<TokenId>(i));
    }
  }
  for (auto& bucket : v->special_tokens) {
    // With longer texts first, the first match in a bucket is the longest. Tokens of equal length
    // stay in id order.
    std::stable_sort(bucket.begin(), bucket.end(), [&](TokenId a, TokenId b) {
      return v->tokens[a].size() > v->tokens[b].size();
    });
  }
  return v;
}

void tokenize_text(const Vocabulary& vocab, std::string_view text, std::vector<TokenId>& out) {
  // Without this, an empty stretch between two special tokens would still gain a prefix space and
  // produce tokens.
  if (text.empty()) return;
  switch (vocab.model) {
    case TokenizerModel::kSentencePiece: {
      // With the prefix on, "hi you" becomes " hi you", and both spaces then turn into the visible
      // mark. Every stretch of plain text gets its own prefix, not just the first.
      const std::string spaced = vocab.add_space_prefix ? " " + std::string(text) : std::string(text);
      return tokenize_spm(vocab, replace_all(spaced, " ", kSpaceMark), out);
    }
    case TokenizerModel::kByteLevelBpe: return tokenize_byte_bpe(vocab, text, out);
    case TokenizerModel::kGemma4: return tokenize_gemma4(vocab, replace_all(text, " ", kSpaceMark), out);
  }
}

}  // namespace

// The destructor and moves are defined here, where Vocabulary is a complete type that unique_ptr
// can delete. A moved-from tokenizer holds no vocabulary, so it may only be destroyed or assigned
// to.
Tokenizer::Tokenizer(std::unique_ptr<Vocabulary> vocab) : vocab_(std::move(vocab)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Result<Tokenizer> Tokenizer::create(const gguf::File& file) {
  auto vocab = load_vocabulary(file);
  if (!vocab) return wrap(std::move(vocab), "loading the tokenizer");
  return Tokenizer(std::move(*vocab));
}

std::vector<TokenId> Tokenizer::tokenize(std::string_view text, AddSpecial add, ParseSpecial parse) const {
  const Vocabulary& v = *vocab_;
  std::vector<TokenId> out;
  if (add == AddSpecial::kYes && v.add_bos) out.push_back(v.bos);
  // Split out special texts, longest first at each position, and tokenize the text between them.
  size_t plain_start = 0, at = 0;
  while (at < text.size()) {
    TokenId matched = -1;
    for (TokenId id : v.special_tokens[static_cast<unsigned char>(text[at])]) {
      // With kNo, text that spells a control token such as "<|im_end|>" is handled as ordinary
      // text, while user-defined tokens still match.
      if (parse == ParseSpecial::kNo && v.kinds[id] != TokenKind::kUserDefined) continue;
      if (text.substr(at, v.tokens[id].size()) == v.tokens[id]) {
        matched = id;
        break;
      }
    }
    if (matched < 0) {
      ++at;
      continue;
    }
    // The plain text before the match goes out first, to keep the tokens in text order. Moving
    // plain_start past the match keeps its text from being tokenized again.
    tokenize_text(v, text.substr(plain_start, at - plain_start), out);
    out.push_back(matched);
    at += v.tokens[matched].size();
    plain_start = at;
  }
  // Whatever follows the last match, or the whole text if nothing matched.
  tokenize_text(v, text.substr(plain_start), out);
  if (add == AddSpecial::kYes && v.add_eos) out.push_back(v.eos);
  return out;
}

// An id outside the vocabulary gives an empty string. A byte token gives one raw byte, which may
// be only part of a UTF-8 character, so a caller that streams pieces must join them before
// treating them as whole characters.
std::string Tokenizer::piece(TokenId id) const {
  const Vocabulary& v = *vocab_;
  if (id < 0 || static_cast<size_t>(id) >= v.tokens.size()) return {};
  const std::string& text = v.tokens[id];
  switch (v.kinds[id]) {
    case TokenKind::kByte:
      if (const int b = byte_of_token(text); b >= 0) return std::string(1, static_cast<char>(b));
      return text;
    case TokenKind::kControl: case TokenKind::kUnknown: case TokenKind::kUnused:
      return text;
    case TokenKind::kNormal: case TokenKind::kUserDefined:
      break;
  }
  // Undoes the text mapping done before merging: the byte alphabet for byte-level BPE, the visible
  // space for the other two.
  if (v.model == TokenizerModel::kByteLevelBpe) return byte_map::decode(text);
  return replace_all(text, kSpaceMark, " ");
}

// Joins the pieces as bytes, so a character split over several byte tokens comes out whole. At
// most one leading space is removed, and only from the first piece.
std::string Tokenizer::detokenize(std::span<const TokenId> ids) const {
  std::string out;
  for (size_t k = 0; k < ids.size(); ++k) {
    std::string p = piece(ids[k]);
    // The space the tokenizer put in front of the text is not part of it.
    if (k == 0 && vocab_->add_space_prefix && kind(ids[k]) == TokenKind::kNormal && p.starts_with(' ')) {
      p.erase(0, 1);
    }
    out += p;
  }
  return out;
}

TokenizerModel Tokenizer::model() const { return vocab_->model; }
size_t Tokenizer::size() const { return vocab_->tokens.size(); }
TokenId Tokenizer::bos() const { return vocab_->bos; }
TokenId Tokenizer::eos() const { return vocab_->eos; }
bool Tokenizer::adds_bos() const { return vocab_->add_bos; }
bool Tokenizer::adds_eos() const { return vocab_->add_eos; }
TokenKind Tokenizer::kind(TokenId id) const {
  // Ids outside the vocabulary count as unused, so this may be called with -1.
  return id >= 0 && static_cast<size_t>(id) < vocab_->kinds.size() ? vocab_->kinds[id] : TokenKind::kUnused;
}
TokenId Tokenizer::find(std::string_view text) const { return vocab_->find(text); }
const std::vector<TokenId>& Tokenizer::end_of_generation() const { return vocab_->end_of_generation; }
bool Tokenizer::is_end_of_generation(TokenId id) const {
  // Relies on the list having been sorted at load.
  return std::binary_search(vocab_->end_of_generation.begin(), vocab_->end_of_generation.end(), id);
}

}  // namespace llm_engine
