/*
 * Gives the entry routes their common steps: reading values out of a request, running a database
 * change beside its ledger line, and turning an error text into a reply. Work done inside
 * with_conn reports failure as plain text, and map_step_error reads that text by substring, so the
 * wording of an error decides its status. change_with_line holds the merge lock around the whole
 * database transaction and appends the line before the commit.
 */
#include "handlers/entries/frame.h"

#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/reconcile/reconcile.h"
#include "utils/log.h"

#include <sqlite3.h>

namespace voruduv_studio::handlers::entries {

Reply internal_err(std::string_view message) {
  spdlog::error("{}", message);
  return httpserver::catchers::internal_error();
}

Reply json_reply(const Json& value, int status) {
  return Reply{status, "application/json", utils::json::dump(value), {}};
}

Reply error_reply(int status, std::string_view message) {
  return httpserver::catchers::json_error(status, message);
}

Reply map_step_error(std::string_view handler, std::string_view error,
                     std::initializer_list<ErrorRule> rules) {
  // A writer that held the database past the busy time-out: nothing was changed, and the same
  // request later will do.
  if (error.ends_with(sqlite3_errstr(SQLITE_BUSY))) {
    spdlog::warn("{}: database busy; asked to retry", handler);
    return httpserver::catchers::try_again();
  }
  // The first rule whose needle occurs wins, so a narrower needle has to stand before a wider one.
  // With the rule {"entry is struck", 410}, that text answers 410, while "entry not found" passes
  // the rules and gets its 404 below.
  for (const ErrorRule& rule : rules) {
    if (error.find(rule.needle) != std::string_view::npos) return error_reply(rule.status, error);
  }
  if (error.find("not found") != std::string_view::npos) return error_reply(404, error);
  spdlog::error("{}: {}", handler, error);
  return httpserver::catchers::internal_error();
}

std::string ledger_device_id(const config::Config& config) {
  return config.pairing.studio_id.value_or("studio");
}

Gesture Gesture::of(const httpserver::RouteRequest& request) {
  const config::Config& config = request.state.config;
  return Gesture{std::string(request.param("uuid")), ledger_device_id(config), config.data_root};
}

// A body that is valid JSON but no object reads as having no members: [1] and {"action": 5} both
// give the empty text, and the caller's check of the value then answers them.
std::string body_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<Json> parsed_body(const httpserver::RouteRequest& request) {
  auto parsed = utils::json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Reply bad_request() { return error_reply(400, "bad request"); }

// The outer result fails when the query does, the inner one is empty when no row has the id. The
// text for a missing row must keep "not found" in it, or map_step_error would answer 500 in place
// of 404.
Step<db::models::Entry> load_entry(db::Connection& db, std::string_view id) {
  auto row = store::entries::get_by_id(db, id);
  if (!row) return step_error(row.error());
  if (!*row) return step_error("entry not found");
  return std::move(**row);
}

Step<std::filesystem::path> ensure_entry_dir(const db::models::Entry& row,
                                             const std::filesystem::path& data_root) {
  // Parsing comes first, so a malformed id or stardate fails before any directory is created from
  // it.
  auto key = fsroot::EntryKey::parse(row.id, row.stardate);
  if (!key) return step_error(key.error());
  auto dir = fsroot::create_entry_dir(*key, data_root);
  if (!dir) return step_error(dir.error());
  return *dir;
}

Step<store::ledger::LedgerEvent> change_with_line(
    db::Connection& db, const std::filesystem::path& data_root, std::string_view entry_id,
    const std::filesystem::path& dir, store::ledger::LedgerEvent event,
    const std::function<Step<void>(store::ledger::LedgerEvent&)>& change) {
  // Declared before the transaction and so destroyed after it: on every return the transaction has
  // ended before another holder can take the lock.
  auto lock = store::ledger::hold_merge_lock();
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return step_error(transaction.error());
  // Stamped under the lock, so no other holder can append between the stamping and the append
  // below. The change gets the stamped event by reference and may still alter it before it is
  // written.
  event = store::ledger::stamped_after_ledger(dir, std::move(event));
  if (auto changed = change(event); !changed) return std::unexpected(std::move(changed.error()));
  // Measured just before the append, so cutting back to it takes out this line alone: a ledger of
  // 400 bytes that grew to 520 returns to 400 when the commit fails.
  const uint64_t before = store::ledger::byte_size(dir);
  if (auto appended = store::ledger::append(dir, event); !appended) {
    return step_error(appended.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    if (auto taken = store::ledger::cut_back(dir, before); !taken) {
      // The line stays, so what this studio shows follows it, as every peer's will.
      spdlog::error("gesture: {} {}", taken.error().message(), utils::log::kv("entry", entry_id));
      if (auto applied = store::reconcile::apply_own_ledger(db, data_root, entry_id); !applied) {
        spdlog::error("gesture: {} {}", applied.error().message(),
                      utils::log::kv("entry", entry_id));
      }
    }
    return step_error(committed.error());
  }
  return event;
}

void respond(const httpserver::RouteRequest& request, httpserver::Response& response,
             const std::function<Reply(const db::DbPool&)>& route) {
  if (!request.state.db_pool) {
    httpserver::send(internal_err("entries route without a database pool"), response);
    return;
  }
  httpserver::send(route(*request.state.db_pool), response);
}

}  // namespace voruduv_studio::handlers::entries
