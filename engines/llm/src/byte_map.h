#pragma once

// The byte-level BPE stand-in alphabet: every byte has one printable character, so any byte
// string can be merged as text (a space is "Ġ", a newline "Ċ").

#include <string>
#include <string_view>

namespace llm_engine::byte_map {

// Each byte of `bytes` as its stand-in character (UTF-8).
std::string encode(std::string_view bytes);
// The inverse; characters outside the alphabet are kept as they are.
std::string decode(std::string_view text);

}  // namespace llm_engine::byte_map
