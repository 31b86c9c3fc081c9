/*
 * Draws random bytes from OpenSSL and writes bytes as hexadecimal text; random_hex() chains the
 * two, and a failed draw ends the process.
 */
#include "utils/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace voruduv_studio::utils {

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::string random_hex(size_t count) {
  std::vector<uint8_t> bytes(count);
  random_bytes(bytes);
  return to_hex(bytes);
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half goes first: 0x3F gives '3' and then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace voruduv_studio::utils
