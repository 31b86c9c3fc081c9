#pragma once

#include <cstddef>

namespace llm_engine {

// Length of the UTF-8 sequence starting with `lead`; 1 for a stray byte, so any byte string
// splits into characters.
inline size_t utf8_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace llm_engine
