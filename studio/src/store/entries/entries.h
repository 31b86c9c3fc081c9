#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"

// Reads and listings of the entry store. Every function runs on the one connection it is given,
// without a transaction; every value from a caller reaches SQL as a bound parameter. Stardates
// compare as stored text.
namespace voruduv_studio::store::entries {

using db::Connection;
using db::models::Entry;
using db::models::EntryTag;

// The filters of a listing. `status` names a class ("healthy", "pending", "junk", "broken") and
// `watch` a watch value ("on_watch", "stood_down"); any other text filters nothing.
struct ListQuery {
  // The previous page's last row: its stardate, and its id when the cursor named one. With the
  // id, rows of the same stardate continue in id order; without, the page starts strictly past it.
  std::optional<std::string> cursor;
  std::optional<std::string> cursor_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
  bool ascending = false;
  std::optional<std::string> mode;
  std::optional<std::string> status;
  std::optional<std::string> watch;
  bool proposed_items = false;  // only rows with an action item awaiting a verdict
  int64_t limit = 50;
};

// Absent when no row has the id; struck rows are returned.
Result<std::optional<Entry>> get_by_id(Connection& db, std::string_view id);
Result<std::vector<Entry>> get_by_ids(Connection& db, std::span<const std::string> ids);
Result<std::optional<Entry>> get_by_client_uuid(Connection& db, std::string_view client_uuid);
// The entry with the greatest stardate, struck or not.
Result<std::optional<Entry>> newest_entry(Connection& db);

// Ordered by stardate, then id, struck entries left out.
Result<std::vector<Entry>> list_entries(Connection& db, const ListQuery& query);
// The same, limited to the given ids; an empty list gives none without a query.
Result<std::vector<Entry>> list_entries_for_ids(Connection& db, std::span<const std::string> ids,
                                                const ListQuery& query);
// Every row by stardate ascending, struck ones included.
Result<std::vector<Entry>> list_all(Connection& db);

// Counts of the status classes, struck rows left out. There is no junk count.
struct StatusCounts {
  int64_t healthy = 0;
  int64_t pending = 0;
  int64_t broken = 0;
};
Result<StatusCounts> count_by_status(Connection& db, std::optional<std::string_view> watch);

// Row counts for the listing's totals, struck rows left out: every row; rows after a stardate;
// rows on watch.
Result<int64_t> count_all(Connection& db);
Result<int64_t> count_after(Connection& db, std::string_view after);
Result<int64_t> count_on_watch(Connection& db);

Result<bool> is_struck(Connection& db, std::string_view id);

// Ids of the entries carrying the tag as accepted or set by hand.
Result<std::vector<std::string>> entry_ids_with_tag(Connection& db, std::string_view tag);
// Tag rows of the entries, in the database's own order.
Result<std::vector<EntryTag>> get_tags_for_entries(Connection& db,
                                                   std::span<const std::string> ids);
Result<std::vector<EntryTag>> get_tags_for_entry(Connection& db, std::string_view id);

// Entries whose audio release was authorized and whose audio is still held.
Result<std::vector<std::string>> reclaim_queue(Connection& db);

// One decided action item.
struct PassLogItem {
  std::string entry_uuid;
  std::string stardate;
  std::string item_id;
  std::string kind;
  std::string text;
  std::string state;
  std::string source;
  std::optional<std::string> source_excerpt;
};

// One accepted item of one enrichment kind.
struct PassSummaryItem {
  std::string entry_uuid;
  std::string stardate;
  std::string item_id;
  std::string text;
  std::string source;
  std::optional<std::string> source_excerpt;
};

struct PendingItem {
  std::string kind;
  std::string item_id;
  std::string text;
  std::string source;
  std::optional<std::string> source_excerpt;
};

struct PendingConsoleEntry {
  std::string entry_uuid;
  std::string stardate;
  std::vector<PendingItem> proposed_items;  // never empty
  bool transcript_confirmed = false;
};

template <typename Item>
struct PassPage {
  std::vector<Item> items;  // every item of the pages read, possibly more than the limit
  std::optional<std::string> next_cursor;
};

// Newest first, in pages of 200 entries until `limit` items are collected.
Result<PassPage<PassLogItem>> passes_log(Connection& db, std::optional<std::string> after,
                                         std::optional<std::string> before,
                                         std::optional<std::string> cursor, int64_t limit);
Result<PassPage<PassSummaryItem>> passes_summary(Connection& db, std::string_view kind,
                                                 std::optional<std::string> after,
                                                 std::optional<std::string> before,
                                                 std::optional<std::string> cursor, int64_t limit);
// Entries with proposed action items, junk candidates left out, newest first: one page of at
// most `limit` entries past `cursor`, and what the whole inbox holds.
struct PendingPage {
  std::vector<PendingConsoleEntry> entries;
  std::optional<std::string> next_cursor;
  int64_t total = 0;        // entries
  int64_t total_items = 0;  // their proposed items
};
Result<PendingPage> passes_pending(Connection& db, std::optional<std::string> after,
                                   std::optional<std::string> before,
                                   std::optional<std::string> cursor, int64_t limit);

// The position after a row, as a list cursor ("stardate|id"), and back: a cursor without "|" (as
// pages made before ids were part of it) is a stardate alone.
std::string row_cursor(const Entry& row);
void read_cursor(std::string_view cursor, ListQuery& query);

}  // namespace voruduv_studio::store::entries
