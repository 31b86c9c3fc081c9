#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "httpserver/reply.h"
#include "httpserver/route.h"

namespace voruduv_studio::handlers::app_files {

// One file of the web interface as compiled into the program.
struct EmbeddedFile {
  std::string_view path;  // "index.html", "assets/api.1a2b3c4d.js"; no leading "/"
  std::optional<uint64_t> last_modified;  // Unix seconds at build
  std::optional<uint64_t> created;
  std::array<uint8_t, 32> digest;  // SHA-256 of `data`
  std::string_view data;
};

// The read-only file set built from web/ (the table is generated at build time).
class WebDist {
 public:
  // Every file, sorted ascending by path bytes.
  static std::span<const EmbeddedFile> files();
  // The file at exactly `path` after backslashes become "/"; no index file, no leading "/".
  static std::optional<EmbeddedFile> get(std::string_view path);
};

// The relative file path named by the raw "/app/…" request target: segments percent-decoded,
// ".." removing the previous one, invalid UTF-8 replaced; none when a segment is refused.
std::optional<std::string> app_path(std::string_view target);

// The Content-Type the file route gives a path.
std::string_view content_type(std::string_view path);

// The embedded page with a script defining the token, carrying `nonce`, inserted before every
// "</body>", or none when the page is not embedded or is not UTF-8.
std::optional<std::string> shell(std::string_view page_path, std::string_view token,
                                 std::string_view nonce);

// The 200 reply of a page: its shell with a fresh nonce, and the policy that lets only the
// script carrying it run inline. None as for `shell`.
std::optional<httpserver::Reply> page_reply(std::string_view page_path, std::string_view token);

// GET "/"
void index(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/app/<file..>"
void app_file(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/favicon.ico", which browsers ask for on every page
void favicon(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/engine-room"
void engine_room(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/first-mate"
void first_mate(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/log"
void log(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/settings"
void settings(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::app_files
