#pragma once

#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils::toml_nesting {

// Deepest nesting of tables and arrays that a TOML text may build, counting every part of a
// dotted key or table header. The TOML library recurses once per level when it builds and
// frees a document, so a key of many thousand parts would exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Refuses text that would nest deeper than kMaxDepth, before any parser sees it. Malformed text
// is left to the parser; this only has to be right for text the parser would accept.
Status check(std::string_view text);

}  // namespace voruduv_studio::utils::toml_nesting
