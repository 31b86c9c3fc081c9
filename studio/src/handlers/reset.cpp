/*
 * Wipes the live log, either for this device alone or for the whole fleet. Both routes go through
 * run_reset, which lends a database connection to the given clear function, announces the cleared
 * log and answers with the count and the epoch. clear_device keeps the current epoch, so the
 * entries can come back from the fleet, whereas clear_fleet mints a new epoch that spreads through
 * the exchange. A failure at any step skips the announcement and becomes an error reply.
 */
#include "handlers/reset.h"

#include <spdlog/spdlog.h>

#include "handlers/entries/frame.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/epoch.h"
#include "utils/log.h"

namespace voruduv_studio::handlers::reset {
namespace {

using entries::Step;
using httpserver::Reply;
using store::epoch::FleetEpoch;
using utils::json::Json;
using utils::log::kv;

// The epoch is the one in force after the reset: unchanged for a device, newly minted for the
// fleet.
struct Outcome {
  int64_t cleared = 0;
  FleetEpoch epoch;
};

// A failed step answers with its own, outermost phrase.
std::unexpected<std::string> step_failed(const Error& error) {
  return std::unexpected(error.outermost());
}

Step<Outcome> clear_device(db::Connection& db, const std::filesystem::path& data_root) {
  // Read before anything is cleared, so a failure here leaves the log untouched, and the reply
  // needs no further query after the clear.
  auto epoch = store::epoch::get(db);
  if (!epoch) return step_failed(epoch.error());
  auto cleared = store::epoch::clear_live_log(db, data_root);
  if (!cleared) return step_failed(cleared.error());
  spdlog::warn("reset/device: live log cleared, epoch unchanged — will re-receive from fleet {} {}",
               kv("cleared_entries", *cleared), kv("epoch_counter", epoch->counter));
  return Outcome{*cleared, std::move(*epoch)};
}

// The bump and the deletes commit together, so a failed clear never leaves a new epoch behind.
Step<Outcome> clear_fleet(db::Connection& db, const std::filesystem::path& data_root,
                          const std::string& studio_id) {
  // Uploads wait for the clear as they do for a device reset, so no row outlives its files.
  store::epoch::ClearingLiveLog clearing;
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return step_failed(transaction.error());
  auto epoch = store::epoch::bump(db, studio_id);
  if (!epoch) return step_failed(epoch.error());
  auto cleared = store::epoch::delete_live_rows(db);
  if (!cleared) return step_failed(cleared.error());
  if (auto committed = transaction->commit(); !committed) return step_failed(committed.error());
  // Directories go only after the commit: files cannot be rolled back, and a failed commit would
  // otherwise leave rows whose files are gone.
  store::epoch::remove_live_dirs(data_root);
  spdlog::warn(
      "reset/fleet: re-genesis — minted new epoch + cleared live log; propagates via exchange "
      "{} {} {}",
      kv("cleared_entries", *cleared), kv("epoch_counter", epoch->counter),
      kv("epoch_origin", epoch->origin));
  return Outcome{*cleared, std::move(*epoch)};
}

// The clear function gets a connection and returns a Step, so its result arrives in two layers:
// the outer error is a finished reply from with_conn, the inner one the text of the step that
// failed.
template <typename Fn>
Reply run_reset(const httpserver::RouteRequest& request, std::string_view kind, Fn&& clear) {
  const auto& state = request.state;
  if (!state.db_pool) return httpserver::catchers::json_error(500, "database pool unavailable");
  auto done = entries::with_conn(*state.db_pool, std::forward<Fn>(clear));
  if (!done) return std::move(done.error());
  if (!done->has_value()) return httpserver::catchers::json_error(500, done->error());
  // Reached only after a successful clear, so listeners are never told of a wipe that failed.
  if (state.entry_notifier) state.entry_notifier->notify_log_cleared();
  Json body = Json::object();
  body["reset"] = kind;
  body["cleared_entries"] = (*done)->cleared;
  body["epoch"] = store::epoch::to_json((*done)->epoch);
  return entries::json_reply(body);
}

}  // namespace

void reset_device(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto data_root = request.state.config.data_root;
  httpserver::send(run_reset(request, "device",
                             [&](db::Connection& db) { return clear_device(db, data_root); }),
                   response);
}

void reset_fleet(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto data_root = request.state.config.data_root;
  const std::string studio_id = request.state.studio_id;
  httpserver::send(
      run_reset(request, "fleet",
                [&](db::Connection& db) { return clear_fleet(db, data_root, studio_id); }),
      response);
}

}  // namespace voruduv_studio::handlers::reset
