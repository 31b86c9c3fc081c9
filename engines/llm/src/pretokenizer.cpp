/*
 * Picks a regular expression by name, compiles it once with PCRE2, and cuts text at successive
 * matches. The compiled expression is owned by the object and only read while splitting. The
 * returned pieces are views into the caller's text, so that text must outlive them.
 */
#include "pretokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace llm_engine {
namespace {

// Digits match one at a time here, so "2024" gives four pieces; kLlamaBpe takes up to three,
// giving "202" and "4".
constexpr std::string_view kQwen2 =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kLlamaBpe =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kGpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))";

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

void PreTokenizer::CodeDeleter::operator()(void* code) const { pcre2_code_free(static_cast<pcre2_code*>(code)); }

Result<PreTokenizer> PreTokenizer::create(std::string_view name) {
  std::string_view pattern;
  if (name == "qwen2") {
    pattern = kQwen2;
  } else if (name == "llama-bpe" || name == "llama3") {
    pattern = kLlamaBpe;
  } else if (name == "gpt-2" || name == "default") {
    pattern = kGpt2;
  } else {
    return fail(ErrorKind::kUnsupported, fmt::format("unsupported pre-tokenizer '{}'", name));
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UCP makes \s follow Unicode properties, and MATCH_INVALID_UTF lets matching go on around
  // malformed bytes instead of failing.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code) return fail(ErrorKind::kInternal, fmt::format("compiling pre-tokenizer '{}'", name));
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  return PreTokenizer(code);
}

std::vector<std::string_view> PreTokenizer::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  auto* code = static_cast<pcre2_code*>(code_.get());
  // Matching writes its offsets here, so each call has its own and concurrent calls can share the
  // compiled code.
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match_data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  pcre2_match_data* match = match_data.get();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  while (start < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, 0, match, nullptr);
    // No match and a matching error both end here, with the rest kept as one piece.
    if (rc < 0) {
      pieces.push_back(text.substr(start));
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    const size_t begin = ovector[0], end = ovector[1];
    // With kGpt2, "a\tb" gets its tab here: \s+(?!\S) fails before "b", so the next match begins
    // past it.
    if (begin > start) pieces.push_back(text.substr(start, begin - start));
    if (end == begin) {  // the expressions cannot match empty text, but never loop on it
      pieces.push_back(text.substr(begin, 1));
      start = begin + 1;
      continue;
    }
    pieces.push_back(text.substr(begin, end - begin));
    start = end;
  }
  return pieces;
}

}  // namespace llm_engine
