/*
 * Keeps the peers table, through which a device or another studio goes from request to active
 * peer. insert_pending and insert_come_aboard_pending record a request under a pending token, and
 * grant_pending or refuse_pending settles it by that token. A granted device then counts as
 * uncollected until mark_collected stamps it. A studio can also be seated for outbound use alone,
 * and its active row may carry an open request, so the shared SQL condition for awaiting requests
 * covers both forms.
 */
#include "store/peers.h"

#include <arpa/inet.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "utils/time.h"

namespace voruduv_studio::store::peers {
namespace {

// read_peer takes these by position, from 0 for device_id to 16 for node_kind, so a column added
// here needs its index there. token_collected_at is not among them, so a Peer does not show
// whether its grant was collected.
#define OSTRELLE_PEER_COLUMNS                                                                   \
  "device_id, device_label, wg_pubkey, upload_token, allowed_ip, paired_at, last_seen_at, "     \
  "revoked_at, notes, status, pending_token, requested_at, approved_at, denied_at, "            \
  "peer_base_url, outbound_token, node_kind"

constexpr const char* kSelectPeer = "SELECT " OSTRELLE_PEER_COLUMNS " FROM peers ";

// A request awaiting the owner's decision: a pending row, or a seated outbound-only studio row
// that carries a request of its own to come aboard, neither granted nor refused yet.
#define OSTRELLE_AWAITING                                                                        \
  "(status = 'pending' OR (status = 'active' AND node_kind = 'studio' AND upload_token IS NULL " \
  "AND pending_token IS NOT NULL AND denied_at IS NULL))"

Peer read_peer(const db::Statement& row) {
  Peer p;
  p.device_id = row.text(0);
  p.device_label = row.optional_text(1);
  p.wg_pubkey = row.optional_text(2);
  p.upload_token = row.optional_text(3);
  p.allowed_ip = row.optional_text(4);
  p.paired_at = row.optional_text(5);
  p.last_seen_at = row.optional_text(6);
  p.revoked_at = row.optional_text(7);
  p.notes = row.optional_text(8);
  p.status = row.text(9);
  p.pending_token = row.optional_text(10);
  p.requested_at = row.optional_text(11);
  p.approved_at = row.optional_text(12);
  p.denied_at = row.optional_text(13);
  p.peer_base_url = row.optional_text(14);
  p.outbound_token = row.optional_text(15);
  p.node_kind = row.optional_text(16);
  return p;
}

// The condition is joined into the SQL text, so values belong in args, bound to its question marks
// in order. An error partway drops the rows gathered so far.
template <typename... Args>
Result<std::vector<Peer>> select_rows(db::Connection& db, std::string_view condition,
                                      const Args&... args) {
  auto stmt = db.prepare(std::string(kSelectPeer) + std::string(condition));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_all(args...);
  std::vector<Peer> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(read_peer(*stmt));
  }
  return out;
}

// LIMIT 1 goes on the end, so the condition must not bring its own. Without an ORDER BY, the
// database picks which of several matching rows comes back.
template <typename... Args>
Result<std::optional<Peer>> select_first(db::Connection& db, std::string_view condition,
                                         const Args&... args) {
  auto stmt = db.prepare(std::string(kSelectPeer) + std::string(condition) + " LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Peer>();
  return std::optional<Peer>(read_peer(*stmt));
}

// Drops the value on success, which for an update is the count of changed rows. Callers returning
// through here report success even when no row matched.
template <typename T>
Status done(Result<T>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Takes an address with or without a prefix length: with no slash, find gives npos and substr
// keeps the whole text. The prefix length itself is not read.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::string address(text.substr(0, text.find('/')));
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  std::array<uint8_t, 4> octets;
  // s_addr is in network byte order, so its bytes in memory are the octets as written, whatever
  // the machine's endianness.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed.s_addr);
  for (size_t i = 0; i < 4; ++i) octets[i] = bytes[i];
  return octets;
}

}  // namespace

// Works within the base's first three octets, whatever the prefix length says. With floor 10 and
// active peers on last octets 10, 11 and 13, the result ends in 12. Nothing is reserved: an
// address counts as taken only once an active row stores it.
Result<std::string> allocate_ip(db::Connection& db, std::string_view wg_subnet, uint8_t floor) {
  auto base = parse_ipv4(wg_subnet);
  if (!base) {
    return fail(ErrorKind::kInvalid, "invalid base IP in wg_subnet: " + std::string(wg_subnet));
  }
  auto stmt = db.prepare("SELECT allowed_ip FROM peers WHERE status = 'active'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::set<int> taken;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto value = stmt->optional_text(0);
    if (!value) continue;
    auto octets = parse_ipv4(*value);
    if (!octets) continue;
    if ((*octets)[0] == (*base)[0] && (*octets)[1] == (*base)[1] && (*octets)[2] == (*base)[2])
      taken.insert((*octets)[3]);
  }
  // Stops at 254, leaving out 255, so a floor of 255 goes straight to the exhausted error.
  for (int last = floor; last <= 254; ++last) {
    if (taken.contains(last)) continue;
    return fmt::format("{}.{}.{}.{}/32", (*base)[0], (*base)[1], (*base)[2], last);
  }
  return fail(ErrorKind::kUnavailable,
              fmt::format("WG subnet {} exhausted — no free IP with last octet ≥ {}", wg_subnet,
                          floor));
}

Result<std::vector<Peer>> list_active(db::Connection& db) {
  return select_rows(db, "WHERE status = 'active'");
}

// Marks the row instead of deleting it. Lookups for active peers stop finding it and allocate_ip
// may reuse its address, while get_by_device_id_any_status still returns it.
Status revoke_peer(db::Connection& db, std::string_view device_id) {
  return done(db.execute("UPDATE peers SET status = 'revoked', revoked_at = ? WHERE device_id = ?",
                         utils::time::now_iso8601(), device_id));
}

// The pending token stays in the row after the grant, because the read back below and
// mark_collected both find the row by it. paired_at takes the caller's granted_at, approved_at the
// current time.
Result<Peer> grant_pending(db::Connection& db, std::string_view pending_token,
                           const std::optional<std::string>& wg_pubkey,
                           std::string_view upload_token,
                           const std::optional<std::string>& allowed_ip,
                           std::string_view granted_at) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto updated = db.execute(
      "UPDATE peers SET status = 'active', wg_pubkey = ?, upload_token = ?, allowed_ip = ?, "
      "paired_at = ?, approved_at = ? WHERE pending_token = ?",
      wg_pubkey, upload_token, allowed_ip, granted_at, utils::time::now_iso8601(), pending_token);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto row = select_first(db, "WHERE pending_token = ?", pending_token);
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown token updates nothing and shows up here, before the commit.
  if (!*row) return fail(ErrorKind::kNotFound, "query returned no rows");
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return std::move(**row);
}

