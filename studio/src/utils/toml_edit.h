#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace voruduv_studio::utils::toml_edit {

// A scalar value as the editor writes it.
using Value = std::variant<std::string, bool, std::int64_t, double>;

// The value as TOML text. A string becomes a one-line basic string with every quote, backslash
// and control character escaped, so that no value, whatever it holds, can end its string early,
// start a new line or add keys or tables of its own.
std::string render(const Value& value);

// The text of a TOML document, edited in place: an edit changes one value and keeps every other
// byte (comments, blank lines, key order, spelling and spacing) as it was.
class Document {
 public:
  // Refuses text that is not valid TOML, with the parser's message and position.
  static Result<Document> parse(std::string text);

  enum class Outcome { kSet, kNoSuchTable };

  // Sets `name` inside the table that a `[table]` header line opens. An existing key keeps its
  // line up to and including the equals sign, followed by one blank and the new value; the rest
  // of its old value's line (a trailing comment) is dropped. A missing key is written on a new
  // line after the table's last key. A table that exists only as an inline table or through
  // dotted keys has no header, so kNoSuchTable is returned and nothing changes.
  Result<Outcome> set(std::string_view table, std::string_view name, const Value& value);

  const std::string& text() const { return text_; }

 private:
  explicit Document(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace voruduv_studio::utils::toml_edit
