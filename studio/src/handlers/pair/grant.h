#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <stop_token>

#include "db/connection.h"
#include "db/pool.h"
#include "handlers/pair/replies.h"
#include "httpserver/ip_addr.h"
#include "utils/error.h"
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

// At most this many requests await the owner's decision at once, phones' and studios' together:
// a household has a handful, and a flood from the LAN must not grow the table without end.
inline constexpr size_t kMaxPendingRequests = 64;

// One address of the network holds at most this many of the places, as in the connection table,
// so that a device flooding the table from one address leaves room for every other device.
// Loopback, the machine itself, counts against the table alone.
inline constexpr size_t kPendingPerAddress = kMaxPendingRequests / 8;

// Makes room for one more request: forgets every request that expired unanswered and every
// refusal older than `expires_s`, then answers nothing when a new request from `from` fits under
// both bounds (the table's, and the address's share), else the seconds until the oldest waiting
// request in the way expires (at least 1). Call it holding the request lock, so two requests
// never both take the last place.
Result<std::optional<uint64_t>> make_room_for_request(
    db::Connection& db, uint64_t expires_s, const std::optional<httpserver::IpAddr>& from);

// Counts the request holding `pending_token` against the share of `from`. Only while the
// process runs: requests from before a restart count against the table alone.
void note_request_address(std::string_view pending_token,
                          const std::optional<httpserver::IpAddr>& from);

// Seconds until a request made at `requested_at` expires, at least 1; the whole lifetime when
// the time is missing, unreadable or ahead of `now`.
uint64_t seconds_until_expiry(const std::optional<std::string>& requested_at, uint64_t expires_s,
                              utils::time::Instant now);

// Lets go of every phone's grant whose token no poll collected within `pending_expires_s` of the
// approval: the row goes (its key off the interface), so the device may ask again. Takes the
// grant lock.
Status lapse_uncollected_grants(db::Connection& db, const StudioContext& studio);

// Runs `lapse_uncollected_grants` about once a second until `stop`, so a token no poll collected
// is refused as soon as its window closes, whichever route it is next shown to.
void lapse_grants_on_time(std::stop_token stop, const db::DbPool& pool,
                          const StudioContext& studio);

// A granted body is handed out again only while fewer than `expires_s` seconds have passed since
// the approval; a row without a readable approval time is outside the window.
bool within_grant_window(const std::optional<std::string>& approved_at, uint64_t expires_s,
                         utils::time::Instant now);

}  // namespace voruduv_studio::handlers::pair
