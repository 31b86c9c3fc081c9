#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"

// The only code that reads or writes the `peers` table. Every read returns whole rows; an
// optional row is the first match or nothing, and no match is not an error. Times written here
// are the current UTC time in RFC 3339 form.
namespace voruduv_studio::store::peers {

using db::models::Peer;

// The lowest free WireGuard address in the /24 of `wg_subnet` with a last octet from `floor` up
// to 254, as "a.b.c.d/32". Only active rows hold addresses; nothing is reserved.
Result<std::string> allocate_ip(db::Connection& db, std::string_view wg_subnet, uint8_t floor);

// Every row whose status is "active", phones and studios alike, in no particular order.
Result<std::vector<Peer>> list_active(db::Connection& db);

// Marks the row revoked, whatever its status; no row is not an error.
Status revoke_peer(db::Connection& db, std::string_view device_id);

// Activates the row holding `pending_token` (whatever its status) and returns it. The key and
// address are written as given, NULL when absent. Fails with kNotFound when no row holds the
// token. One transaction.
Result<Peer> grant_pending(db::Connection& db, std::string_view pending_token,
                           const std::optional<std::string>& wg_pubkey,
                           std::string_view upload_token,
                           const std::optional<std::string>& allowed_ip,
                           std::string_view granted_at);

// Replaces any row of the device with a fresh pending phone row.
Status insert_pending(db::Connection& db, std::string_view device_id,
                      const std::optional<std::string>& device_label,
                      const std::optional<std::string>& wg_pubkey, std::string_view pending_token,
                      std::string_view requested_at);

// Marks the row holding `pending_token` denied, whatever its status, except that a seated
// outbound-only studio row stays active with only its request refused (`denied_at` set); no row
// is not an error.
Status refuse_pending(db::Connection& db, std::string_view pending_token);

// The active row of a device.
Result<std::optional<Peer>> get_by_device_id(db::Connection& db, std::string_view device_id);

// The active row holding a WireGuard key.
Result<std::optional<Peer>> get_by_wg_pubkey(db::Connection& db, std::string_view wg_pubkey);

Status update_last_seen(db::Connection& db, std::string_view device_id);

// The request awaiting a decision that holds a poll token: a pending row, or a seated
// outbound-only studio row whose own request to come aboard is open.
Result<std::optional<Peer>> get_pending_by_token(db::Connection& db,
                                                 std::string_view pending_token);

// The request of a device awaiting a decision (as `get_pending_by_token`).
Result<std::optional<Peer>> get_pending_by_device_id(db::Connection& db,
                                                     std::string_view device_id);

// Records that this studio may call the peer studio: the row of that id becomes an active studio
// row with the outbound token and base URL (label and paired_at kept), or a new outbound-only row
// is inserted. One transaction.
Status seat_studio_outbound_peer(db::Connection& db, std::string_view studio_id,
                                 const std::optional<std::string>& studio_label,
                                 std::string_view outbound_token, std::string_view peer_base_url);

// Records a peer studio's request to come aboard. An outbound-only studio row of that id stays
// seated (active, its outbound token and base URL kept) and only takes the request's token and
// time; any other row is replaced by a fresh pending studio row. A base URL already on the row is
// kept: it came from the peer's own grant, while this one comes from an unauthenticated request.
// One transaction.
Status insert_come_aboard_pending(db::Connection& db, std::string_view studio_id,
                                  const std::optional<std::string>& studio_label,
                                  std::string_view peer_base_url, std::string_view pending_token,
                                  std::string_view requested_at);

// The row of a device whatever its status.
Result<std::optional<Peer>> get_by_device_id_any_status(db::Connection& db,
                                                        std::string_view device_id);

// The row holding a poll token whatever its status (the device poll tells the outcomes apart).
Result<std::optional<Peer>> get_by_pending_token(db::Connection& db,
                                                 std::string_view pending_token);

// Every request awaiting a decision (as `get_pending_by_token`), oldest request first.
Result<std::vector<Peer>> list_pending(db::Connection& db);

// Every row whose status is "denied".
Result<std::vector<Peer>> list_refused(db::Connection& db);

// Forgets the request holding `pending_token`: a pending or denied row is deleted, a seated
// studio row only loses the request's token and times. One transaction.
Status forget_request(db::Connection& db, std::string_view pending_token);

// Records that the phone holding `pending_token` has been handed its granted token.
Status mark_collected(db::Connection& db, std::string_view pending_token);

// Every granted phone whose token no poll has handed out yet.
Result<std::vector<Peer>> list_uncollected_grants(db::Connection& db);

// Deletes the granted phone row holding `pending_token` while its token is still uncollected.
Status forget_uncollected_grant(db::Connection& db, std::string_view pending_token);

}  // namespace voruduv_studio::store::peers
