/*
 * Answers questions about the running server: a bare up-or-down check, a runtime manifest and a
 * status report, with a token check beside them. The up-or-down check turns database trouble into
 * a 503, whereas the status report still replies and puts the trouble in its "warning" field. The
 * token check returns no reply to let a request through, and leaves an accepted token on the
 * request. The database work borrows a connection from the pool in the shared server state.
 */
#include "handlers/health.h"

#include <sys/statvfs.h>

#include <chrono>
#include <string>
#include <variant>

#include "auth.h"
#include "handlers/entries/frame.h"
#include "httpserver/catchers.h"
#include "httpserver/route_guards.h"
#include "httpserver/state.h"
#include "runtime_info.h"
#include "store/jobs.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::health {
namespace {

using utils::json::Json;

struct Snapshot {
  store::jobs::StatusCounts counts;
  std::optional<std::string> latest_id;
  std::optional<std::string> latest_stardate;
};

// An empty table is no error: the step yields no row, both latest fields stay unset and the status
// reply shows them as null.
entries::Step<Snapshot> read_snapshot(db::Connection& db) {
  Snapshot out;
  auto counts = store::jobs::counts_by_status(db);
  if (!counts) return entries::step_error(counts.error());
  out.counts = *counts;
  auto latest = db.prepare("SELECT id, stardate FROM entries ORDER BY stardate DESC LIMIT 1");
  if (!latest) return entries::step_error(latest.error());
  auto row = latest->step();
  if (!row) return entries::step_error(row.error());
  if (*row) {
    out.latest_id = latest->text(0);
    out.latest_stardate = latest->text(1);
  }
  return out;
}

Json or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

ModelInfo model_info(const config::Config& config) {
  ModelInfo info;
  info.stt = config.stt.model + " (" + config.stt.quantization + ", " + config.stt.device + ")";
  info.llm = config.llm.enabled ? config.llm.model + " (" + config.llm.runtime + ")"
                                : config.llm.model + " (disabled in first cut)";
  return info;
}

// Rounds down to a whole percent. A total of zero gives no value, which avoids a division by zero.
std::optional<uint64_t> free_percent(uint64_t blocks_available, uint64_t blocks_total) {
  if (blocks_total == 0) return std::nullopt;
  // In 128 bits so that a very large file system cannot overflow the product.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(blocks_available) * 100 /
                               blocks_total);
}

void runtime(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto& state = request.state;
  auto manifest = runtime_info::RuntimeManifest::collect(
      state.config.http_port, state.config.data_root, state.config_path.path);
  response.status = 200;
  response.set_content(utils::json::dump(manifest.to_json()), "application/json");
}

void health(const httpserver::RouteRequest& request, httpserver::Response& response) {
  bool ok = false;
  if (request.state.db_pool) {
    // A bare "SELECT 1" never reads the database file, so it would pass on a wrecked database.
    auto probed = entries::with_conn(*request.state.db_pool,
                                     [](db::Connection& db) -> entries::Step<bool> {
                                       auto done = db.execute("SELECT 1 FROM sqlite_master LIMIT 1");
                                       if (!done) return entries::step_error(done.error());
                                       return true;
                                     });
    // The outer result is with_conn's own and the inner one is the query's, so testing just the
    // outer would report a failed query as healthy.
    ok = probed && probed->has_value();
  }
  if (ok) {
    response.status = 200;
    return;
  }
  httpserver::send(httpserver::catchers::json_error(503, "service unavailable"), response);
}

