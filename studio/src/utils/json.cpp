#include "utils/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace voruduv_studio::utils::json {
namespace {

// Nesting of the text, counting brackets outside strings. Malformed text is left to the parser;
// this only has to be right for text the parser would accept.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse(std::string_view text, Duplicates duplicates) {
  if (nests_deeper_than(text, kMaxDepth)) {
    return fail(ErrorKind::kInvalid, fmt::format("JSON nested deeper than {} levels", kMaxDepth));
  }
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (duplicates == Duplicates::kAllow) return true;
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (duplicate) return fail(ErrorKind::kInvalid, "duplicate key in JSON object");
    return value;
  } catch (const Json::exception& e) {
    return fail(ErrorKind::kInvalid, e.what());
  }
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(ErrorKind::kInvalid, fmt::format("missing member `{}`", key));
  if (!it->is_string()) {
    return fail(ErrorKind::kInvalid, fmt::format("member `{}` is not a string", key));
  }
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(ErrorKind::kInvalid, fmt::format("member `{}` is not a string", key));
  }
  return std::optional<std::string>(it->get<std::string>());
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace voruduv_studio::utils::json
