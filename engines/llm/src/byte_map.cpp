/*
 * Maps arbitrary bytes to printable UTF-8 characters and back. Both directions share one pair of
 * tables, built on first use and only read afterwards. Encoding indexes an array by byte value,
 * while decoding splits the text into UTF-8 characters and looks each up in a hash map.
 */
#include "byte_map.h"

#include <array>
#include <unordered_map>

#include "utf8.h"

namespace llm_engine::byte_map {
namespace {

std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

struct Tables {
  std::array<std::string, 256> to_char;
  std::unordered_map<std::string, char> to_byte;

  Tables() {
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // Unprintable bytes take code points from 256 upward in byte order: byte 0 becomes U+0100
      // and the space, 32 places later, U+0120.
      to_char[b] = utf8(printable ? b : next++);
      to_byte.emplace(to_char[b], static_cast<char>(b));
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::string encode(std::string_view bytes) {
  const Tables& t = tables();
  std::string out;
  // The highest code point handed out is 323, so two bytes per input byte are enough.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += t.to_char[b];
  return out;
}

std::string decode(std::string_view text) {
  const Tables& t = tables();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // The cap keeps a character cut short by the end of the text within bounds.
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string ch(text.substr(i, n));
    auto it = t.to_byte.find(ch);
    if (it != t.to_byte.end()) {
      out += it->second;
    } else {
      out += ch;
    }
    i += n;
  }
  return out;
}

}  // namespace llm_engine::byte_map
