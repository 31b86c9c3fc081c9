#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace voruduv_studio::utils::json {

// Key order is part of every format here, so all JSON values keep insertion order.
using Json = nlohmann::ordered_json;

enum class Duplicates { kAllow, kRefuse };

// Deepest nesting of arrays and objects that parse accepts. Copying, walking and destroying a
// value recurse once per level, so a deeper text from the network could exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Parses one JSON value; trailing text is refused, and so is nesting deeper than kMaxDepth
// (checked on the text, before any value is built). With kRefuse an object that repeats a key
// is refused too. Never throws.
Result<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::kAllow);

// Members of an object read with their type checked; failures name the key.
// A string member that must be there.
Result<std::string> required_string(const Json& object, std::string_view key);
// A string member that may be absent or null (none); any other type fails.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);

// Indented text (two blanks), same replacement rule.
std::string dump_pretty(const Json& value);

}  // namespace voruduv_studio::utils::json