// A row with a conflicting unique key is deleted first, so columns not listed here do not carry
// over from it.
Status insert_pending(db::Connection& db, std::string_view device_id,
                      const std::optional<std::string>& device_label,
                      const std::optional<std::string>& wg_pubkey, std::string_view pending_token,
                      std::string_view requested_at) {
  db::models::NewPendingPeer row{std::string(device_id), device_label, wg_pubkey, "pending",
                                 std::string(pending_token), std::string(requested_at)};
  // An absent value binds NULL, which is what leaving the column out of the insert gives.
  return done(db.execute(
      "INSERT OR REPLACE INTO peers (device_id, device_label, wg_pubkey, status, pending_token, "
      "requested_at) VALUES (?, ?, ?, ?, ?, ?)",
      row.device_id, row.device_label, row.wg_pubkey, row.status, row.pending_token,
      row.requested_at));
}

// For a seated studio, setting denied_at is what takes the row out of OSTRELLE_AWAITING, as its
// status does not change.
Status refuse_pending(db::Connection& db, std::string_view pending_token) {
  // A seated studio stays seated: only its request is refused.
  return done(db.execute(
      "UPDATE peers SET status = CASE WHEN status = 'active' AND node_kind = 'studio' AND "
      "upload_token IS NULL THEN 'active' ELSE 'denied' END, denied_at = ? WHERE pending_token = ?",
      utils::time::now_iso8601(), pending_token));
}

Result<std::optional<Peer>> get_by_device_id(db::Connection& db, std::string_view device_id) {
  return select_first(db, "WHERE device_id = ? AND status = 'active'", device_id);
}

Result<std::optional<Peer>> get_by_wg_pubkey(db::Connection& db, std::string_view wg_pubkey) {
  return select_first(db, "WHERE wg_pubkey = ? AND status = 'active'", wg_pubkey);
}

Status update_last_seen(db::Connection& db, std::string_view device_id) {
  return done(db.execute("UPDATE peers SET last_seen_at = ? WHERE device_id = ?",
                         utils::time::now_iso8601(), device_id));
}

// Stops matching once the request is granted or refused, unlike get_by_pending_token, which finds
// the row in any status.
Result<std::optional<Peer>> get_pending_by_token(db::Connection& db,
                                                 std::string_view pending_token) {
  return select_first(db, "WHERE pending_token = ? AND " OSTRELLE_AWAITING, pending_token);
}

Result<std::optional<Peer>> get_pending_by_device_id(db::Connection& db,
                                                     std::string_view device_id) {
  return select_first(db, "WHERE device_id = ? AND " OSTRELLE_AWAITING, device_id);
}

