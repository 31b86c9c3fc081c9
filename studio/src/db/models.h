#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "utils/error.h"

// Row types of the busiest tables, and the one loader and inserter of entries rows.
namespace voruduv_studio::db::models {

// One `entries` row. Field order is the order of `kEntryColumns`, not the table's.
struct Entry {
  std::string id;
  std::string stardate;
  std::optional<double> duration_s;
  std::string mode;
  std::optional<std::string> capture_surface;
  std::optional<std::string> device_id;
  std::string client_uuid;
  std::string audio_path;
  int32_t schema_version = 1;
  std::string tiers_json;
  std::string upload_status;
  std::optional<std::string> upload_result_json;
  std::optional<std::string> tag_json;
  std::optional<std::string> tag_accepted_at;
  std::optional<std::string> enrichments_json;
  std::optional<std::string> body_tier_pin;
  std::optional<std::string> flag;
  std::optional<bool> is_starred;  // NULL reads as absent, any non-zero integer as true
  std::optional<std::string> watch_state;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
};

// The select list of every read that returns `Entry` rows.
inline constexpr const char* kEntryColumns =
    "id, stardate, duration_s, mode, capture_surface, device_id, client_uuid, audio_path, "
    "schema_version, tiers_json, upload_status, upload_result_json, tag_json, tag_accepted_at, "
    "enrichments_json, body_tier_pin, flag, is_starred, watch_state, error, created_at, "
    "updated_at";

// Loads the current row of a statement that selected `kEntryColumns`; a NULL in a required
// field fails the load.
Result<Entry> read_entry(const Statement& row);

// An insertable entry; the columns not named here start NULL.
struct NewEntry {
  std::string id;
  std::string stardate;
  std::optional<double> duration_s;
  std::string mode;
  std::optional<std::string> capture_surface;
  std::optional<std::string> device_id;
  std::string client_uuid;
  std::string audio_path;
  int32_t schema_version = 1;
  std::string tiers_json;
  std::string upload_status;
  std::string created_at;
  std::string updated_at;
};

Status insert_entry(Connection& connection, const NewEntry& entry);

// One `jobs` row.
struct Job {
  int32_t id = 0;
  std::string entry_id;
  std::string stage;
  std::string status;
  int32_t retry_count = 0;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};

// An insertable job; the other columns take their defaults.
struct NewJob {
  std::string entry_id;
  std::string stage;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

// One `peers` row, in the table's column order.
struct Peer {
  std::string device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> wg_pubkey;
  std::optional<std::string> upload_token;
  std::optional<std::string> allowed_ip;
  std::optional<std::string> paired_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> notes;
  std::string status;
  std::optional<std::string> pending_token;
  std::optional<std::string> requested_at;
  std::optional<std::string> approved_at;
  std::optional<std::string> denied_at;
  std::optional<std::string> peer_base_url;
  std::optional<std::string> outbound_token;
  std::optional<std::string> node_kind;
};

// A pending phone pairing request.
struct NewPendingPeer {
  std::string device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> wg_pubkey;
  std::string status;
  std::string pending_token;
  std::string requested_at;
};

// One `entry_tag` row.
struct EntryTag {
  std::string entry_id;
  std::string tag_value;
  std::string state;
  std::string source;
  std::string ts;
};
using NewEntryTag = EntryTag;

// An insertable `tag` row.
struct NewTag {
  std::string value;
  std::optional<std::string> facet;
  std::optional<std::string> color;
  std::string first_seen;
};

}  // namespace voruduv_studio::db::models
