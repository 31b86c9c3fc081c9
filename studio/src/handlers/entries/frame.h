#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/pool.h"
#include "httpserver/reply.h"
#include "store/ledger.h"
#include "httpserver/route.h"
#include "utils/error.h"
#include "utils/json.h"

// What every entries route shares: one pooled connection per blocking step, error texts mapped
// to replies by substring, and the JSON error body.
namespace voruduv_studio::handlers::entries {

using httpserver::Reply;
using utils::json::Json;

// What a blocking step gives back: a value, or the plain text its route maps to a reply.
template <typename T>
using Step = std::expected<T, std::string>;

// The text of an error as a step hands it on.
inline std::unexpected<std::string> step_error(const Error& error) {
  return std::unexpected(error.message());
}
inline std::unexpected<std::string> step_error(std::string text) {
  return std::unexpected(std::move(text));
}

// Logs the message at error level (never sent) and answers 500 {"error":"internal server error"}.
Reply internal_err(std::string_view message);
Reply json_reply(const Json& value, int status = 200);
// {"error": message}
Reply error_reply(int status, std::string_view message);

// Runs `step` with one connection checked out of the pool, on the request's own thread. A pool
// failure becomes the step's error text; a step that ends abnormally becomes the internal-error
// reply, which the caller sends as it stands.
template <typename Fn>
auto with_conn(const db::DbPool& pool, Fn&& step)
    -> std::expected<std::invoke_result_t<Fn, db::Connection&>, Reply> {
  using Out = std::invoke_result_t<Fn, db::Connection&>;
  try {
    auto lease = pool.checkout();
    if (!lease) return Out(std::unexpected(lease.error().message()));
    return std::forward<Fn>(step)(lease->connection());
  } catch (const std::exception& e) {
    return std::unexpected(internal_err(std::string("spawn join: ") + e.what()));
  } catch (...) {
    return std::unexpected(internal_err("spawn join: unknown failure"));
  }
}

// A route-specific status for error texts containing `needle`; tested in order before "not found".
struct ErrorRule {
  std::string_view needle;
  int status;
};

// The mapping of the changing routes: the route's own rules, then "not found" → 404 with the
// text, else the text is logged as "<handler>: <text>" and answered 500.
Reply map_step_error(std::string_view handler, std::string_view error,
                     std::initializer_list<ErrorRule> rules = {});

// The device id of the owner's ledger events: the configured `pairing.studio_id` when set (the
// empty text included), else "studio".
std::string ledger_device_id(const config::Config& config);

// What a gesture copies out of its request for the blocking step: the path segment as the entry
// id, the owner's ledger device id and the data root.
struct Gesture {
  std::string id;
  std::string device_id;
  std::filesystem::path data_root;

  static Gesture of(const httpserver::RouteRequest& request);
};

// A member of a JSON request body as text: absent, null or not a string gives the empty text.
std::string body_text(const Json& body, std::string_view key);
// The request body as JSON; text that does not parse is nothing, which the route answers with
// bad_request() (whatever the frame in front of it checked).
std::optional<Json> parsed_body(const httpserver::RouteRequest& request);
// 400 {"error":"bad request"}.
Reply bad_request();

// The row with that id; a missing one is "entry not found".
Step<db::models::Entry> load_entry(db::Connection& db, std::string_view id);

// The directory of a stored row, created when missing, so a gesture on an entry still in staging
// can write its ledger. Fails with the parser's text for a malformed id or stardate.
Step<std::filesystem::path> ensure_entry_dir(const db::models::Entry& row,
                                             const std::filesystem::path& data_root);

// A gesture's database change and its ledger line, standing or falling together: the change runs
// in one IMMEDIATE transaction (a database busy past its time-out refuses before anything is
// written), the event is stamped after the ledger's latest and appended before the commit, and a
// failed commit takes the line back out, all under the merge lock, so no studio reads a line
// whose change was refused. Returns the event as written.
Step<store::ledger::LedgerEvent> change_with_line(
    db::Connection& db, const std::filesystem::path& data_root, std::string_view entry_id,
    const std::filesystem::path& dir, store::ledger::LedgerEvent event,
    const std::function<Step<void>(store::ledger::LedgerEvent&)>& change);

// Sends the reply `route` builds from the server's pool. The boot always provides the pool; a
// server built without one answers 500.
void respond(const httpserver::RouteRequest& request, httpserver::Response& response,
             const std::function<Reply(const db::DbPool&)>& route);

}  // namespace voruduv_studio::handlers::entries
