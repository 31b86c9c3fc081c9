/*
 * Answers listing and search requests with either a bare count or one page of entry summaries and
 * a cursor to the next. Both routes fill a ListParams and meet in list_entries_inner, which runs
 * count_mode or list_mode on one pooled connection. list_mode gets its rows from page_rows, trims
 * the extra one that shows a further page exists, and joins tags and matched words to the rows by
 * entry id. The cursor has two forms that must not be mixed: a match offset for a search, an
 * encoded row position for a listing.
 */
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/search.h"

namespace voruduv_studio::handlers::entries {
namespace {

constexpr uint32_t kDefaultLimit = 50;
constexpr uint32_t kMaxLimit = 200;

// A search page's cursor is the number of matches already shown; anything else starts at the top.
int64_t search_offset(const ListParams& params) {
  // At most nine digits are read, so the largest offset is 999999999 and the sum below cannot
  // overflow. "150" builds up as 1, 15, 150, while "12x" falls back to 0.
  if (!params.cursor || params.cursor->empty() || params.cursor->size() > 9) return 0;
  int64_t offset = 0;
  for (char c : *params.cursor) {
    if (c < '0' || c > '9') return 0;
    offset = offset * 10 + (c - '0');
  }
  return offset;
}

// The rows of one page (one more than the limit when a further page exists), by the first of
// search, tag or plain listing that applies.
Step<std::vector<db::models::Entry>> page_rows(db::Connection& db, const ListParams& params,
                                               int64_t limit) {
  if (params.q) {
    auto ids = store::search::search_entries(db, *params.q, limit + 1, search_offset(params));
    if (!ids) return step_error(ids.error());
    auto rows = store::entries::get_by_ids(db, *ids);
    if (!rows) return step_error(rows.error());
    // The search's order of ids is the order to show, so the rows are keyed by id and put back in
    // that order. An id without a row is skipped, and a row is erased once used, so a repeated id
    // cannot yield a moved-from row.
    std::unordered_map<std::string, db::models::Entry> by_id;
    for (auto& row : *rows) by_id.emplace(row.id, std::move(row));
    std::vector<db::models::Entry> ordered;
    for (const auto& id : *ids) {
      auto found = by_id.find(id);
      if (found == by_id.end()) continue;
      ordered.push_back(std::move(found->second));
      by_id.erase(found);
    }
    return ordered;
  }
  store::entries::ListQuery query;
  // Read before the fields below are assigned, so for those fields the request's own values stand.
  if (params.cursor) store::entries::read_cursor(*params.cursor, query);
  query.after = params.after;
  query.before = params.before;
  // Only the exact text "asc" turns the order round; an absent or different value leaves it
  // descending.
  query.ascending = params.sort == "asc";
  query.mode = params.mode;
  query.status = params.status;
  query.watch = params.watch;
  query.limit = limit + 1;
  Result<std::vector<db::models::Entry>> rows;
  if (params.tag) {
    auto ids = store::entries::entry_ids_with_tag(db, *params.tag);
    if (!ids) return step_error(ids.error());
    rows = store::entries::list_entries_for_ids(db, *ids, query);
  } else {
    rows = store::entries::list_entries(db, query);
  }
  if (!rows) return step_error(rows.error());
  return std::move(*rows);
}

Step<Json> count_mode(db::Connection& db, const ListParams& params) {
  // The first case that applies wins: with both `after` and watch=on_watch given, the count is
  // that of `after`. The other filters are not consulted.
  Result<int64_t> n = params.after                ? store::entries::count_after(db, *params.after)
                      : params.watch == "on_watch" ? store::entries::count_on_watch(db)
                                                   : store::entries::count_all(db);
  if (!n) return step_error(n.error());
  Json out = Json::object();
  out["count"] = *n;
  return out;
}

Step<Json> list_mode(db::Connection& db, const ListParams& params,
                     const std::filesystem::path& data_root, std::string_view studio_id) {
  // A missing limit becomes 50 and 500 becomes 200. A limit of 0 stays 0 and gives an empty page
  // without a cursor.
  int64_t limit = std::min(params.limit.value_or(kDefaultLimit), kMaxLimit);
  auto rows = page_rows(db, params, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));

  Json total;
  // Filled for the watch listing alone; a failed count shows as 0 and does not fail the page.
  if (params.watch == "on_watch") total = store::entries::count_all(db).value_or(0);
  Json status_counts;
  if (!params.q) {
    std::optional<std::string_view> watch;
    if (params.watch) watch = *params.watch;
    // The counts are an extra: when they cannot be read, status_counts keeps its default value and
    // the entries are still sent.
    if (auto counts = store::entries::count_by_status(db, watch)) {
      status_counts = Json::object();
      status_counts["healthy"] = counts->healthy;
      status_counts["pending"] = counts->pending;
      status_counts["broken"] = counts->broken;
    }
  }

