#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils {

// A UUID as its 16 bytes. Ids from outside become paths and SQL values only after `parse`, so
// no text that is not a UUID can reach them.
class Uuid {
 public:
  // A random version-4 UUID from the operating system's random source.
  static Uuid generate_v4();
  // The same UUID for the same name every time: the first bytes of its SHA-256, marked as a
  // version-8 (custom) UUID.
  static Uuid from_name(std::string_view name);
  // The hyphenated 36-character form, hexadecimal digits in either case; nothing else.
  static Result<Uuid> parse(std::string_view text);
  // Any of the usual textual forms: hyphenated, 32 bare digits, in braces, or after the
  // lower-case "urn:uuid:" prefix; digits in either case.
  static std::optional<Uuid> parse_any_form(std::string_view text);

  // Lowercase hyphenated form.
  std::string to_string() const;
  int version() const { return bytes_[6] >> 4; }
  bool is_v4() const { return version() == 4 && (bytes_[8] & 0xC0) == 0x80; }

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_;
};

// Lowercase hyphenated text of a fresh v4 UUID.
std::string new_uuid_v4();
// Lowercase hyphenated text of Uuid::from_name(name).
std::string name_uuid(std::string_view name);
// The lowercase hyphenated form of a text that `Uuid::parse_any_form` takes, nothing otherwise:
// an id from outside is compared and stored only in this one form.
std::optional<std::string> canonical_uuid(std::string_view text);

// A device or peer id in the one form it is stored and compared in: a UUID in its canonical form,
// any other text (a desktop's "desktop-..." id, a name) as sent.
std::string canonical_id(std::string_view text);

}  // namespace voruduv_studio::utils