// Updating first lets an existing row keep its label, paired_at and any request. A studio whose
// own request is still pending turns active here yet stays in list_pending, since it has a pending
// token and no upload token.
Status seat_studio_outbound_peer(db::Connection& db, std::string_view studio_id,
                                 const std::optional<std::string>& studio_label,
                                 std::string_view outbound_token, std::string_view peer_base_url) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto updated = db.execute(
      "UPDATE peers SET outbound_token = ?, peer_base_url = ?, node_kind = 'studio', "
      "status = 'active' WHERE device_id = ?",
      outbound_token, peer_base_url, studio_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated == 0) {
    auto inserted = db.execute(
        "INSERT INTO peers (device_id, device_label, node_kind, outbound_token, peer_base_url, "
        "status, paired_at) VALUES (?, ?, 'studio', ?, ?, 'active', ?)",
        studio_id, studio_label, outbound_token, peer_base_url, utils::time::now_iso8601());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return transaction->commit();
}

// On a seated row the new request must clear denied_at, or an earlier refusal would keep it out of
// OSTRELLE_AWAITING. The label and base URL passed in are then unused.
Status insert_come_aboard_pending(db::Connection& db, std::string_view studio_id,
                                  const std::optional<std::string>& studio_label,
                                  std::string_view peer_base_url, std::string_view pending_token,
                                  std::string_view requested_at) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  // The seated row keeps its status, outbound token and base URL, so the peer stays in service.
  auto updated = db.execute(
      "UPDATE peers SET pending_token = ?, requested_at = ?, approved_at = NULL, denied_at = NULL "
      "WHERE device_id = ? AND node_kind = 'studio' AND status = 'active' AND upload_token IS NULL",
      pending_token, requested_at, studio_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // With no seated outbound-only row, a pending one is written whole. The subselect runs before
  // the replace deletes the old row, so a base URL already stored wins over the one passed in.
  if (*updated == 0) {
    auto replaced = db.execute(
        "INSERT OR REPLACE INTO peers (device_id, device_label, node_kind, peer_base_url, status, "
        "pending_token, requested_at) VALUES (?1, ?2, 'studio', COALESCE((SELECT peer_base_url "
        "FROM peers WHERE device_id = ?1), ?3), 'pending', ?4, ?5)",
        studio_id, studio_label, peer_base_url, pending_token, requested_at);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
  }
  return transaction->commit();
}

Result<std::optional<Peer>> get_by_device_id_any_status(db::Connection& db,
                                                        std::string_view device_id) {
  return select_first(db, "WHERE device_id = ?", device_id);
}

Result<std::optional<Peer>> get_by_pending_token(db::Connection& db,
                                                 std::string_view pending_token) {
  return select_first(db, "WHERE pending_token = ?", pending_token);
}

// device_id settles the order of requests with equal times.
Result<std::vector<Peer>> list_pending(db::Connection& db) {
  return select_rows(db, "WHERE " OSTRELLE_AWAITING " ORDER BY requested_at, device_id");
}

// A seated studio whose request was refused is not listed, since refuse_pending leaves it active.
Result<std::vector<Peer>> list_refused(db::Connection& db) {
  return select_rows(db, "WHERE status = 'denied'");
}

// The two statements cover different rows: a pending or denied row is deleted whole, while a
// seated studio loses only its request. An active peer that holds an upload token matches neither.
Status forget_request(db::Connection& db, std::string_view pending_token) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto removed = db.execute(
      "DELETE FROM peers WHERE pending_token = ? AND status IN ('pending', 'denied')",
      pending_token);
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto cleared = db.execute(
      "UPDATE peers SET pending_token = NULL, requested_at = NULL, denied_at = NULL "
      "WHERE pending_token = ? AND status = 'active' AND node_kind = 'studio' AND "
      "upload_token IS NULL",
      pending_token);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return transaction->commit();
}

// Testing node_kind for NULL leaves out studios, whose rows are written here with node_kind
// 'studio'.
#define OSTRELLE_UNCOLLECTED \
  "status = 'active' AND node_kind IS NULL AND token_collected_at IS NULL"

// The condition wants token_collected_at still NULL, so a repeated call changes nothing and the
// first time stands.
Status mark_collected(db::Connection& db, std::string_view pending_token) {
  return done(db.execute(
      "UPDATE peers SET token_collected_at = ? WHERE pending_token = ? AND " OSTRELLE_UNCOLLECTED,
      utils::time::now_iso8601(), pending_token));
}

Result<std::vector<Peer>> list_uncollected_grants(db::Connection& db) {
  return select_rows(db, "WHERE " OSTRELLE_UNCOLLECTED " AND pending_token IS NOT NULL");
}

// Deletes the whole row, which also frees its address for allocate_ip. After mark_collected the
// condition no longer holds and the peer stays.
Status forget_uncollected_grant(db::Connection& db, std::string_view pending_token) {
  return done(db.execute("DELETE FROM peers WHERE pending_token = ? AND " OSTRELLE_UNCOLLECTED,
                         pending_token));
}

}  // namespace voruduv_studio::store::peers
