#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "utils/error.h"

namespace voruduv_studio::auth {

// SHA-256 over the token's bytes followed by a fixed pepper. Hashes are made and compared inside
// one process and never stored or sent.
using TokenHash = std::array<uint8_t, 32>;

TokenHash hash_token(std::string_view token);

// Hashes both tokens and compares the hashes in constant time, so the time taken tells nothing
// about where two tokens differ or how long they are.
bool compare_tokens(std::string_view presented, std::string_view expected);

// Compares a token with a stored hash in constant time; false when the stored hash is not 32 bytes.
bool compare_token_to_hash(std::string_view presented, std::span<const uint8_t> stored);

// Constant-time equality of two byte strings; false at once when the lengths differ.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The digest form of a per-device token as the peers table may hold it: "sha256:" followed by
// the lowercase hexadecimal SHA-256 of the token (no pepper, so it survives restarts).
std::string stored_token_digest(std::string_view token);

// Compares a presented token with a per-device token as the peers table holds it (in clear or in
// the digest form), in constant time.
bool matches_stored_token(std::string_view presented, std::string_view stored);

// Whether the token is the studio's (given by its hash) or that of some active row of the peers
// table, a phone's or a studio's: a right token, which guessed nothing wherever it was sent.
Result<bool> is_right_token(std::string_view presented, std::span<const uint8_t> studio_hash,
                            db::Connection& db);

enum class TokenVerdict { kAccepted, kRejected };

// Checks the token a device presented. A device with an active row of the peers table must
// present its own token (held in clear or in the digest form); an active row without a token
// rejects everything; any other device id is checked against the studio token. Database
// failures come back as errors, which callers treat as a rejection. Uses only the connection
// the caller lends.
Result<TokenVerdict> verify_upload_token(std::string_view presented, std::string_view device_id,
                                         db::Connection& db, std::string_view studio_token);

}  // namespace voruduv_studio::auth
