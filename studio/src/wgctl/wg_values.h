#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "utils/error.h"

// Checks of the values handed to the `wg` tool, so that nothing malformed reaches its argv.
namespace voruduv_studio::wgctl {

// The value of a standard Base64 digit, or -1.
int base64_digit(char c);

// A WireGuard key: exactly 44 bytes of standard Base64 decoding to 32 bytes. Fails with
// "expected 44-char base64, got N chars", "invalid base64 char: C" or
// "expected 32 decoded bytes, got N".
Result<std::array<uint8_t, 32>> base64_decode_32(std::string_view text);

// A peer address: a dotted-quad IPv4 address followed by "/32".
Status check_allowed_ip(std::string_view text);

}  // namespace voruduv_studio::wgctl
