/*
 * Answers two read-only queries with JSON: a page of activity events and the list of tags with
 * their counts. The feed handler bounds the page size, fetches the rows through a helper that
 * turns failures into finished replies, and derives the cursor for the next page before converting
 * the rows to wire form. The tag handler builds its list inside a single connection step.
 */
#include <algorithm>
#include <exception>
#include <vector>

#include <spdlog/spdlog.h>

#include "entry_notifier.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/activity_log.h"
#include "store/entries/tags.h"

// The activity feed, paged backwards by event id, and the frequencies of the tags in use.
namespace voruduv_studio::handlers::entries {
namespace {

// The page of rows; a failure is logged as "feed: <error>" and answered 500.
std::expected<std::vector<store::activity_log::ActivityRow>, Reply> feed_rows(
    const db::DbPool& pool, std::optional<int32_t> before, int64_t limit) {
  // Exceptions are caught as well as returned errors, so both leave as an error reply. The prefix
  // "feed spawn" tells the thrown ones apart in the message.
  try {
    auto lease = pool.checkout();
    if (!lease) return std::unexpected(internal_err("feed: " + lease.error().message()));
    auto rows = store::activity_log::read_page(lease->connection(), before, limit);
    if (!rows) return std::unexpected(internal_err("feed: " + rows.error().message()));
    return std::move(*rows);
  } catch (const std::exception& e) {
    return std::unexpected(internal_err(std::string("feed spawn: ") + e.what()));
  }
}

}  // namespace

void feed(const httpserver::RouteRequest& request, httpserver::Response& response) {
  // A missing limit becomes kFeedPage, 0 or -5 becomes 1, and anything above kMaxPageSize is cut
  // to it. The lower bound also matters for the cursor below.
  int64_t limit = std::clamp<int64_t>(request.query_i64("limit").value_or(store::activity_log::kFeedPage), 1,
                                      store::activity_log::kMaxPageSize);
  std::optional<int32_t> before = request.query_i32("before");
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto rows = feed_rows(pool, before, limit);
    if (!rows) return std::move(rows.error());
    Json next_before;
    // Only a full page gets a cursor. With limit 3, rows 9, 8, 7 give next_before 7, while rows 9,
    // 8 leave it null. If exactly three rows remained, the client gets a cursor to an empty page.
    // As the limit is at least 1, a full page has a last row.
    if (static_cast<int64_t>(rows->size()) == limit) next_before = rows->back().id;
    const auto dest = entry_notifier::DeviceRef::studio(request.state.studio_id);
    Json events = Json::array();
    // Moves each row out, so the size and last id must be read before this loop.
    for (auto& row : *rows) events.push_back(store::activity_log::into_wire(std::move(row), dest));
    Json out = Json::object();
    out["events"] = std::move(events);
    out["next_before"] = std::move(next_before);
    return json_reply(out);
  });
}

void tag_frequencies(const httpserver::RouteRequest& request, httpserver::Response& response) {
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto tags = with_conn(pool, [](db::Connection& db) -> Step<Json> {
      auto found = store::entries::tag_frequencies(db);
      if (!found) return step_error(found.error());
      Json list = Json::array();
      for (const auto& tag : *found) {
        Json one = Json::object();
        one["value"] = tag.tag_value;
        one["count"] = tag.present_count;
        // A tag without a facet is sent with null, so the key is present on every item.
        one["facet"] = tag.facet ? Json(*tag.facet) : Json();
        one["suggested_only"] = tag.suggested_only;
        list.push_back(std::move(one));
      }
      return list;
    });
    if (!tags) return std::move(tags.error());
    if (!*tags) return internal_err("tag_frequencies: " + tags->error());
    Json out = Json::object();
    out["tags"] = std::move(**tags);
    return json_reply(out);
  });
}

}  // namespace voruduv_studio::handlers::entries
