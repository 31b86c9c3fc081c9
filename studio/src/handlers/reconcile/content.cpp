/*
 * Serves one file from an entry's directory, either whole or as a single byte range. The requested
 * name is checked first, then locate turns the entry id into a directory through the database, and
 * the file is opened and measured before any success status is set. The range comes from
 * requested_range, so the range guard must have run earlier for a partial answer; without a
 * recorded range the reply is the whole file. Each failure sends its own JSON error and ends the
 * request.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "handlers/reconcile/reconcile.h"
#include "httpserver/catchers.h"
#include "httpserver/file_stream.h"
#include "httpserver/media_types.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/reconcile/reconcile.h"
#include "utils/files.h"
#include "utils/json.h"

// GET /reconcile/content/<uuid>/<file>: one file of an entry's directory, whole or one range.
namespace voruduv_studio::handlers::reconcile {
namespace {

httpserver::Reply error_json(int status, std::string_view message) {
  return httpserver::catchers::json_error(status, message);
}

// A plain file name: no separator, no parent step, no control character, not "." or empty.
bool valid_file_name(std::string_view name) {
  // Two dots anywhere refuse the name, so "a..b.txt" is rejected as well as "..".
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20;
    // the cast lets such names through.
    auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

// The text tiers and sidecars first; audio and the rest from the frame's table. A name whose
// only "." leads it has no extension.
std::optional<std::string_view> content_type_for(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "md") return "text/markdown; charset=utf-8";
  if (ext == "json") return "application/json";
  return httpserver::media_types::for_file_name(name);
}

// The file's path, or the reply that ends the request.
std::expected<std::filesystem::path, httpserver::Reply> locate(
    const httpserver::RouteRequest& request, std::string_view file) {
  if (!request.state.db_pool) return std::unexpected(httpserver::catchers::internal_error());
  try {
    auto lease = request.state.db_pool->checkout();
    if (!lease) return std::unexpected(error_json(500, lease.error().message()));
    auto row = store::entries::get_by_id(lease->connection(), request.param("uuid"));
    // Two layers: the outer one is a failed query (500), the inner one an id with no entry (404).
    if (!row) return std::unexpected(error_json(500, row.error().message()));
    if (!*row) return std::unexpected(error_json(404, "entry not found"));
    // The directory is derived from the stored row's id and stardate, not from the text of the
    // request.
    auto dir = store::reconcile::entry_dir_of((*row)->id, (*row)->stardate,
                                              request.state.config.data_root);
    if (!dir) return std::unexpected(error_json(404, "entry path error"));
    return *dir / std::string(file);
  } catch (const std::exception&) {
    return std::unexpected(error_json(500, "task panicked"));
  }
}

}  // namespace

void content(const httpserver::RouteRequest& request, httpserver::Response& response) {
  std::string file(request.param("tier"));
  if (!valid_file_name(file)) {
    httpserver::send(error_json(400, "invalid tier name"), response);
    return;
  }
  auto path = locate(request, file);
  if (!path) {
    httpserver::send(path.error(), response);
    return;
  }
  // Tested before opening, so a directory or device is turned away without being opened.
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    httpserver::send(error_json(404, "tier not found"), response);
    return;
  }
  // Non-blocking, so a FIFO swapped in after the test above cannot hold the thread.
  utils::files::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    httpserver::send(error_json(404, "file read error"), response);
    return;
  }
  // Asked again of the open descriptor, since the path may have been replaced since the first
  // test; type and size now describe the very file that is streamed.
  if (::fstat(fd.get(), &info) != 0) {
    httpserver::send(error_json(500, errno_text(errno)), response);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    httpserver::send(error_json(404, "tier not found"), response);
    return;
  }
  const auto total = static_cast<uint64_t>(info.st_size);
  const auto type = content_type_for(file);
  response.set_header("Accept-Ranges", "bytes");

  auto range = requested_range(request);
  if (!range) {
    response.status = 200;
    httpserver::file_stream::stream(std::move(fd), 0, total, type, response);
    return;
  }
  // An open end means the last byte. An empty file has none, and the test below then refuses every
  // range on it, as start >= 0 holds for any start.
  uint64_t last = range->end.value_or(total == 0 ? 0 : total - 1);
  if (range->start >= total || last < range->start) {
    // The header was set for the file answers and does not belong on this error.
    response.headers.erase("Accept-Ranges");
    utils::json::Json body = utils::json::Json::object();
    body["error"] = "range not satisfiable";
    body["content-range"] = fmt::format("bytes */{}", total);
    httpserver::send(httpserver::Reply{416, "application/json", utils::json::dump(body), {}},
                     response);
    return;
  }
  // An end past the file is cut back: with 1000 bytes, "bytes=900-5000" gives last = 999, a
  // Content-Range of "bytes 900-999/1000" and a length of 100.
  last = std::min(last, total - 1);
  response.status = 206;
  response.set_header("Content-Range", fmt::format("bytes {}-{}/{}", range->start, last, total));
  httpserver::file_stream::stream(std::move(fd), range->start, last - range->start + 1, type, response);
}

}  // namespace voruduv_studio::handlers::reconcile
