/*
 * Checks the tokens that devices present, against the studio's own token or the ones held in the
 * peers table. Tokens compared in clear are first hashed with the pepper, so both sides have the
 * same length when constant_time_equal sees them. Rows in digest form are compared as text against
 * an unpeppered SHA-256 of the presented token. is_right_token asks whether a token matches
 * anyone's, while verify_upload_token ties it to one device id.
 */
#include "auth.h"

#include <optional>

#include <openssl/crypto.h>

#include "store/peers.h"
#include "utils/sha256.h"

namespace voruduv_studio::auth {
namespace {

// 25 printable ASCII bytes appended to every token before hashing.
constexpr std::string_view kPepper = "ostrelle-token-pepper-v1!";
static_assert(kPepper.size() == 25);

constexpr std::string_view kDigestPrefix = "sha256:";

TokenHash peppered(std::string_view token) {
  utils::Sha256 hasher;
  hasher.update(token);
  hasher.update(kPepper);
  return hasher.finish();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Compares a presented token with what an active peers row holds, in either stored form.
bool matches_stored(std::string_view presented, std::string_view stored) {
  // The prefix alone decides the form, so a row that starts with sha256: is never compared as a
  // token in clear.
  if (!stored.starts_with(kDigestPrefix)) return compare_tokens(presented, stored);
  std::string expected = stored_token_digest(presented);
  std::string lowered(stored);
  // stored_token_digest writes lowercase hexadecimal, so a row holding sha256:AB... is lowered to
  // sha256:ab... before the comparison.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return constant_time_equal(bytes_of(expected), bytes_of(lowered));
}

}  // namespace

TokenHash hash_token(std::string_view token) {
  return peppered(token);
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp visits every byte whatever the earlier ones held, and the compiler cannot
  // shortcut it.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool compare_tokens(std::string_view presented, std::string_view expected) {
  TokenHash a = hash_token(presented);
  TokenHash b = hash_token(expected);
  return constant_time_equal(a, b);
}

bool compare_token_to_hash(std::string_view presented, std::span<const uint8_t> stored) {
  // A stored hash of the wrong size is turned away before the token is hashed.
  if (stored.size() != std::tuple_size_v<TokenHash>) return false;
  TokenHash a = hash_token(presented);
  return constant_time_equal(a, stored);
}

std::string stored_token_digest(std::string_view token) {
  return std::string(kDigestPrefix) + utils::sha256_hex(token);
}

bool matches_stored_token(std::string_view presented, std::string_view stored) {
  return matches_stored(presented, stored);
}

Result<bool> is_right_token(std::string_view presented, std::span<const uint8_t> studio_hash,
                            db::Connection& db) {
  // The studio's own token is settled without the database, so it is still recognised when the
  // peers cannot be read.
  if (compare_token_to_hash(presented, studio_hash)) return true;
  auto rows = store::peers::list_active(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  bool found = false;
  // Every row is compared, so the time taken does not tell which one matched.
  for (const auto& row : *rows) {
    if (row.upload_token && matches_stored(presented, *row.upload_token)) found = true;
  }
  return found;
}

Result<TokenVerdict> verify_upload_token(std::string_view presented, std::string_view device_id,
                                         db::Connection& db, std::string_view studio_token) {
  auto row = store::peers::get_by_device_id(db, device_id);
  if (!row) return std::unexpected(std::move(row.error()));
  bool found = row->has_value();
  std::optional<std::string> stored = found ? (*row)->upload_token : std::nullopt;
  if (!found) {
    return compare_tokens(presented, studio_token) ? TokenVerdict::kAccepted
                                                   : TokenVerdict::kRejected;
  }
  // A known device without a token is rejected here and does not fall back to the studio token,
  // which counts only for device ids that have no row.
  if (!stored) return TokenVerdict::kRejected;
  return matches_stored(presented, *stored) ? TokenVerdict::kAccepted : TokenVerdict::kRejected;
}

}  // namespace voruduv_studio::auth
