/*
 * Turns query parameters into a window of stardates, reads one page for it from the store, and
 * shapes that page as JSON. The log and the summary share window_of; the pending list reads its
 * own parameters, since there `after` is required and the limit follows other rules. Parameters
 * are checked before respond is called, so a 422 answer is sent without borrowing a connection.
 * Each store read goes through run_read, which folds its two kinds of failure into one Reply,
 * leaving the handler a single error to test before it builds the body.
 */
#include <algorithm>
#include <string>

#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "utils/time.h"

// The action-item consoles: the decision log, the accepted items and the proposals awaiting a
// verdict, each over a window of stardates compared as text.
namespace voruduv_studio::handlers::entries {
namespace {

constexpr std::string_view kActionItems = "action_items";
// As text this sorts before any later stardate in the same layout, so a request without `after`
// gets a window open from 1970 onward.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";
constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 200;

struct Window {
  std::string after;
  std::string before;
  std::optional<std::string> cursor;
  int64_t limit = kDefaultLimit;
};

// A missing `before` becomes the time of this call. It is fixed once here, so the bound given to
// the store and the one echoed in the answer are the same text.
Window window_of(const httpserver::RouteRequest& request) {
  Window w;
  w.after = request.query("after").value_or(std::string(kEpoch));
  w.before = request.query("before").value_or(utils::time::now_iso8601());
  w.cursor = request.query("cursor");
  // No limit gives 50, limit=0 becomes 1 and limit=500 becomes 200, so the store is not asked for
  // an empty or unbounded page.
  w.limit = std::clamp<int64_t>(request.query_i64("limit").value_or(kDefaultLimit), 1, kMaxLimit);
  return w;
}

// Keeps the key in the answer with a null value, so a client need not tell a missing key from an
// absent text.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

Json log_item(const store::entries::PassLogItem& item) {
  Json out = Json::object();
  out["entry_uuid"] = item.entry_uuid;
  out["stardate"] = item.stardate;
  out["item_id"] = item.item_id;
  out["kind"] = item.kind;
  out["text"] = item.text;
  out["state"] = item.state;
  out["source"] = item.source;
  out["source_excerpt"] = text_or_null(item.source_excerpt);
  return out;
}

Json summary_item(const store::entries::PassSummaryItem& item) {
  Json out = Json::object();
  out["entry_uuid"] = item.entry_uuid;
  out["stardate"] = item.stardate;
  out["item_id"] = item.item_id;
  out["text"] = item.text;
  out["source"] = item.source;
  out["source_excerpt"] = text_or_null(item.source_excerpt);
  return out;
}

// Nests the proposals under their entry, in the order the store gave them; an entry without any
// gets an empty array, not null.
Json pending_entry(const store::entries::PendingConsoleEntry& entry) {
  Json items = Json::array();
  for (const auto& item : entry.proposed_items) {
    Json one = Json::object();
    one["kind"] = item.kind;
    one["item_id"] = item.item_id;
    one["text"] = item.text;
    one["source"] = item.source;
    one["source_excerpt"] = text_or_null(item.source_excerpt);
    items.push_back(std::move(one));
  }
  Json out = Json::object();
  out["entry_uuid"] = entry.entry_uuid;
  out["stardate"] = entry.stardate;
  out["transcript_confirmed"] = entry.transcript_confirmed;
  out["proposed_items"] = std::move(items);
  return out;
}

// Runs one store read on a pooled connection; a failure is logged as "<handler>: <text>".
template <typename Fn>
auto run_read(const db::DbPool& pool, std::string_view handler, Fn&& read)
    -> std::expected<typename std::invoke_result_t<Fn, db::Connection&>::value_type, Reply> {
  using Value = typename std::invoke_result_t<Fn, db::Connection&>::value_type;
  // The result has two layers: an error in the outer one is already a Reply and passes through as
  // it is, while an inner one is a step error that still has to become an internal error.
  auto result = with_conn(pool, [&](db::Connection& db) -> Step<Value> {
    auto value = read(db);
    if (!value) return step_error(value.error());
    return std::move(*value);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::unexpected(internal_err(std::string(handler) + ": " + result->error()));
  return std::move(**result);
}

}  // namespace

void passes_log(const httpserver::RouteRequest& request, httpserver::Response& response) {
  Window w = window_of(request);
  // The callback refers to the local window, so it has to run before this function returns.
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    // The lambda's return type sets the value type of run_read, so it must return an expected-like
    // type with a value_type and an error.
    auto page = run_read(pool, "passes_log", [&](db::Connection& db) {
      return store::entries::passes_log(db, w.after, w.before, w.cursor, w.limit);
    });
    if (!page) return std::move(page.error());
    Json items = Json::array();
    for (const auto& item : page->items) items.push_back(log_item(item));
    Json out = Json::object();
    out["after"] = w.after;
    out["before"] = w.before;
    out["items"] = std::move(items);
    out["next_cursor"] = text_or_null(page->next_cursor);
    return json_reply(out);
  });
}

void passes_summary(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto kind = request.query("kind");
  if (!kind) {
    httpserver::send(error_reply(422, "kind is required"), response);
    return;
  }
  // The comparison is exact, so another case or a trailing space is refused as unsupported.
  if (*kind != kActionItems) {
    httpserver::send(
        error_reply(422, "unsupported kind: " + *kind + "; only action_items is wired"), response);
    return;
  }
  Window w = window_of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto page = run_read(pool, "passes_summary", [&](db::Connection& db) {
      // The constant goes to the store instead of the request's text; after the check above the
      // two are equal.
      return store::entries::passes_summary(db, kActionItems, w.after, w.before, w.cursor,
                                            w.limit);
    });
    if (!page) return std::move(page.error());
    Json items = Json::array();
    for (const auto& item : page->items) items.push_back(summary_item(item));
    Json out = Json::object();
    out["kind"] = kActionItems;
    out["after"] = w.after;
    out["before"] = w.before;
    out["items"] = std::move(items);
    out["next_cursor"] = text_or_null(page->next_cursor);
    return json_reply(out);
  });
}

// The limit here is only kept from going below zero: -5 becomes 0, while 5000 stays 5000, unlike
// the cap of 200 in window_of.
void passes_pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto after = request.query("after");
  if (!after) {
    httpserver::send(error_reply(422, "after is required"), response);
    return;
  }
  std::string before = request.query("before").value_or(utils::time::now_iso8601());
  auto cursor = request.query("cursor");
  // Without a limit the inbox answers whole, as it always has.
  const int64_t limit = std::max<int64_t>(request.query_i64("limit").value_or(INT32_MAX), 0);
  // In counting mode the store is asked for a page of 0 entries, and the answer carries the window
  // and the totals without `entries` or `next_cursor`.
  const bool counting = request.query_bool("count").value_or(false);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto page = run_read(pool, "passes_pending", [&](db::Connection& db) {
      return store::entries::passes_pending(db, *after, before, cursor, counting ? 0 : limit);
    });
    if (!page) return std::move(page.error());
    Json out = Json::object();
    out["after"] = *after;
    out["before"] = before;
    if (!counting) {
      Json list = Json::array();
      for (const auto& entry : page->entries) list.push_back(pending_entry(entry));
      out["entries"] = std::move(list);
      out["next_cursor"] = text_or_null(page->next_cursor);
    }
    // Both totals come from the store's page, not from the length of the list, so they are there
    // in counting mode too.
    out["total"] = page->total;
    out["total_items"] = page->total_items;
    return json_reply(out);
  });
}

}  // namespace voruduv_studio::handlers::entries
