/*
 * Checks keys and peer addresses as text and reports the first problem found. A key passes a
 * length check, then a digit-by-digit decoding, then a check of the decoded size.
 */
#include "wgctl/wg_values.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace voruduv_studio::wgctl {
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Result<std::array<uint8_t, 32>> base64_decode_32(std::string_view text) {
  if (text.size() != 44) {
    return fail(ErrorKind::kInvalid, fmt::format("expected 44-char base64, got {} chars", text.size()));
  }
  std::string_view digits = text;
  while (!digits.empty() && digits.back() == '=') digits.remove_suffix(1);
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : digits) {
    int value = base64_digit(c);
    if (value < 0) return fail(ErrorKind::kInvalid, fmt::format("invalid base64 char: {}", c));
    // Six bits enter per digit and a byte leaves once eight are waiting. Older bits shifted out at
    // the top have already been written.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
    }
  }
  // 43 digits and one '=' carry 258 bits, which is 32 bytes with two bits left over. 44 digits
  // would give 33 bytes and 42 only 31, so both are refused.
  if (out.size() != 32) {
    return fail(ErrorKind::kInvalid, fmt::format("expected 32 decoded bytes, got {}", out.size()));
  }
  std::array<uint8_t, 32> key;
  std::copy(out.begin(), out.end(), key.begin());
  return key;
}

Status check_allowed_ip(std::string_view text) {
  constexpr std::string_view kSuffix = "/32";
  in_addr parsed{};
  if (text.ends_with(kSuffix)) {
    // inet_pton reads a NUL-terminated string, which a view does not guarantee, hence the copy.
    std::string address(text.substr(0, text.size() - kSuffix.size()));
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) return {};
  }
  return fail(ErrorKind::kInvalid, "expected an IPv4 address followed by /32");
}

}  // namespace voruduv_studio::wgctl
