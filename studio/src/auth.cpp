#include "auth.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "db/connection.h"
#include "utils/random.h"

namespace voruduv_studio::auth {
namespace {

// 25 printable ASCII bytes appended to every token before hashing.
constexpr std::string_view kPepper = "ostrelle-token-pepper-v1!";
static_assert(kPepper.size() == 25);

constexpr std::string_view kDigestPrefix = "sha256:";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

TokenHash sha256(std::string_view first, std::string_view second) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  TokenHash out{};
  unsigned int length = 0;
  // Hashing in memory fails only when allocation does, which leaves nothing sensible to do.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) {
    std::abort();
  }
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Compares a presented token with what an active peers row holds, in either stored form.
bool matches_stored(std::string_view presented, std::string_view stored) {
  if (!stored.starts_with(kDigestPrefix)) return compare_tokens(presented, stored);
  std::string expected = stored_token_digest(presented);
  std::string lowered(stored);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return constant_time_equal(bytes_of(expected), bytes_of(lowered));
}

}  // namespace

TokenHash hash_token(std::string_view token) {
  return sha256(token, kPepper);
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
  if (stored.size() != std::tuple_size_v<TokenHash>) return false;
  TokenHash a = hash_token(presented);
  return constant_time_equal(a, stored);
}

std::string stored_token_digest(std::string_view token) {
  TokenHash digest = sha256(token, {});
  return std::string(kDigestPrefix) + utils::to_hex(digest);
}

namespace {

// A device with an active row must present its own token; any other is checked against the
// studio token.
TokenVerdict verdict_for(std::string_view presented, bool found,
                         const std::optional<std::string>& stored, std::string_view studio_token) {
  if (!found) {
    return compare_tokens(presented, studio_token) ? TokenVerdict::kAccepted
                                                   : TokenVerdict::kRejected;
  }
  if (!stored) return TokenVerdict::kRejected;
  return matches_stored(presented, *stored) ? TokenVerdict::kAccepted : TokenVerdict::kRejected;
}

}  // namespace

Result<TokenVerdict> verify_upload_token(std::string_view presented, std::string_view device_id,
                                         SQLite::Database& db, std::string_view studio_token) {
  bool found = false;
  std::optional<std::string> stored;
  try {
    SQLite::Statement query(
        db, "SELECT upload_token FROM peers WHERE device_id = ? AND status = 'active' LIMIT 1");
    query.bind(1, std::string(device_id));
    if (query.executeStep()) {
      found = true;
      if (!query.getColumn(0).isNull()) stored = query.getColumn(0).getString();
    }
  } catch (const std::exception& e) {
    return fail(ErrorKind::kDatabase, e.what());
  }
  return verdict_for(presented, found, stored, studio_token);
}

Result<TokenVerdict> verify_upload_token(std::string_view presented, std::string_view device_id,
                                         db::Connection& db, std::string_view studio_token) {
  auto query = db.prepare(
      "SELECT upload_token FROM peers WHERE device_id = ? AND status = 'active' LIMIT 1");
  if (!query) return std::unexpected(std::move(query.error()));
  query->bind(1, device_id);
  auto row = query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return verdict_for(presented, *row, *row ? query->optional_text(0) : std::nullopt, studio_token);
}

}  // namespace voruduv_studio::auth
