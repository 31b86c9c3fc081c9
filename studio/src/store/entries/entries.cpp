/*
 * Builds the SQL that reads the entries and entry_tag tables, runs it, and turns the rows into
 * values for the caller. The conditions are fixed text, values are bound, and `listing` joins the
 * two for the filtered queries. The single-row and whole-table lookups write their own short SQL
 * and share `collect` and `first` to read the result. Paging rests on a cursor made of a row's
 * stardate and id: `row_cursor` writes it and `read_cursor` puts it back into a query. The action
 * item pages sit on top, reading items out of each entry's enrichments. Nothing here writes to the
 * database.
 */
#include "store/entries/entries.h"

#include <atomic>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/log.h"

#include "store/entries/state.h"

namespace voruduv_studio::store::entries {
namespace {

using db::Statement;

// A row whose tiers_json does not parse reads as {} here, so it falls in no class instead of
// failing the whole query.
#define VORUDUV_TIERS "(CASE WHEN json_valid(tiers_json) THEN tiers_json ELSE '{}' END)"
// SQLite's `json_extract` gives 1 for a JSON true and NULL for a missing key. The junk test needs
// its IS NULL branch because NULL != 1 is itself NULL, which would drop every row that has no
// junk_candidate key.
constexpr const char* kHealthy =
    "error IS NULL AND json_extract(" VORUDUV_TIERS ", '$.t1_transcript.present') = 1 AND "
    "(json_extract(" VORUDUV_TIERS ", '$.t1_transcript.junk_candidate') IS NULL OR "
    "json_extract(" VORUDUV_TIERS ", '$.t1_transcript.junk_candidate') != 1)";
// Only a present that is there and not true counts. `{"t1_transcript":{"present":false}}` extracts
// 0 and is pending, while `{}` extracts NULL, so the comparison is NULL and the row is in neither
// this class nor the healthy one.
constexpr const char* kPending =
    "error IS NULL AND json_extract(" VORUDUV_TIERS ", '$.t1_transcript.present') != 1";
// Does not look at present, so a row with present false and junk_candidate true is both pending
// and junk. It can't be both healthy and junk.
constexpr const char* kJunk =
    "error IS NULL AND json_extract(" VORUDUV_TIERS ", '$.t1_transcript.junk_candidate') = 1";
#undef VORUDUV_TIERS
// The other three classes require a NULL error, so a broken row is in none of them, whatever its
// tiers say.
constexpr const char* kBroken = "error IS NOT NULL";
// A row with no watch state counts as on watch. The text holds a bare OR, so it must be put in
// parentheses wherever it is joined to another condition with AND.
constexpr const char* kOnWatch = "watch_state = 'on_watch' OR watch_state IS NULL";
constexpr const char* kStoodDown = "watch_state = 'stood_down'";
// Struck entries keep their row in the table, so a query has to add this condition to hide them.
// `listing` and the counts do; the lookups by id, `newest_entry` and `list_all` return struck rows
// too.
constexpr const char* kNotStruck = "id NOT IN (SELECT uuid FROM struck_entries)";
constexpr char kCursorSeparator = '|';
// Rows holding an action item still waiting for a verdict, junk candidates left out: the
// database's cut of what `passes_pending` reads, so the inbox pages and counts without parsing
// every row.
#define VORUDUV_PROPOSED_OF                                                  \
  "json_each(enrichments_json, '$.action_items.items') WHERE type = 'object' " \
  "AND json_extract(value, '$.state') = 'proposed'"
// Meant to follow a FROM: it carries both the table function and its WHERE, so the EXISTS test and
// the inbox's item count pick the same items.
constexpr const char* kProposedOf = VORUDUV_PROPOSED_OF;
// The junk test uses `json_type`, which gives the text 'true' for a JSON true, with IS NOT, so a
// missing flag (NULL) passes. A row whose tiers_json is malformed passes as well, unlike in the
// status conditions, where it falls in no class.
constexpr const char* kProposedItems =
    "json_valid(enrichments_json) AND "
    "json_type(enrichments_json, '$.action_items.items') = 'array' AND "
    "EXISTS (SELECT 1 FROM " VORUDUV_PROPOSED_OF ") AND "
    "(NOT json_valid(tiers_json) OR "
    "json_type(tiers_json, '$.t1_transcript.junk_candidate') IS NOT 'true')";
#undef VORUDUV_PROPOSED_OF

// Only these fixed texts ever reach the SQL; the caller's words only choose among them.
const char* status_condition(const std::optional<std::string>& status) {
  // A word that is not one of the four gives null just as an absent one does, and `listing` then
  // adds no status condition at all.
  if (!status) return nullptr;
  if (*status == "healthy") return kHealthy;
  if (*status == "pending") return kPending;
  if (*status == "junk") return kJunk;
  if (*status == "broken") return kBroken;
  return nullptr;
}

// Same contract as `status_condition`: null means no filter, both for an absent word and for an
// unknown one.
const char* watch_condition(std::optional<std::string_view> watch) {
  if (!watch) return nullptr;
  if (*watch == "on_watch") return kOnWatch;
  if (*watch == "stood_down") return kStoodDown;
  return nullptr;
}

// Callers append their WHERE or ORDER BY to this text. The column list has to stay the one
// `read_entry` reads, since `collect` hands it each row as it comes.
std::string select_entries() { return fmt::format("SELECT {} FROM entries", db::models::kEntryColumns); }

// A step has three results: an error, true with a row to read, or false at the end. One row that
// can't be read fails the whole call, and the rows read before it are dropped.
Result<std::vector<Entry>> collect(Statement& stmt) {
  std::vector<Entry> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return wrap(std::move(row), "reading entries");
    if (!*row) return out;
    auto entry = db::models::read_entry(stmt);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
}

// No row is a normal result, returned as an empty optional rather than an error. The statement is
// stepped to its end, so callers add LIMIT 1 to keep from reading more rows than they use.
Result<std::optional<Entry>> first(Statement& stmt) {
  auto rows = collect(stmt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// A list of ids reaches SQL as one bound JSON array, so its length meets no parameter limit.
constexpr const char* kIdInList = "id IN (SELECT value FROM json_each(?))";

// The JSON writer does the quoting, so an id may hold any text: ids a and b become ["a","b"]. No
// ids give [], which matches no row, and a repeated id still yields its row once because the list
// is only tested with IN.
std::string id_array(std::span<const std::string> ids) {
  Json array = Json::array();
  for (const auto& id : ids) array.push_back(id);
  return utils::json::dump(array);
}

// The SQL must hold one placeholder when `value` is given and none when it is not.
Result<int64_t> count(Connection& db, const std::string& sql,
                      std::optional<std::string_view> value = std::nullopt) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (value) stmt->bind(1, *value);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? stmt->int64(0) : 0;
}

// A listing's statement: `head` is its SELECT, the query's filters its WHERE; rows are ordered
// and limited unless `counting`.
Result<Statement> listing(Connection& db, std::string head,
                          std::optional<std::span<const std::string>> ids, const ListQuery& query,
                          bool counting) {
  // `values` has to grow in the same order as the placeholders in `sql`, because binding goes
  // purely by position. A new filter with a `?` needs its `push_back` right beside its `add`, in
  // the same order.
  std::string sql = std::move(head);
  std::vector<std::string_view> values;
  int conditions = 0;
  // The first condition opens the WHERE and later ones are joined with AND, so `head` must not end
  // in a WHERE of its own. The parentheses keep a condition with an inner OR whole: without them
  // `a OR b AND c` would let rows through on `a` alone.
  auto add = [&](const char* condition) {
    sql += conditions++ == 0 ? " WHERE (" : " AND (";
    sql += condition;
    sql += ")";
  };
  // Declared outside the block because `values` keeps only a view of it, which is read when the
  // values are bound further down.
  std::string ids_json;
  if (ids) {
    ids_json = id_array(*ids);
    add(kIdInList);
    values.push_back(ids_json);
  }
  // Compares the pair, stardate first and id on a tie, matching the ORDER BY below. Going down
  // from (100, b), the row (100, a) and every row at 99 follow, while (100, b) itself does not, so
  // entries that share a stardate are neither repeated nor skipped between pages. The two orders
  // must change together.
  if (query.cursor && query.cursor_id) {
    add(query.ascending ? "(stardate, id) > (?, ?)" : "(stardate, id) < (?, ?)");
    values.push_back(*query.cursor);
    values.push_back(*query.cursor_id);
  } else if (query.cursor) {
    // With no id to break ties, every row at the cursor's own stardate is passed over.
    add(query.ascending ? "stardate > ?" : "stardate < ?");
    values.push_back(*query.cursor);
  }
  // Both bounds are exclusive and apply on top of the cursor, so they stay in force from page to
  // page.
  if (query.after) {
    add("stardate > ?");
    values.push_back(*query.after);
  }
  if (query.before) {
    add("stardate < ?");
    values.push_back(*query.before);
  }
  if (query.mode) {
    add("mode = ?");
    values.push_back(*query.mode);
  }
  if (const char* status = status_condition(query.status)) add(status);
  if (const char* watch = watch_condition(query.watch)) add(watch);
  if (query.proposed_items) add(kProposedItems);
  add(kNotStruck);
  // A count returns one aggregate row, so an order or a limit would have no bearing on what it
  // counts. Leaving out the text also leaves out its placeholder, which is why the limit is bound
  // under the same test below.
  if (!counting) {
    sql += query.ascending ? " ORDER BY stardate ASC, id ASC LIMIT ?"
                           : " ORDER BY stardate DESC, id DESC LIMIT ?";
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return wrap(std::move(stmt), "listing entries");
  // SQLite numbers parameters from 1. After the loop `index` is one past the last filter value,
  // which is the place of the LIMIT.
  int index = 1;
  for (auto value : values) stmt->bind(index++, value);
  if (!counting) stmt->bind(index, query.limit);
  return std::move(*stmt);
}

Result<std::vector<Entry>> list(Connection& db, std::optional<std::span<const std::string>> ids,
                                const ListQuery& query) {
  auto stmt = listing(db, select_entries(), ids, query, false);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect(*stmt);
}

// The item's field when it is a string, else the empty text.
std::string text_field(const Json& item, const char* key) {
  auto found = item.find(key);
  return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Unlike `text_field`, keeps a missing excerpt apart from an empty one.
std::optional<std::string> excerpt_field(const Json& item) {
  auto found = item.find("source_excerpt");
  if (found == item.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool state_is(const Json& item, std::string_view state) {
  auto found = item.find("state");
  return found != item.end() && found->is_string() && found->get<std::string>() == state;
}

// The `items` array of a layer of an entry's enrichments, or null when there is none.
const Json* layer_items(const Json& enrichments, std::string_view kind) {
  // The result points into `enrichments`, so it is good only while the caller keeps that document
  // alive. Each level is checked for its type before it is searched, and a layer of the wrong
  // shape reads as absent.
  if (!enrichments.is_object()) return nullptr;
  auto layer = enrichments.find(kind);
  if (layer == enrichments.end() || !layer->is_object()) return nullptr;
  auto items = layer->find("items");
  if (items == layer->end() || !items->is_array()) return nullptr;
  return &*items;
}

// Counts entries read per query, not items returned. Many entries may yield no item, so it does
// not depend on the caller's limit.
constexpr int64_t kPassPageSize = 200;

// Pages newest first through the log, handing each entry's parsed enrichments to `take`,
// until `limit` items are collected or the log ends.
template <typename Item, typename Take>
Result<PassPage<Item>> page_passes(Connection& db, std::optional<std::string> after,
                                   std::optional<std::string> before,
                                   std::optional<std::string> cursor, int64_t limit, Take take) {
  // The limit is checked only after a whole page of entries, so a result may hold more items than
  // asked. With a limit of 50, if the first 200 entries give 30 items and the next 200 give 45,
  // all 75 are returned with a cursor at the 400th entry. A cursor names an entry, so cutting at
  // 50 would lose the remaining items of the entry it stopped in.
  PassPage<Item> page;
  ListQuery query;
  query.after = std::move(after);
  query.before = std::move(before);
  if (cursor) read_cursor(*cursor, query);
  query.limit = kPassPageSize;
  while (true) {
    auto entries = list_entries(db, query);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries) {
      // Entries without readable enrichments give no items but still count towards the page size
      // and may supply the cursor.
      if (!entry.enrichments_json) continue;
      auto enrichments = utils::json::parse(*entry.enrichments_json);
      if (!enrichments) continue;
      take(entry, *enrichments, page.items);
    }
    // A short page means the log has ended. A log of exactly 200 entries looks full, which costs
    // one more query that comes back empty. A full page is never empty, so taking its `back()`
    // below is valid.
    bool full = static_cast<int64_t>(entries->size()) == kPassPageSize;
    if (static_cast<int64_t>(page.items.size()) >= limit) {
      if (full) page.next_cursor = row_cursor(entries->back());
      return page;
    }
    if (!full) return page;
    // Replaces only the cursor, so the next round continues after the last entry read, within the
    // same bounds.
    read_cursor(row_cursor(entries->back()), query);
  }
}

}  // namespace

Result<std::optional<Entry>> get_by_id(Connection& db, std::string_view id) {
  auto stmt = db.prepare(select_entries() + " WHERE id = ? LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id);
  return first(*stmt);
}

// Rows come back in no set order, and ids without a row are simply left out, so callers can't
// match results to `ids` by position.
Result<std::vector<Entry>> get_by_ids(Connection& db, std::span<const std::string> ids) {
  auto stmt = db.prepare(select_entries() + " WHERE " + kIdInList);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id_array(ids));
  return collect(*stmt);
}

Result<std::optional<Entry>> get_by_client_uuid(Connection& db, std::string_view client_uuid) {
  auto stmt = db.prepare(select_entries() + " WHERE client_uuid = ? LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, client_uuid);
  return first(*stmt);
}

// Entries that share the newest stardate have no tie-break here, so which of them is returned is
// not fixed.
Result<std::optional<Entry>> newest_entry(Connection& db) {
  auto stmt = db.prepare(select_entries() + " ORDER BY stardate DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return first(*stmt);
}

Result<std::vector<Entry>> list_entries(Connection& db, const ListQuery& query) {
  return list(db, std::nullopt, query);
}

// An empty list means no entries, whereas the absent list that `list_entries` passes on means no
// restriction. The early return gives the empty answer without a query.
Result<std::vector<Entry>> list_entries_for_ids(Connection& db, std::span<const std::string> ids,
                                                const ListQuery& query) {
  if (ids.empty()) return std::vector<Entry>{};
  return list(db, ids, query);
}

Result<std::vector<Entry>> list_all(Connection& db) {
  auto stmt = db.prepare(select_entries() + " ORDER BY stardate ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect(*stmt);
}

// SUM skips the NULL a condition gives when a key is missing, so such a row adds nothing. Over no
// rows at all SUM is itself NULL, hence the COALESCE. The three sums need not add up to
// `count_all`, since a row may fall in none of the classes.
Result<StatusCounts> count_by_status(Connection& db, std::optional<std::string_view> watch) {
  // One pass over the table for the three classes and the rows left out of them: each condition
  // is 1 where it holds, so its sum counts what a WHERE of it would.
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM({}), 0), COALESCE(SUM({}), 0), COALESCE(SUM({}), 0), "
      "COALESCE(SUM(NOT json_valid(tiers_json)), 0) FROM entries WHERE {}",
      kHealthy, kPending, kBroken, kNotStruck);
  if (const char* watch_sql = watch_condition(watch)) sql += fmt::format(" AND ({})", watch_sql);
  auto stmt = db.prepare(sql);
  if (!stmt) return wrap(std::move(stmt), "counting entries by status");
  auto row = stmt->step();
  if (!row) return wrap(std::move(row), "counting entries by status");
  StatusCounts counts;
  if (!*row) return counts;
  counts.healthy = stmt->int64(0);
  counts.pending = stmt->int64(1);
  counts.broken = stmt->int64(2);
  // Shared by all calls in the process, so the warning appears once. The count is tested before
  // the exchange, so a call that finds no malformed row does not use up the one warning.
  static std::atomic<bool> logged = false;
  if (const int64_t malformed = stmt->int64(3); malformed > 0 && !logged.exchange(true)) {
    spdlog::warn("entries with malformed tiers_json are left out of the status counts {}",
                 utils::log::kv("count", malformed));
  }
  return counts;
}

Result<int64_t> count_all(Connection& db) {
  return count(db, fmt::format("SELECT COUNT(*) FROM entries WHERE {}", kNotStruck));
}

// An entry exactly at `after` is not counted, in line with the exclusive bound of the listings.
Result<int64_t> count_after(Connection& db, std::string_view after) {
  return count(db, fmt::format("SELECT COUNT(*) FROM entries WHERE stardate > ? AND {}", kNotStruck),
               after);
}

Result<int64_t> count_on_watch(Connection& db) {
  return count(db,
               fmt::format("SELECT COUNT(*) FROM entries WHERE ({}) AND {}", kOnWatch, kNotStruck));
}

std::string row_cursor(const Entry& row) {
  return row.stardate + kCursorSeparator + row.id;
}

// Splits at the last separator, so the stardate may contain one but the id may not: "100|ab" gives
// cursor 100 and id ab. Text without a separator is taken as a stardate alone. The old id has to
// be cleared then, or a query used again would pair the new stardate with the id of an earlier
// row.
void read_cursor(std::string_view cursor, ListQuery& query) {
  const size_t at = cursor.rfind(kCursorSeparator);
  if (at != std::string_view::npos) {
    query.cursor = std::string(cursor.substr(0, at));
    query.cursor_id = std::string(cursor.substr(at + 1));
  } else {
    query.cursor = std::string(cursor);
    query.cursor_id.reset();
  }
}

// Only whether a row exists matters: the step's own result is the answer, and the selected 1 is
// never read.
Result<bool> is_struck(Connection& db, std::string_view id) {
  auto stmt = db.prepare("SELECT 1 as found FROM struck_entries WHERE uuid = ? LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id);
  return stmt->step();
}

// Tags in other states do not count as carried by the entry. DISTINCT lists an entry once even if
// several rows give it the tag.
Result<std::vector<std::string>> entry_ids_with_tag(Connection& db, std::string_view tag) {
  auto stmt = db.prepare(
      "SELECT DISTINCT entry_id FROM entry_tag WHERE tag_value = ? AND state IN "
      "('accepted','manually_tagged')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, tag);
  return stmt->first_column_texts();
}

namespace {

Result<std::vector<EntryTag>> collect_tags(db::Statement& stmt) {
  std::vector<EntryTag> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return wrap(std::move(row), "reading entry tags");
    if (!*row) return out;
    // Filled by position, so the columns of `kSelectTags` and the fields of `EntryTag` must keep
    // the same order.
    out.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
  }
}

constexpr const char* kSelectTags =
    "SELECT entry_id, tag_value, state, source, ts FROM entry_tag WHERE ";

}  // namespace

// Returns tags in every state as one flat list, not grouped by entry; the caller sorts them out by
// entry id and state.
Result<std::vector<EntryTag>> get_tags_for_entries(Connection& db,
                                                   std::span<const std::string> ids) {
  auto stmt = db.prepare(std::string(kSelectTags) + "entry_id IN (SELECT value FROM json_each(?))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id_array(ids));
  return collect_tags(*stmt);
}

Result<std::vector<EntryTag>> get_tags_for_entry(Connection& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kSelectTags) + "entry_id = ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, id);
  return collect_tags(*stmt);
}

// Only an explicit present of false takes authorized audio out of the queue. The IS NULL branch
// keeps entries whose present was never written, as NULL != false would not hold for them.
Result<std::vector<std::string>> reclaim_queue(Connection& db) {
  auto stmt = db.prepare(
      "SELECT id FROM entries WHERE json_extract(tiers_json, '$.t0_audio.reclaim_authorized') = "
      "true AND (json_extract(tiers_json, '$.t0_audio.present') IS NULL OR "
      "json_extract(tiers_json, '$.t0_audio.present') != false)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->first_column_texts();
}

Result<PassPage<PassLogItem>> passes_log(Connection& db, std::optional<std::string> after,
                                         std::optional<std::string> before,
                                         std::optional<std::string> cursor, int64_t limit) {
  return page_passes<PassLogItem>(
      db, std::move(after), std::move(before), std::move(cursor), limit,
      [](const Entry& entry, const Json& enrichments, std::vector<PassLogItem>& out) {
        const Json* items = layer_items(enrichments, kActionItems);
        if (items == nullptr) return;
        for (const auto& item : *items) {
          // Items still proposed are left out, so the log shows only those with a verdict. The
          // object test comes first because the field helpers search the item by key.
          if (!item.is_object() || !(state_is(item, "accepted") || state_is(item, "denied"))) {
            continue;
          }
          out.push_back({entry.id, entry.stardate, text_field(item, "id"),
                         std::string(kActionItems), text_field(item, "text"),
                         text_field(item, "state"), text_field(item, "source"),
                         excerpt_field(item)});
        }
      });
}

// Works as `passes_log` does, but for the layer the caller names and for accepted items only. An
// entry without that layer adds nothing.
Result<PassPage<PassSummaryItem>> passes_summary(Connection& db, std::string_view kind,
                                                 std::optional<std::string> after,
                                                 std::optional<std::string> before,
                                                 std::optional<std::string> cursor,
                                                 int64_t limit) {
  return page_passes<PassSummaryItem>(
      db, std::move(after), std::move(before), std::move(cursor), limit,
      [kind](const Entry& entry, const Json& enrichments, std::vector<PassSummaryItem>& out) {
        const Json* items = layer_items(enrichments, kind);
        if (items == nullptr) return;
        for (const auto& item : *items) {
          if (!item.is_object() || !state_is(item, "accepted")) continue;
          out.push_back({entry.id, entry.stardate, text_field(item, "id"),
                         text_field(item, "text"), text_field(item, "source"),
                         excerpt_field(item)});
        }
      });
}

Result<PendingPage> passes_pending(Connection& db, std::optional<std::string> after,
                                   std::optional<std::string> before,
                                   std::optional<std::string> cursor, int64_t limit) {
  ListQuery query;
  query.after = std::move(after);
  query.before = std::move(before);
  query.proposed_items = true;
  // One entry more than asked is read, only to learn whether another page exists.
  query.limit = limit + 1;
  PendingPage page;
  // Counts entries and their proposed items in one statement over the same filters as the rows. It
  // has to run before the cursor goes into `query`, or the totals would shrink from page to page.
  auto total = listing(db, fmt::format("SELECT COUNT(*), COALESCE(SUM((SELECT COUNT(*) FROM {})), 0) "
                                       "FROM entries", kProposedOf),
                       std::nullopt, query, true);
  if (!total) return std::unexpected(std::move(total.error()));
  auto counted = total->step();
  if (!counted) return wrap(std::move(counted), "counting the inbox");
  if (*counted) {
    page.total = total->int64(0);
    page.total_items = total->int64(1);
  }
  // A limit of 0 asks for the totals alone.
  if (limit == 0) return page;
  // The count is the whole inbox's; only the rows start past the cursor.
  if (cursor) read_cursor(*cursor, query);
  auto entries = list_entries(db, query);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // With a limit of 20 and 21 rows read, the last is dropped and the cursor names the 20th, so the
  // next page begins with the dropped one. Here the limit counts entries and is exact, unlike in
  // `page_passes`.
  if (static_cast<int64_t>(entries->size()) > limit) {
    entries->resize(static_cast<size_t>(limit));
    if (limit > 0) page.next_cursor = row_cursor(entries->back());
  }
  for (const auto& entry : *entries) {
    Json tiers = parse_or_null(entry.tiers_json);
    auto enrichments = utils::json::parse(entry.enrichments_json.value_or(""));
    // Skipping an entry here does not disturb paging, since the cursor was already taken from the
    // rows.
    if (!enrichments) continue;
    PendingConsoleEntry console{entry.id, entry.stardate, {},
                                approval_state(tiers, kT1Transcript) == "confirmed"};
    if (const Json* items = layer_items(*enrichments, kActionItems)) {
      for (const auto& item : *items) {
        // Has to pick the same items as `kProposedOf`, or the rows would disagree with the totals
        // counted above.
        if (!item.is_object() || !state_is(item, "proposed")) continue;
        console.proposed_items.push_back({std::string(kActionItems), text_field(item, "id"),
                                          text_field(item, "text"), text_field(item, "source"),
                                          excerpt_field(item)});
      }
    }
    if (!console.proposed_items.empty()) page.entries.push_back(std::move(console));
  }
  return page;
}

}  // namespace voruduv_studio::store::entries
