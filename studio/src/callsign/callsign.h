#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace voruduv_studio::callsign {

// The first hashed byte, so that one identifier names a studio and a phone differently.
inline constexpr uint8_t kStudio = 1;
inline constexpr uint8_t kPhone = 2;

// The two-word callsign ("equatorial-swell") of a device: SHA-256 over `kind` then `bytes`, the
// digest's first two big-endian 32-bit words picking an adjective and a noun. Phones compute the
// same from the same word lists, so the result must never change for a given input.
// Thread-safe; the word lists are loaded on the first call.
std::string derive(uint8_t kind, std::string_view bytes);

}  // namespace voruduv_studio::callsign
