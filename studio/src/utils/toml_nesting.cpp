#include "utils/toml_nesting.h"

#include <fmt/format.h>

#include <vector>

namespace voruduv_studio::utils::toml_nesting {
namespace {

// Index just past the string that starts at `i` (a quote), or the end of the text.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const bool multiline = text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''");
  i += multiline ? 3 : 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (basic && c == '\\') {
      ++i;
    } else if (c == quote && (!multiline || text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''"))) {
      if (!multiline) return i + 1;
      // Up to two quotes may close the content just before the delimiter.
      std::size_t end = i + 3;
      while (end < text.size() && text[end] == quote && end < i + 5) ++end;
      return end;
    } else if (!multiline && c == '\n') {
      return i;
    }
  }
  return text.size();
}

}  // namespace

Status check(std::string_view text) {
  enum class Kind { kDocument, kArray, kInlineTable };
  // Each open container holds the depth of what it contains; the document's is set by the last
  // table header.
  struct Open {
    Kind kind;
    int base;
  };
  std::vector<Open> open{{Kind::kDocument, 0}};
  bool in_key = true;     // reading a key or a table header, counting its parts
  bool in_header = false;
  int parts = 1;
  int value_depth = 0;    // of the value after the last `=`
  auto refuse = [] {
    return fail(ErrorKind::kInvalid,
                fmt::format("keys and tables nested deeper than {} levels", kMaxDepth));
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(text, i) - 1;
      continue;
    }
    Open& top = open.back();
    if (c == '\n') {
      if (top.kind == Kind::kDocument) {
        in_key = true;
        in_header = false;
        parts = 1;
      }
      continue;
    }
    if (in_key) {
      switch (c) {
        case '[':
          if (top.kind == Kind::kDocument) in_header = true;
          break;
        case '.':
          if (top.base + ++parts > kMaxDepth) return refuse();
          break;
        case ']':
          if (in_header) {
            top.base = parts;
            in_header = false;
            in_key = false;
          }
          break;
        case '=':
          value_depth = top.base + parts;
          in_key = false;
          break;
        case '}':  // an empty inline table
          if (top.kind == Kind::kInlineTable) {
            open.pop_back();
            in_key = false;
          }
          break;
        default: break;
      }
      continue;
    }
    switch (c) {
      case '[':
      case '{': {
        const int depth = (top.kind == Kind::kArray ? top.base : value_depth) + 1;
        if (depth > kMaxDepth) return refuse();
        open.push_back({c == '[' ? Kind::kArray : Kind::kInlineTable, depth});
        if (c == '{') {
          in_key = true;
          parts = 1;
        }
        break;
      }
      case ']':
      case '}':
        if (open.size() > 1) open.pop_back();
        break;
      case ',':
        if (top.kind == Kind::kInlineTable) {
          in_key = true;
          parts = 1;
        }
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace voruduv_studio::utils::toml_nesting
