#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils::json {

// Key order is part of every format here, so all JSON values keep insertion order.
using Json = nlohmann::ordered_json;

enum class Duplicates { kAllow, kRefuse };

// Parses one JSON value; trailing text is refused. With kRefuse an object that repeats a key
// is refused too. Never throws.
Result<Json> parse(std::string_view text, Duplicates duplicates = Duplicates::kAllow);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);

// Indented text (two blanks), same replacement rule.
std::string dump_pretty(const Json& value);

}  // namespace voruduv_studio::utils::json
