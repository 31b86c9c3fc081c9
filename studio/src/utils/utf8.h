#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace voruduv_studio::utils {

struct Utf8Char {
  char32_t code = 0;
  size_t length = 0;  // bytes
};

// The well-formed UTF-8 character that starts `text`; nullopt for an empty text, a truncated or
// overlong sequence, a surrogate or a value past U+10FFFF.
std::optional<Utf8Char> decode_utf8_front(std::string_view text);

// The same for the character that ends `text`.
std::optional<Utf8Char> decode_utf8_back(std::string_view text);

}  // namespace voruduv_studio::utils
