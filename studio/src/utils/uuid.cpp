/*
 * Makes, reads and prints 16-byte ids. Looser spellings are first rewritten to the hyphenated form
 * and then read by the strict parser, so one routine checks all digits. The free functions at the
 * end chain these steps from text to text, which gives two spellings of one UUID the same result.
 */
#include "utils/uuid.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::utils {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::generate_v4() {
  std::array<uint8_t, 16> bytes{};
  random_bytes(bytes);
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xFF
  // becomes 0x4F in byte 6 and 0xBF in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::from_name(std::string_view name) {
  const Sha256Digest digest = sha256(name);
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x80);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse_any_form(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hyphenated(text);
  // Bare digits are regrouped as 8-4-4-4-12. Anything else goes to parse as it is, which refuses
  // it unless it is already hyphenated.
  if (text.size() == 32 && text.find('-') == std::string_view::npos) {
    hyphenated = fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4),
                             text.substr(12, 4), text.substr(16, 4), text.substr(20));
  }
  auto parsed = parse(hyphenated);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  auto bad = [&] { return fail(ErrorKind::kInvalid, fmt::format("invalid UUID '{}'", text)); };
  if (text.size() != 36) return bad();
  std::array<uint8_t, 16> bytes{};
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    // Reading i + 1 stays inside the 36 characters: every group has an even length, so pairs never
    // straddle a hyphen and the last one starts at 34.
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  const auto& b = bytes_;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string new_uuid_v4() { return Uuid::generate_v4().to_string(); }

std::string name_uuid(std::string_view name) { return Uuid::from_name(name).to_string(); }

std::optional<std::string> canonical_uuid(std::string_view text) {
  auto parsed = Uuid::parse_any_form(text);
  if (!parsed) return std::nullopt;
  return parsed->to_string();
}

std::string canonical_id(std::string_view text) {
  return canonical_uuid(text).value_or(std::string(text));
}

}  // namespace voruduv_studio::utils
