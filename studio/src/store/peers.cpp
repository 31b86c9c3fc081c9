#include "store/peers.h"

#include <string>

#include "utils/time.h"

namespace voruduv_studio::store::peers {
namespace {

constexpr const char* kColumns =
    "device_id, device_label, wg_pubkey, upload_token, allowed_ip, paired_at, last_seen_at, "
    "revoked_at, notes, status, pending_token, requested_at, approved_at, denied_at, "
    "peer_base_url, outbound_token, node_kind";

db::models::Peer read_peer(const db::Statement& row) {
  db::models::Peer p;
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

Result<std::optional<db::models::Peer>> first_peer(db::Connection& db, std::string_view where,
                                                   std::string_view device_id) {
  auto stmt = db.prepare(std::string("SELECT ") + kColumns + " FROM peers " + std::string(where) +
                         " LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_all(device_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<db::models::Peer>{};
  return std::optional<db::models::Peer>{read_peer(*stmt)};
}

}  // namespace

Result<std::vector<db::models::Peer>> list_active(db::Connection& db) {
  auto stmt = db.prepare(std::string("SELECT ") + kColumns + " FROM peers WHERE status = 'active'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<db::models::Peer> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(read_peer(*stmt));
  }
  return out;
}

Status revoke_peer(db::Connection& db, std::string_view device_id) {
  auto done = db.execute("UPDATE peers SET status = 'revoked', revoked_at = ? WHERE device_id = ?",
                         utils::time::now_iso8601(), device_id);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<std::optional<db::models::Peer>> get_by_device_id(db::Connection& db,
                                                         std::string_view device_id) {
  return first_peer(db, "WHERE device_id = ? AND status = 'active'", device_id);
}

Result<std::optional<db::models::Peer>> get_by_device_id_any_status(db::Connection& db,
                                                                    std::string_view device_id) {
  return first_peer(db, "WHERE device_id = ?", device_id);
}

}  // namespace voruduv_studio::store::peers
