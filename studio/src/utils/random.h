#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace voruduv_studio::utils {

// Fills the span from the operating system's random source. A source that cannot answer is a
// broken machine, not a recoverable condition, so this aborts rather than hand out weak bytes.
void random_bytes(std::span<uint8_t> out);

// `count` random bytes as lowercase hexadecimal, two digits each.
std::string random_hex(size_t count);

// Lowercase hexadecimal of bytes.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace voruduv_studio::utils
