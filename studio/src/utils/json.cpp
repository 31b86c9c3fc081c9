/*
 * Turns text into a JSON value in two passes: a bracket scan refuses deep nesting, then nlohmann's
 * SAX parser sends events to a builder that assembles the tree in place. A failure in either pass,
 * library exceptions included, comes back as a kInvalid result. The remaining functions read
 * string members out of a parsed object and write values back to text.
 */
#include "utils/json.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>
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
        // Skips the escaped character, so the quote in \" does not end the string.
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
        // The bracket is counted before the comparison: with a limit of 64 the 64th open level
        // passes and the 65th returns at once.
        if (++depth > limit) return true;
        break;
      case ']':
      // Can go below zero on text such as "]", which the parser then refuses at that bracket.
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

// Builds the value from parse events. The library's own builder inserts each member through the
// ordered map's lookup, a scan of the members already held, so an object of n members cost O(n²);
// here members are appended and looked up by hash.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Duplicates duplicates) : duplicates_(duplicates) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // A name arrives before its value, so this only prepares slot_ for the next put or open to fill.
  // The index stores positions, since pointers would dangle when the member vector grows.
  bool key(string_t& name) override {
    Open& top = stack_.back();
    auto& members = top.value->get_ref<Json::object_t&>();
    const auto [at, inserted] = top.index.try_emplace(name, members.size());
    if (!inserted) {
      if (duplicates_ == Duplicates::kRefuse) {
        error_ = "duplicate key in JSON object";
        return false;
      }
      // As the library does: the last value wins, in the place of the first.
      slot_ = &members.Container::operator[](at->second).second;
      return true;
    }
    // Naming Container calls the vector's own emplace_back and so avoids the ordered map's scan.
    // The name can be moved because try_emplace has already copied it into the index.
    members.Container::emplace_back(std::move(name), Json());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Json value() && { return std::move(root_); }

 private:
  struct Open {
    // Points into the tree. It stays valid while this container is open, because its parent gains
    // no element until it closes.
    Json* value;
    std::unordered_map<std::string, std::size_t> index;
  };

  // For {"a":[1]}, the object goes to root_, the array to the slot that key() set for "a", and 1
  // to a new last element of that array.
  Json* target() {
    if (stack_.empty()) return &root_;
    Json* container = stack_.back().value;
    if (container->is_array()) {
      container->get_ref<Json::array_t&>().emplace_back();
      return &container->get_ref<Json::array_t&>().back();
    }
    return slot_;
  }
  bool put(Json v) {
    *target() = std::move(v);
    return true;
  }
  bool open(Json v) {
    // Must come before the push, since the target depends on the parent still being on top of the
    // stack.
    Json* at = target();
    *at = std::move(v);
    stack_.push_back({at, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Duplicates duplicates_;
  Json root_;
  // Value of the member named last; filled before another member is appended, which could move it.
  Json* slot_ = nullptr;
  std::vector<Open> stack_;
  std::string error_;
};

}  // namespace

Result<Json> parse(std::string_view text, Duplicates duplicates) {
  if (nests_deeper_than(text, kMaxDepth)) {
    return fail(ErrorKind::kInvalid, fmt::format("JSON nested deeper than {} levels", kMaxDepth));
  }
  Builder builder(duplicates);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true);
    if (!ok) return fail(ErrorKind::kInvalid, builder.error());
    return std::move(builder).value();
  } catch (const Json::exception& e) {
    return fail(ErrorKind::kInvalid, e.what());
  }
}

// On a value that is not an object, find returns end(), so that case is also reported as a missing
// member.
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
