#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voruduv_studio::utils::text {

// Removes Unicode white space (the White_Space property: ASCII blanks and line ends, NEL, NBSP,
// the U+2000 spaces, line and paragraph separators, ideographic space) from both ends of UTF-8
// text. Bytes that are not valid UTF-8 are never treated as white space.
std::string_view trim(std::string_view text);

// The longest prefix of at most `max_bytes` that does not end inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The first `max_chars` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view utf8_char_prefix(std::string_view text, size_t max_chars);

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The text with every byte that does not start a well-formed UTF-8 character replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ASCII letters lowered; other bytes kept. Enough for matching ASCII phrases in any text.
std::string ascii_lower(std::string_view text);

// An unsigned decimal that fits 64 bits, with at most one leading "+" and nothing else around it.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace voruduv_studio::utils::text
