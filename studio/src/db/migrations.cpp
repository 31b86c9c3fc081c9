/*
 * Brings a database's schema up to date by running SQL steps built into the program, each a pair
 * of up and down texts. Macros paste together the parts that several steps share, so a table
 * rebuilt later keeps the same columns. run_pending is the way in: it reads which versions are
 * recorded, sorts the rest and hands them one by one to apply, which runs the up text and records
 * the version in one transaction. Later steps read tables and columns that earlier ones made, so
 * ascending order is essential. Only the up texts are run here.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace voruduv_studio::db {
namespace {

// The jobs table with a given stage list; every rebuild keeps this column order, so rows copy
// across with SELECT *.
#define OSTRELLE_JOBS_TABLE(name, stages)                                                       \
  "CREATE TABLE " name " (\n"                                                                    \
  "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                                    \
  "  entry_id TEXT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,\n"                         \
  "  stage TEXT NOT NULL CHECK (stage IN (" stages ")),\n"                                       \
  "  status TEXT NOT NULL DEFAULT 'queued' "                                                     \
  "CHECK (status IN ('queued','processing','done','failed','dead')),\n"                          \
  "  retry_count INTEGER NOT NULL DEFAULT 0,\n"                                                  \
  "  error TEXT,\n"                                                                              \
  "  created_at TEXT NOT NULL,\n"                                                                \
  "  updated_at TEXT NOT NULL,\n"                                                                \
  "  started_at TEXT,\n"                                                                         \
  "  finished_at TEXT\n"                                                                         \
  ");\n"

// Dropping a table drops its indexes too, which is why every rebuild ends with this text; it must
// come after the old jobs table is gone, since index names are unique within the database.
#define OSTRELLE_JOBS_INDEXES                                  \
  "CREATE INDEX jobs_status ON jobs(status, created_at);\n"   \
  "CREATE INDEX jobs_entry ON jobs(entry_id);\n"

// Builds `temp` with the stage list, copies the rows the condition keeps, and swaps it in.
#define OSTRELLE_JOBS_REBUILD(temp, stages, condition)     \
  OSTRELLE_JOBS_TABLE(temp, stages)                        \
  "INSERT INTO " temp " SELECT * FROM jobs" condition ";\n" \
  "DROP TABLE jobs;\n"                                     \
  "ALTER TABLE " temp " RENAME TO jobs;\n" OSTRELLE_JOBS_INDEXES

// Each list extends the one before it by joining string literals, and its number is that of the
// migration that introduces it. SQLite cannot alter a CHECK in place, so a new stage needs a new
// list and another rebuild. Changing an existing list would alter fresh databases only, because
// those that recorded the migration do not run it again.
#define OSTRELLE_STAGES_1 "'transcribe','clean'"
#define OSTRELLE_STAGES_2 OSTRELLE_STAGES_1 ",'clean_t2','clean_t3','clean_t4'"
#define OSTRELLE_STAGES_5 OSTRELLE_STAGES_2 ",'pass_action_items'"
#define OSTRELLE_STAGES_6 OSTRELLE_STAGES_5 ",'smell_test'"

// The peers table before approval existed, with key, token, address and pairing time all NOT NULL.
// The first migration creates it and the down text of the approval step returns to it, so both
// must agree.
#define OSTRELLE_PEERS_FIRST_SHAPE(name)      \
  "CREATE TABLE " name " (\n"                 \
  "  device_id TEXT PRIMARY KEY,\n"           \
  "  device_label TEXT,\n"                    \
  "  wg_pubkey TEXT UNIQUE NOT NULL,\n"       \
  "  upload_token TEXT NOT NULL,\n"           \
  "  allowed_ip TEXT NOT NULL,\n"             \
  "  paired_at TEXT NOT NULL,\n"              \
  "  last_seen_at TEXT,\n"                    \
  "  revoked_at TEXT,\n"                      \
  "  notes TEXT\n"                            \
  ");\n"

// Valid SQL that changes nothing, for the down side of steps whose added columns or data changes
// stay in place.
constexpr const char* kNoEffect = "SELECT 1;";

// The schema as it first stood, not as it is now: later steps rename routing_json to tag_json,
// drop tags_json and rebuild jobs and peers. A column needed today belongs in a new migration, as
// this text is skipped wherever it is already recorded.
constexpr const char* kInitialUp =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE entries (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  stardate TEXT NOT NULL,\n"
    "  duration_s REAL,\n"
    "  mode TEXT NOT NULL CHECK (mode IN ('thoughts','note','transcript')),\n"
    "  capture_surface TEXT,\n"
    "  device_id TEXT,\n"
    "  client_uuid TEXT UNIQUE NOT NULL,\n"
    "  audio_path TEXT NOT NULL,\n"
    "  schema_version INTEGER NOT NULL DEFAULT 1,\n"
    "  tiers_json TEXT NOT NULL,\n"
    "  upload_status TEXT NOT NULL DEFAULT 'uploaded',\n"
    "  upload_result_json TEXT,\n"
    "  routing_json TEXT,\n"
    "  routing_accepted_at TEXT,\n"
    "  body_tier_pin TEXT,\n"
    "  tags_json TEXT,\n"
    "  error TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX entries_stardate ON entries(stardate DESC);\n"
    "CREATE INDEX entries_client_uuid ON entries(client_uuid);\n"
    OSTRELLE_JOBS_TABLE("jobs", OSTRELLE_STAGES_1)
    OSTRELLE_JOBS_INDEXES
    OSTRELLE_PEERS_FIRST_SHAPE("peers")
    "CREATE INDEX peers_wg_pubkey ON peers(wg_pubkey);\n";

// jobs goes before entries because its entry_id refers to that table.
constexpr const char* kInitialDown =
    "DROP TABLE IF EXISTS peers;\n"
    "DROP TABLE IF EXISTS jobs;\n"
    "DROP TABLE IF EXISTS entries;\n";

// A pending request may lack a key, token or address, and SQLite cannot simply lift NOT NULL, so
// the table is rebuilt. Existing rows become 'active', with paired_at copied into requested_at and
// approved_at. The key is now unique among active rows only: a denied or pending row may share a
// key with an active one, but two active rows may not.
constexpr const char* kPairingApprovalUp =
    "CREATE TABLE peers_new (\n"
    "  device_id TEXT PRIMARY KEY,\n"
    "  device_label TEXT,\n"
    "  wg_pubkey TEXT,\n"
    "  upload_token TEXT,\n"
    "  allowed_ip TEXT,\n"
    "  paired_at TEXT,\n"
    "  last_seen_at TEXT,\n"
    "  revoked_at TEXT,\n"
    "  notes TEXT,\n"
    "  status TEXT NOT NULL DEFAULT 'active' "
    "CHECK (status IN ('pending','active','denied','revoked')),\n"
    "  pending_token TEXT,\n"
    "  requested_at TEXT,\n"
    "  approved_at TEXT,\n"
    "  denied_at TEXT\n"
    ");\n"
    "INSERT INTO peers_new (device_id, device_label, wg_pubkey, upload_token, allowed_ip, "
    "paired_at, last_seen_at, revoked_at, notes, status, pending_token, requested_at, "
    "approved_at, denied_at)\n"
    "  SELECT device_id, device_label, wg_pubkey, upload_token, allowed_ip, paired_at, "
    "last_seen_at, revoked_at, notes, 'active', NULL, paired_at, paired_at, NULL FROM peers;\n"
    "DROP TABLE peers;\n"
    "ALTER TABLE peers_new RENAME TO peers;\n"
    "CREATE UNIQUE INDEX peers_wg_pubkey_active ON peers(wg_pubkey) "
    "WHERE wg_pubkey IS NOT NULL AND status = 'active';\n"
    "CREATE UNIQUE INDEX peers_pending_token ON peers(pending_token) "
    "WHERE pending_token IS NOT NULL;\n"
    "CREATE INDEX peers_status ON peers(status);\n";

// Only rows that satisfy the NOT NULL columns of the first shape survive; pending, denied and
// revoked ones are lost. A missing paired_at takes the first time present among approved_at,
// requested_at and the 1970 constant. The active-only unique index ensures that the surviving keys
// meet the old UNIQUE.
constexpr const char* kPairingApprovalDown =
    OSTRELLE_PEERS_FIRST_SHAPE("peers_old")
    "INSERT INTO peers_old (device_id, device_label, wg_pubkey, upload_token, allowed_ip, "
    "paired_at, last_seen_at, revoked_at, notes)\n"
    "  SELECT device_id, device_label, wg_pubkey, upload_token, allowed_ip, "
    "COALESCE(paired_at, approved_at, requested_at, '1970-01-01T00:00:00Z'), last_seen_at, "
    "revoked_at, notes FROM peers\n"
    "  WHERE status = 'active' AND wg_pubkey IS NOT NULL AND upload_token IS NOT NULL "
    "AND allowed_ip IS NOT NULL;\n"
    "DROP TABLE peers;\n"
    "ALTER TABLE peers_old RENAME TO peers;\n"
    "CREATE INDEX peers_wg_pubkey ON peers(wg_pubkey);\n";

// Turns the one suggestion held in each entry's tag_json into an entry_tag row, then derives tag
// from those rows, so the two inserts cannot swap. A tag_state of 'accepted' gives state
// 'accepted' and source 'pellan'; an unknown one gives 'proposed' and 'model'. Dismissed
// suggestions are left out, as are those without a tag_state, since comparing NULL is not true. A
// value used by two entries gets one tag row whose first_seen is the earlier ts. Malformed JSON
// makes json_extract fail and so undoes the whole step.
constexpr const char* kTagSetUp =
    "CREATE TABLE tag (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  value TEXT NOT NULL UNIQUE,\n"
    "  facet TEXT,\n"
    "  color TEXT,\n"
    "  first_seen TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE entry_tag (\n"
    "  entry_id TEXT NOT NULL,\n"
    "  tag_value TEXT NOT NULL,\n"
    "  state TEXT NOT NULL,\n"
    "  source TEXT NOT NULL DEFAULT 'pellan',\n"
    "  ts TEXT NOT NULL,\n"
    "  PRIMARY KEY (entry_id, tag_value)\n"
    ");\n"
    "INSERT OR IGNORE INTO entry_tag (entry_id, tag_value, state, source, ts)\n"
    "  SELECT id, json_extract(tag_json, '$.suggested_destination'),\n"
    "    CASE json_extract(tag_json, '$.tag_state')\n"
    "      WHEN 'manually_tagged' THEN 'manually_tagged' WHEN 'accepted' THEN 'accepted'\n"
    "      ELSE 'proposed' END,\n"
    "    CASE WHEN json_extract(tag_json, '$.tag_state') IN ('manually_tagged', 'accepted')\n"
    "      THEN 'pellan' ELSE 'model' END,\n"
    "    COALESCE(tag_accepted_at, updated_at, created_at)\n"
    "  FROM entries\n"
    "  WHERE tag_json IS NOT NULL\n"
    "    AND json_extract(tag_json, '$.suggested_destination') IS NOT NULL\n"
    "    AND json_extract(tag_json, '$.suggested_destination') != ''\n"
    "    AND json_extract(tag_json, '$.tag_state') != 'dismissed';\n"
    "INSERT OR IGNORE INTO tag (value, facet, first_seen)\n"
    "  SELECT tag_value, 'destination', MIN(ts) FROM entry_tag GROUP BY tag_value;\n"
    "ALTER TABLE entries DROP COLUMN tags_json;\n";

// The canonical form of an id column, in SQL: a UUID written hyphenated, as 32 bare digits, in
// braces or behind "urn:uuid:" becomes lowercase and hyphenated; any other text stays as it is.
#define OSTRELLE_HEX "[0-9A-Fa-f]"
// GLOB has no repeat count, so each digit is spelled out as its own character class, which also
// fixes the exact length of a match.
#define OSTRELLE_HEX4 OSTRELLE_HEX OSTRELLE_HEX OSTRELLE_HEX OSTRELLE_HEX
#define OSTRELLE_HEX8 OSTRELLE_HEX4 OSTRELLE_HEX4
#define OSTRELLE_HEX12 OSTRELLE_HEX8 OSTRELLE_HEX4
// Groups of 8, 4, 4, 4 and 12 digits with four hyphens, 36 characters in all.
#define OSTRELLE_UUID_GLOB \
  OSTRELLE_HEX8 "-" OSTRELLE_HEX4 "-" OSTRELLE_HEX4 "-" OSTRELLE_HEX4 "-" OSTRELLE_HEX12
// Bare digits are cut at 1, 9, 13, 17 and 21 to give groups of 8, 4, 4, 4 and 12. The braced form
// skips one character and takes 36; the prefixed one starts at 10, after the nine of "urn:uuid:".
// NULL matches no pattern and stays NULL, and a canonical id maps to itself. Two spellings can
// meet in one value, so kCanonicalIdsUp deletes duplicate peers before it updates device_id, their
// primary key.
#define OSTRELLE_CANONICAL_ID(c)                                                                \
  "(CASE WHEN " c " GLOB '" OSTRELLE_UUID_GLOB "' THEN lower(" c ")"                            \
  " WHEN " c " GLOB '" OSTRELLE_HEX8 OSTRELLE_HEX8 OSTRELLE_HEX8 OSTRELLE_HEX8 "' THEN lower("  \
  "substr(" c ", 1, 8) || '-' || substr(" c ", 9, 4) || '-' || substr(" c ", 13, 4) || '-' || " \
  "substr(" c ", 17, 4) || '-' || substr(" c ", 21))"                                           \
  " WHEN " c " GLOB '{" OSTRELLE_UUID_GLOB "}' THEN lower(substr(" c ", 2, 36))"                \
  " WHEN " c " GLOB 'urn:uuid:" OSTRELLE_UUID_GLOB "' THEN lower(substr(" c ", 10))"            \
  " ELSE " c " END)"

// Ids stored as a device sent them become canonical. Rows of one device merge into one: its
// active row, with the token the device holds, else its newest request.
constexpr const char* kCanonicalIdsUp =
    "DELETE FROM peers WHERE rowid IN (SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER ("
    "PARTITION BY " OSTRELLE_CANONICAL_ID("device_id") " ORDER BY "
    "CASE status WHEN 'active' THEN 0 WHEN 'pending' THEN 1 WHEN 'revoked' THEN 2 ELSE 3 END, "
    "(upload_token IS NULL), last_seen_at IS NULL, last_seen_at DESC, "
    "COALESCE(approved_at, paired_at, requested_at) DESC, "
    "(device_id = " OSTRELLE_CANONICAL_ID("device_id") ") DESC) AS rank FROM peers) "
    "WHERE rank > 1);\n"
    "UPDATE peers SET device_id = " OSTRELLE_CANONICAL_ID("device_id") ";\n"
    "UPDATE entries SET device_id = " OSTRELLE_CANONICAL_ID("device_id")
    " WHERE device_id IS NOT NULL;\n"
    "UPDATE activity_log SET source_device_id = " OSTRELLE_CANONICAL_ID("source_device_id")
    " WHERE source_device_id IS NOT NULL;\n"
    "UPDATE opinions SET origin_device = " OSTRELLE_CANONICAL_ID("origin_device") ";\n";

// Add new steps at the end with a higher number and raise the array size with them: a size above
// the number of entries would leave a null up text, which blank() would read through. Steps lean
// on each other; number 16 reads the tag_json that 13 named, and 21 updates the source_device_id
// that 18 added.
constexpr std::array<Migration, 23> kMigrations{{
    {"2026-05-26-000001_initial", kInitialUp, kInitialDown},
    {"2026-05-27-000002_t234_stages", OSTRELLE_JOBS_REBUILD("jobs_new", OSTRELLE_STAGES_2, ""),
     OSTRELLE_JOBS_REBUILD("jobs_old", OSTRELLE_STAGES_1,
                           " WHERE stage IN (" OSTRELLE_STAGES_1 ")")},
    {"2026-05-27-000003_fts5",
     "CREATE VIRTUAL TABLE entries_fts USING fts5(entry_id UNINDEXED, body, "
     "tokenize='porter unicode61');\n",
     "DROP TABLE IF EXISTS entries_fts;\n"},
    {"2026-05-28-000004_pairing_approval", kPairingApprovalUp, kPairingApprovalDown},
    {"2026-05-29-000005_enrichments_and_pass_stage",
     "ALTER TABLE entries ADD COLUMN enrichments_json TEXT;\n" OSTRELLE_JOBS_REBUILD(
         "jobs_new", OSTRELLE_STAGES_5, ""),
     OSTRELLE_JOBS_REBUILD("jobs_old", OSTRELLE_STAGES_2, " WHERE stage IN (" OSTRELLE_STAGES_2 ")")
     "ALTER TABLE entries DROP COLUMN enrichments_json;\n"},
    {"2026-05-29-000006_smell_test_stage", OSTRELLE_JOBS_REBUILD("jobs_new", OSTRELLE_STAGES_6, ""),
     OSTRELLE_JOBS_REBUILD("jobs_new", OSTRELLE_STAGES_5, " WHERE stage != 'smell_test'")},
    {"2026-05-29-000007_flag_column", "ALTER TABLE entries ADD COLUMN flag TEXT;\n", kNoEffect},
    {"2026-05-29-000008_struck_tombstone",
     "CREATE TABLE IF NOT EXISTS struck_entries (\n"
     "  uuid TEXT NOT NULL PRIMARY KEY,\n"
     "  struck_at TEXT NOT NULL\n"
     ");\n",
     "DROP TABLE IF EXISTS struck_entries;\n"},
    {"2026-05-31-000009_watch_state", "ALTER TABLE entries ADD COLUMN watch_state TEXT;\n",
     kNoEffect},
    {"2026-06-02-000010_peer_reconcile_fields",
     "ALTER TABLE peers ADD COLUMN peer_base_url TEXT;\n"
     "ALTER TABLE peers ADD COLUMN outbound_token TEXT;\n",
     kNoEffect},
    {"2026-06-02-000011_node_kind_column", "ALTER TABLE peers ADD COLUMN node_kind TEXT;\n",
     "-- SQLite keeps the column; nothing to undo.\n"},
    {"2026-06-03-000012_fleet_epoch",
     "CREATE TABLE IF NOT EXISTS fleet_meta (\n"
     "  id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),\n"
     "  counter BIGINT NOT NULL DEFAULT 0,\n"
     "  origin TEXT NOT NULL DEFAULT ''\n"
     ");\n"
     "INSERT OR IGNORE INTO fleet_meta (id, counter, origin) VALUES (1, 0, '');\n",
     "DROP TABLE IF EXISTS fleet_meta;\n"},
    {"2026-06-04-000013_route_to_tag",
     "ALTER TABLE entries RENAME COLUMN routing_json TO tag_json;\n"
     "ALTER TABLE entries RENAME COLUMN routing_accepted_at TO tag_accepted_at;\n",
     "ALTER TABLE entries RENAME COLUMN tag_json TO routing_json;\n"
     "ALTER TABLE entries RENAME COLUMN tag_accepted_at TO routing_accepted_at;\n"},
    {"2026-06-08-000014_fleet_opinions",
     "CREATE TABLE IF NOT EXISTS opinions (\n"
     "  key TEXT NOT NULL PRIMARY KEY,\n"
     "  content TEXT NOT NULL DEFAULT '',\n"
     "  edited_at TEXT NOT NULL DEFAULT '',\n"
     "  origin_device TEXT NOT NULL DEFAULT ''\n"
     ");\n",
     "DROP TABLE IF EXISTS opinions;\n"},
    {"2026-06-11-000015_activity_log",
     "CREATE TABLE activity_log (\n"
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "  at INTEGER NOT NULL,\n"
     "  kind TEXT NOT NULL,\n"
     "  uuid TEXT,\n"
     "  detail TEXT\n"
     ");\n",
     "DROP TABLE IF EXISTS activity_log;\n"},
    {"2026-06-12-000016_tag_set_substrate", kTagSetUp,
     "DROP TABLE IF EXISTS entry_tag;\n"
     "DROP TABLE IF EXISTS tag;\n"
     "ALTER TABLE entries ADD COLUMN tags_json TEXT;\n"},
    {"2026-06-26-000017_star_column",
     "ALTER TABLE entries ADD COLUMN is_starred INTEGER;\n"
     "UPDATE entries SET is_starred = 1 WHERE flag = 'critical';\n",
     kNoEffect},
    {"2026-06-26-000018_activity_source",
     "ALTER TABLE activity_log ADD COLUMN source_device_id TEXT;\n"
     "ALTER TABLE activity_log ADD COLUMN source_node_kind TEXT;\n",
     "ALTER TABLE activity_log DROP COLUMN source_node_kind;\n"
     "ALTER TABLE activity_log DROP COLUMN source_device_id;\n"},
    {"2026-12-16-000019_epoch_made_at", "ALTER TABLE fleet_meta ADD COLUMN made_at TEXT;\n",
     "ALTER TABLE fleet_meta DROP COLUMN made_at;\n"},
    {"2026-12-16-000020_struck_entries_untagged",
     "DELETE FROM entry_tag WHERE entry_id IN (SELECT uuid FROM struck_entries);\n", kNoEffect},
    {"2026-12-17-000021_canonical_ids", kCanonicalIdsUp, kNoEffect},
    // Grants made before this step count as collected: their devices hold their tokens.
    {"2026-12-17-000022_grant_collected",
     "ALTER TABLE peers ADD COLUMN token_collected_at TEXT;\n"
     "UPDATE peers SET token_collected_at = COALESCE(approved_at, paired_at) "
     "WHERE status = 'active';\n",
     "ALTER TABLE peers DROP COLUMN token_collected_at;\n"},
    // The watch reads its rows newest first past any number of stood-down ones; the condition is
    // the store's own on-watch filter word for word, else the planner cannot use the index.
    {"2026-12-18-000023_on_watch_index",
     "CREATE INDEX entries_on_watch ON entries(stardate, id) "
     "WHERE watch_state = 'on_watch' OR watch_state IS NULL;\n",
     "DROP INDEX IF EXISTS entries_on_watch;\n"},
}};

// True for "" as well as for spaces, tabs and line breaks alone. An SQL comment or a lone
// semicolon counts as content. The pointer must not be null.
bool blank(const char* sql) {
  for (const char* p = sql; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return false;
  }
  return true;
}

// Each early return after begin() destroys the open transaction, which rolls back, so the schema
// change and its version row land together or not at all. An empty up text is refused before that
// and is never recorded.
Status apply(Connection& connection, const Migration& migration, const std::string& version) {
  if (blank(migration.up)) return fail(ErrorKind::kDatabase, "Attempted to run an empty migration.");
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ran = connection.execute_script(migration.up); !ran) return ran;
  // run_on takes its default. The version is the primary key, so if it was recorded in the
  // meantime this insert fails and the script's changes are undone.
  auto recorded = connection.execute("INSERT INTO schema_migrations (version) VALUES (?)", version);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return transaction->commit();
}

}  // namespace

// The span views a constant array with static lifetime, so pointers into it stay valid.
std::span<const Migration> embedded_migrations() { return kMigrations; }

std::string migration_version(std::string_view name) {
  std::string version;
  // For "2026-05-26-000001_initial" the underscore is at index 17, and those 17 characters less
  // three hyphens give 14 digits. Without an underscore, find() returns npos and the whole name is
  // used.
  for (char c : name.substr(0, name.find('_'))) {
    if (c != '-') version.push_back(c);
  }
  return version;
}

Status run_pending(Connection& connection, std::span<const Migration> migrations) {
  // Runs outside the migrations' transactions, so the table remains even if the first of them
  // fails.
  if (auto made = connection.execute_script(
          "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
          "  version VARCHAR(50) PRIMARY KEY NOT NULL,\n"
          "  run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
          ");");
      !made) {
    return wrap(std::move(made), "creating migration table");
  }
  std::set<std::string> recorded;
  {
    // The block ends the statement's life before any migration runs: SQLite refuses to drop a
    // table while a read on the same connection is still active.
    auto stmt = connection.prepare("SELECT version FROM schema_migrations");
    if (!stmt) return wrap(std::move(stmt), "reading applied migrations");
    auto versions = stmt->first_column_texts();
    if (!versions) return wrap(std::move(versions), "reading applied migrations");
    recorded.insert(versions->begin(), versions->end());
  }
  std::vector<std::pair<std::string, const Migration*>> pending;
  for (const auto& migration : migrations) {
    auto version = migration_version(migration.name);
    // Membership decides, not the highest version, so a step numbered below a recorded one still
    // runs. The pointer refers to the caller's span, which outlives this loop.
    if (!recorded.contains(version)) pending.emplace_back(std::move(version), &migration);
  }
  // Text comparison suffices because versions have equal width; the order of the caller's list
  // does not matter.
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [version, migration] : pending) {
    // If the third of five fails, the first two stay recorded and the next call starts again at
    // the third.
    if (auto applied = apply(connection, *migration, version); !applied) {
      // Puts the version in front of the cause's message, as in "Failed to run 20260527000002
      // with: ...".
      return wrap(Error(ErrorKind::kDatabase, fmt::format("Failed to run {} with: {}", version,
                                                          applied.error().message())),
                  "migration failed");
    }
  }
  return {};
}

}  // namespace voruduv_studio::db
