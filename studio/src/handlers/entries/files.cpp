#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "httpserver/catchers.h"
#include "httpserver/file_stream.h"
#include "httpserver/media_types.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/time.h"
#include "utils/uuid.h"

// The read-only routes that hand out an entry's files: T1 text, word timings, audio, export.
namespace voruduv_studio::handlers::entries {
namespace {

using db::models::Entry;
using utils::log::kv;

// The row of the path's id; a missing row is an empty value, a failure the store's text.
Step<std::optional<Entry>> load_row(db::Connection& db, std::string_view id) {
  auto found = store::entries::get_by_id(db, id);
  if (!found) return step_error(found.error());
  return std::move(*found);
}

// The entry directory of a row, or the reply for a stardate or id that does not parse (the
// stardate is tested first).
std::expected<std::filesystem::path, Reply> located_dir(const Entry& row,
                                                        const std::filesystem::path& data_root) {
  auto time = utils::time::parse_rfc3339(row.stardate);
  if (!time) return std::unexpected(error_reply(500, "invalid stardate"));
  auto id = utils::Uuid::parse(row.id);
  if (!id) return std::unexpected(error_reply(500, "invalid uuid"));
  return fsroot::entry_dir(*id, time->utc, data_root);
}

// Loads the row through `with_conn`: the row, or the finished reply (a pool or database failure
// is logged under the handler's name and answered 500; no row is 404 "entry not found").
std::expected<Entry, Reply> row_or_reply(const db::DbPool& pool, std::string_view handler,
                                         std::string_view id) {
  auto row = with_conn(pool, [&](db::Connection& db) { return load_row(db, id); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(internal_err(std::string(handler) + ": " + row->error()));
  if (!**row) return std::unexpected(error_reply(404, "entry not found"));
  return std::move(***row);
}

// The audio file of a row when the row may serve it: its T0 not released and its stored path a
// local one inside the data root.
std::optional<std::filesystem::path> audio_path_of(const Entry& row,
                                                   const std::filesystem::path& data_root) {
  if (!t0_present(parse_column(row.tiers_json))) return std::nullopt;
  auto path = fsroot::audio_file(row.audio_path, data_root);
  if (!path) return std::nullopt;
  return *path;
}

// The audio route's row: every failure is "no row", but a failing pool or database is logged.
std::optional<Entry> audio_row(const db::DbPool& pool, const std::string& id) {
  try {
    auto lease = pool.checkout();
    if (!lease) {
      spdlog::error("audio: {}", lease.error().message());
      return std::nullopt;
    }
    auto row = load_row(lease->connection(), id);
    if (!row) {
      spdlog::error("audio: {}", row.error());
      return std::nullopt;
    }
    return std::move(*row);
  } catch (const std::exception& e) {
    spdlog::error("audio: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

Reply attachment_reply(const AttachmentResponse& attachment) {
  return Reply{200,
               "text/markdown",
               attachment.body,
               {{"Content-Disposition", "attachment; filename=\"" + attachment.file_name + "\""}}};
}

void entry_tier(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (request.param("tier") != "t1") {
    httpserver::send(error_reply(501, "only t1 is implemented"), response);
    return;
  }
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto row = row_or_reply(pool, "entry_tier", request.param("id"));
    if (!row) return std::move(row.error());
    if (!tiers_present(parse_column(row->tiers_json)).t1) {
      return error_reply(404, "t1 transcript not present");
    }
    auto dir = located_dir(*row, request.state.config.data_root);
    if (!dir) return std::move(dir.error());
    std::string cause;
    auto text = utils::files::read_utf8(*dir / fsroot::file_name(fsroot::TierFile::kT1Text),
                                        &cause);
    if (!text) {
      spdlog::error("t1.txt missing despite present=true for {}: {}", row->id, cause);
      return error_reply(500, "t1 file missing");
    }
    return Reply{200, "text/plain; charset=utf-8", std::move(*text), {}};
  });
}

void timestamps(const httpserver::RouteRequest& request, httpserver::Response& response) {
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto row = row_or_reply(pool, "timestamps", request.param("uuid"));
    if (!row) return std::move(row.error());
    auto dir = located_dir(*row, request.state.config.data_root);
    if (!dir) return std::move(dir.error());
    auto text =
        utils::files::read_utf8(*dir / fsroot::file_name(fsroot::TierFile::kT1Timestamps));
    if (!text) return error_reply(404, "timestamps not available");
    return Reply{200, "application/json", std::move(*text), {}};
  });
}

void audio(const httpserver::RouteRequest& request, httpserver::Response& response) {
  if (!request.state.db_pool) {
    httpserver::send(internal_err("entries route without a database pool"), response);
    return;
  }
  auto row = audio_row(*request.state.db_pool, std::string(request.param("uuid")));
  auto path = row ? audio_path_of(*row, request.state.config.data_root) : std::nullopt;
  if (!path) {
    httpserver::send(httpserver::catchers::not_found(), response);
    return;
  }
  // Non-blocking, so a FIFO planted at the path cannot hold the thread; only a regular file is served.
  utils::files::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    httpserver::send(httpserver::catchers::not_found(), response);
    return;
  }
  // The status is left to the frame, which answers a Range with 206 (or 416) from the stream, so
  // the player can seek and start where the speech does.
  response.set_header("Accept-Ranges", "bytes");
  httpserver::file_stream::stream(std::move(fd), 0, static_cast<uint64_t>(info.st_size),
                                  httpserver::media_types::for_file_name(path->filename().string()),
                                  response);
}

void export_entry(const httpserver::RouteRequest& request, httpserver::Response& response) {
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto row = row_or_reply(pool, "export", request.param("uuid"));
    if (!row) return std::move(row.error());
    auto time = utils::time::parse_rfc3339(row->stardate);
    if (!time) return error_reply(500, "invalid stardate");
    auto id = utils::Uuid::parse(row->id);
    if (!id) return error_reply(500, "invalid uuid");
    auto markdown = fsroot::read_entry_markdown(*id, time->utc, request.state.config.data_root);
    if (!markdown) return error_reply(404, "markdown file not found");
    return attachment_reply({std::move(*markdown), row->id + ".md"});
  });
}

}  // namespace voruduv_studio::handlers::entries
