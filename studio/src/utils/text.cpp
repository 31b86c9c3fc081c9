/*
 * Trims, cuts, replaces, repairs and parses text held as UTF-8 bytes. The trimming and cutting
 * functions return views into the caller's buffer, which must outlive them, while the others build
 * new values.
 */
#include "utils/text.h"

#include <charconv>
#include <cstdint>

#include "utils/utf8.h"

namespace voruduv_studio::utils::text {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim(std::string_view text) {
  // Decoding fails on an empty view as well as on a malformed byte, and either ends the loop.
  while (auto c = decode_utf8_front(text)) {
    if (!is_white_space(c->code)) break;
    text.remove_prefix(c->length);
  }
  while (auto c = decode_utf8_back(text)) {
    if (!is_white_space(c->code)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it continues a character, the cut moves back. For
  // "a" plus a two-byte character and a limit of 2, end goes from 2 to 1.
  size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view utf8_char_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Stops at the lead byte of the first character too many, so the last one kept is whole.
    if (chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at each position without advancing, so the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes behind the match, so inserted text is not searched again: "aaa" with "aa"
    // replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto c = decode_utf8_front(bytes)) {
      out.append(bytes.substr(0, c->length));
      bytes.remove_prefix(c->length);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "12x" is caught by the end check; a value
  // past 64 bits is caught by the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace voruduv_studio::utils::text