// Only a presented token that both checks reject reaches wrong_guess and the rate limiter. A
// missing token gets a plain 401, and a failed checkout or lookup gives 503 without going there,
// so a database outage is not held against a caller with the right token.
std::optional<httpserver::Reply> status_token(httpserver::RouteRequest& request) {
  namespace guards = httpserver::guards;
  const auto& state = request.state;
  if (!guards::token_required(state.require_auth.value, request.peer)) return std::nullopt;
  auto presented = guards::presented_token(request.http.headers);
  if (!presented) return httpserver::catchers::for_status(401, request.http.target);
  // The comparison with the hash in memory comes first, so a match here needs no connection and
  // works while the database is down.
  if (!auth::compare_token_to_hash(*presented, state.global_upload_token.hash)) {
    if (!state.db_pool) return httpserver::catchers::internal_error();
    auto lease = state.db_pool->checkout();
    if (!lease) return httpserver::catchers::for_status(503, request.http.target);
    auto right =
        auth::is_right_token(*presented, state.global_upload_token.hash, lease->connection());
    if (!right) return httpserver::catchers::for_status(503, request.http.target);
    if (!*right) {
      return httpserver::route_guards::refusal_reply(
          guards::wrong_guess(request.peer, state.rate_limiter.get()), request.http.target);
    }
  }
  request.upload_token = guards::UploadToken{std::move(*presented)};
  return std::nullopt;
}

void status(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto& state = request.state;
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - state.start_instant);

  std::optional<std::string> warning;
  Snapshot snapshot;
  bool have_snapshot = false;
  if (!state.db_pool) {
    warning = "database pool unavailable";
  } else {
    auto taken = entries::with_conn(*state.db_pool, read_snapshot);
    if (!taken) {
      warning = "blocking task failed";
    } else if (!taken->has_value()) {
      warning = taken->error();
    } else {
      snapshot = std::move(**taken);
      have_snapshot = true;
    }
  }

  std::optional<uint64_t> disk_free;
  // Checked only after a good snapshot, when no warning is set yet, so the disk text cannot
  // overwrite a database one. If statvfs fails, the percentage stays null and no warning is
  // raised.
  if (have_snapshot) {
    struct statvfs fs {};
    if (::statvfs(state.config.data_root.c_str(), &fs) == 0) {
      disk_free = free_percent(fs.f_bavail, fs.f_blocks);
      // The percentage was rounded down, so 9 or less means under 10% free: 99 of 1000 blocks
      // gives 9 and warns, 100 of 1000 gives 10 and does not.
      if (disk_free && *disk_free <= 9) warning = "disk usage above 90%";
    }
  }

  Json queue = Json::object();
  queue["pending"] = snapshot.counts.queued;
  queue["processing"] = snapshot.counts.processing;
  queue["done_today"] = snapshot.counts.done_today;
  queue["failed"] = snapshot.counts.failed;
  queue["dead"] = snapshot.counts.dead;
  const ModelInfo models = model_info(state.config);
  Json models_json = Json::object();
  models_json["stt"] = models.stt;
  models_json["llm"] = models.llm;
  // A speech model that is there but cannot be loaded holds every memo.
  for (const auto& model : state.model_status.snapshot().models) {
    // get_if gives null for a model in another state, so "stt_error" appears only on failure; with
    // several failed models of that class the last one's text stays.
    const auto* failed = std::get_if<model_status::Failed>(&model.state);
    if (model.model_class == "whisper" && failed != nullptr) models_json["stt_error"] = failed->error;
  }

  Json body = Json::object();
  body["version"] = "0.1.0";
  body["schema_version"] = 1;
  // A negative count cast to unsigned would wrap to a huge number, so it becomes 0.
  body["uptime_s"] = static_cast<uint64_t>(uptime.count() < 0 ? 0 : uptime.count());
  body["queue"] = std::move(queue);
  body["latest_entry_id"] = or_null(snapshot.latest_id);
  body["latest_entry_stardate"] = or_null(snapshot.latest_stardate);
  body["disk_free_pct"] = disk_free ? Json(*disk_free) : Json(nullptr);
  body["models"] = std::move(models_json);
  if (warning) body["warning"] = *warning;
  httpserver::send(entries::json_reply(body), response);
}

}  // namespace voruduv_studio::handlers::health
