/*
 * Decodes one UTF-8 character at either end of a text. The lead byte gives the length and the
 * first bits, each continuation byte adds six more, and the finished code is range-checked.
 * Decoding from the back steps to the lead byte and leaves the checks to the front decoder.
 */
#include "utils/utf8.h"

#include <cstdint>

namespace voruduv_studio::utils {

std::optional<Utf8Char> decode_utf8_front(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length = 0;
  char32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // The bytes C1 81 would give 0x41, which fits in one byte, so they are refused as overlong.
  const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                        (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

std::optional<Utf8Char> decode_utf8_back(std::string_view text) {
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    if ((static_cast<uint8_t>(text[text.size() - length]) & 0xC0) == 0x80) continue;
    auto decoded = decode_utf8_front(text.substr(text.size() - length));
    // For 'A' followed by a stray 0x80, the front decoder reads 'A' with length 1, not 2, so the
    // text does not end in a whole character.
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace voruduv_studio::utils