  Json next_cursor;
  // With a limit of 50, a result of 51 rows is cut to 50 and the cursor points past the 50th. A
  // search at offset 100 then gives "150", plain digits that need no encoding. The inner test
  // keeps back() from being called on an empty page.
  if (static_cast<int64_t>(rows->size()) > limit) {
    rows->resize(static_cast<size_t>(limit));
    if (limit > 0) {
      next_cursor = params.q ? std::to_string(search_offset(params) + limit)
                             : url_encode_cursor(store::entries::row_cursor(rows->back()));
    }
  }

  std::map<std::string, Json, std::less<>> tags;
  if (!rows->empty()) {
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    // One query serves the whole page, and try_emplace starts an array at an entry's first tag and
    // reuses it for the later ones. If the query fails, each row simply carries an empty array.
    if (auto found = store::entries::get_tags_for_entries(db, ids)) {
      for (const auto& tag : *found) {
        auto [slot, fresh] = tags.try_emplace(tag.entry_id, Json::array());
        slot->second.push_back(tag_object(tag));
      }
    }
  }

  // What the index matched in each result, so the page marks the stem's own words.
  std::map<std::string, std::vector<std::string>> matched;
  if (params.q && !rows->empty()) {
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    if (auto words = store::search::matched_words(db, *params.q, ids)) matched = std::move(*words);
  }

  Json entries = Json::array();
  for (const auto& row : *rows) {
    auto found = tags.find(row.id);
    // Moving the array out of the map is fine because a row appears once on a page. A row without
    // tags gets an empty array, so the summary is always given one.
    Json row_tags = found == tags.end() ? Json::array() : std::move(found->second);
    Json summary = entry_to_json_summary(row, data_root, std::move(row_tags), studio_id);
    if (params.q) {
      auto words = matched.find(row.id);
      summary["search_matches"] = words == matched.end() ? Json::array() : Json(words->second);
    }
    entries.push_back(std::move(summary));
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["next_cursor"] = std::move(next_cursor);
  out["total_log_count"] = std::move(total);
  out["status_counts"] = std::move(status_counts);
  return out;
}

}  // namespace

// Percent-encodes each byte outside the unreserved URL characters: "a|b" becomes "a%7Cb". The
// bytes are read as unsigned, so one above 127 formats as two hex digits and not as a negative
// number; a two-byte UTF-8 "é" gives "%C3%A9".
std::string url_encode_cursor(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shared by list and search. A failed step is logged and answered 500 whatever its text says,
// since map_step_error is not used here; a query that finds nothing is no error and yields an
// empty page.
PageResponse list_entries_inner(const ListParams& params, const std::filesystem::path& data_root,
                                const db::DbPool& pool, std::string_view studio_id) {
  auto result = with_conn(pool, [&](db::Connection& db) -> Step<Json> {
    return params.count ? count_mode(db, params) : list_mode(db, params, data_root, studio_id);
  });
  if (!result) return PageResponse{std::move(result.error())};
  if (!*result) return PageResponse{internal_err(result->error())};
  return PageResponse{json_reply(**result)};
}

void list(const httpserver::RouteRequest& request, httpserver::Response& response) {
  respond(request, response, [&](const db::DbPool& pool) {
    ListParams params;
    params.cursor = request.query("cursor");
    params.after = request.query("after");
    params.before = request.query("before");
    params.sort = request.query("sort");
    params.mode = request.query("mode");
    params.status = request.query("status");
    params.watch = request.query("watch");
    params.q = request.query("q");
    params.tag = request.query("tag");
    // Passed on as received; the default and the cap are applied in list_mode.
    params.limit = request.query_u32("limit");
    params.count = request.query_bool("count").value_or(false);
    return list_entries_inner(params, request.state.config.data_root, pool,
                              request.state.studio_id)
        .reply;
  });
}

// Setting `q`, even to the empty text, is what sends list_mode down the search branch and makes
// the cursor an offset. The filters that list reads are left unset, as page_rows does not look at
// them for a search.
void search(const httpserver::RouteRequest& request, httpserver::Response& response) {
  respond(request, response, [&](const db::DbPool& pool) {
    ListParams params;
    // The route matched with `q` present; a repeated `q` reads as the empty query.
    params.q = request.query("q").value_or("");
    params.cursor = request.query("cursor");
    params.limit = request.query_u32("limit");
    return list_entries_inner(params, request.state.config.data_root, pool,
                              request.state.studio_id)
        .reply;
  });
}

}  // namespace voruduv_studio::handlers::entries
