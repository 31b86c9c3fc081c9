#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "handlers/pair_replies.h"
#include "utils/time.h"

// The owner's decision on a pending request, and the rules of a request's lifetime.
namespace voruduv_studio::handlers::pair {

// Process-wide locks of pairing. `request` spans one pairing request's lookups and insert, so
// two requests for one device never both insert; `grant` spans a grant's lookup, allocation,
// interface change and row update, and every other change of a pending row's outcome (refusal,
// expiry), so no two grants share an address and no row is both granted and refused. Order:
// request before grant.
struct PairingLocks {
  std::mutex request;
  std::mutex grant;
  static PairingLocks& get();
};

// Grants the pending request holding `pending_token`: in WireGuard mode allocates an address and
// adds the key to the interface, then mints the upload token and activates the row. Takes the
// grant lock. Answers the granted reply or the failure's reply.
Reply execute_grant(db::Connection& db, std::string_view pending_token,
                    const StudioContext& studio);

// Refuses the pending request holding `pending_token`. Takes the grant lock.
Reply execute_refusal(db::Connection& db, std::string_view pending_token);

// A pending request is expired when its request time parses and at least `expires_s` whole
// seconds have passed since; a time one second or more ahead is never expired.
bool is_expired(const std::optional<std::string>& requested_at, uint64_t expires_s,
                utils::time::Instant now);

// A granted body is handed out again only while fewer than `expires_s` seconds have passed since
// the approval; a row without a readable approval time is outside the window.
bool within_grant_window(const std::optional<std::string>& approved_at, uint64_t expires_s,
                         utils::time::Instant now);

}  // namespace voruduv_studio::handlers::pair
