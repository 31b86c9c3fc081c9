/*
 * Serves the web pages and their assets out of the WebDist table. Page handlers go through page,
 * page_reply and shell, which insert the page key and the upload token as scripts under a fresh
 * nonce that the policy header repeats. Asset requests go through app_path, which turns the raw
 * request target into a table path or refuses it, and then through serve_file. A path that is not
 * in the table answers 404.
 */
#include "handlers/app_files.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "httpserver/owner_proof.h"
#include "httpserver/site.h"
#include "utils/files.h"
#include "utils/random.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::handlers::app_files {
namespace {

using utils::log::kv;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and leaves a malformed escape as it stands: "%41" becomes "A", "%4" and
// "%zz" stay, and "%252e" becomes "%2e", not ".".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Expects a decoded segment. Since app_path splits on "/" before decoding, a slash found here came
// from an escape, as in "a%2Fb", and would otherwise add a path level.
bool refused_segment(std::string_view segment) {
  return segment.starts_with('.') || segment.starts_with('*') || segment.ends_with(':') ||
         segment.ends_with('>') || segment.ends_with('<') || segment.find('/') != std::string::npos;
}

void page(const httpserver::RouteRequest& request, httpserver::Response& response,
          std::string_view file) {
  // With no upload token the page is still served, with an empty TOKEN.
  std::string token = request.upload_token ? request.upload_token->token : std::string();
  auto reply = page_reply(file, token);
  if (!reply) {
    response.status = 404;
    return;
  }
  httpserver::send(*reply, response);
}

void serve_file(std::string_view path, httpserver::Response& response) {
  auto file = WebDist::get(path);
  if (!file) {
    response.status = 404;
    return;
  }
  response.status = 200;
  response.set_content(std::string(file->data), std::string(content_type(path)));
}

}  // namespace

std::optional<EmbeddedFile> WebDist::get(std::string_view path) {
  std::string wanted = utils::text::replace_all(path, "\\", "/");
  auto all = files();
  // The binary search needs files() sorted by path in byte order; an entry out of order could be
  // missed. lower_bound gives the first path not less than the wanted one, so equality is still
  // checked below.
  auto found = std::lower_bound(all.begin(), all.end(), wanted,
                                [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
  if (found == all.end() || found->path != wanted) return std::nullopt;
  return *found;
}

std::optional<std::string> app_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/app/";
  if (target.starts_with(kPrefix)) {
    target.remove_prefix(kPrefix.size());
  } else if (target == "/app") {
    target = {};
  }
  std::vector<std::string> segments;
  size_t start = 0;
  // An empty target takes one round with an empty segment and ends, because start always moves
  // past the slash or the end. For "a/b" start goes 0, 2, 4.
  while (start <= target.size()) {
    size_t slash = std::min(target.find('/', start), target.size());
    std::string_view raw = target.substr(start, slash - start);
    start = slash + 1;
    // Doubled, leading and trailing slashes vanish here: "a//b/" gives "a/b".
    if (raw.empty()) continue;
    std::string segment = percent_decode(raw);
    // Must come before refused_segment, which rejects a leading dot. "x/../y" gives "y", an
    // escaped "%2e%2e" acts the same, and at the top there is nothing left to pop. A single "." is
    // refused.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    if (refused_segment(segment)) return std::nullopt;
    segments.push_back(std::move(segment));
  }
  std::string path;
  for (const std::string& segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  // Percent-decoding can yield bytes that are not UTF-8, such as "%FF".
  return utils::text::lossy_utf8(path);
}

// The suffix match is case-sensitive, and an unlisted suffix goes out as plain bytes.
std::string_view content_type(std::string_view path) {
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".ico")) return "image/x-icon";
  if (path.ends_with(".woff2") || path.ends_with(".woff")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> shell(std::string_view page_path, std::string_view token,
                                 std::string_view nonce) {
  auto file = WebDist::get(page_path);
  if (!file || !utils::files::is_valid_utf8(file->data)) return std::nullopt;
  // Backslashes go first, because the later steps add their own. The token a"b becomes a\"b; in
  // the reverse order it would become a\\"b, whose quote ends the literal.
  std::string escaped = utils::text::replace_all(token, "\\", "\\\\");
  escaped = utils::text::replace_all(escaped, "\"", "\\\"");
  // A token is outside text: keep it from closing the script or breaking the literal's line.
  escaped = utils::text::replace_all(escaped, "<", "\\u003c");
  escaped = utils::text::replace_all(escaped, "\r", "\\r");
  escaped = utils::text::replace_all(escaped, "\n", "\\n");
  // Older JavaScript engines treat U+2028 and U+2029 as line ends inside a string literal, just
  // like the two above.
  escaped = utils::text::replace_all(escaped, "\u2028", "\\u2028");
  escaped = utils::text::replace_all(escaped, "\u2029", "\\u2029");
  const std::string open = "<script nonce=\"" + std::string(nonce) + "\">";
  // The page key is hex, safe in the literal as it stands.
  std::string script = open + "const PAGE_KEY = \"" + httpserver::owner_proof::page_key() +
                       "\";</script>\n" + open + "const TOKEN = \"" + escaped +
                       "\";</script>\n</body>";
  // The scripts land just before the closing tag, which the inserted text itself restores.
  return utils::text::replace_all(file->data, "</body>", script);
}

std::optional<httpserver::Reply> page_reply(std::string_view page_path, std::string_view token) {
  // One nonce per reply, used in both the script tags and the policy header; if the two differed,
  // the browser would block the scripts.
  const std::string nonce = utils::random_hex(16);
  auto text = shell(page_path, token, nonce);
  if (!text) return std::nullopt;
  return httpserver::Reply{200,
                           "text/html; charset=utf-8",
                           std::move(*text),
                           {{"Content-Security-Policy", httpserver::site::page_policy(nonce)}}};
}

void index(const httpserver::RouteRequest& request, httpserver::Response& response) {
  page(request, response, "index.html");
}

void log(const httpserver::RouteRequest& request, httpserver::Response& response) {
  page(request, response, "log/index.html");
}

void settings(const httpserver::RouteRequest& request, httpserver::Response& response) {
  page(request, response, "settings/index.html");
}

void first_mate(const httpserver::RouteRequest& request, httpserver::Response& response) {
  page(request, response, "first-mate/index.html");
}

void engine_room(const httpserver::RouteRequest& request, httpserver::Response& response) {
  page(request, response, "engine-room/index.html");
}

// Reads the raw target: the framework's decoded path would turn "a%2Fb" into two segments.
void app_file(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto path = app_path(request.http.target);
  // A refused path answers 422, while an acceptable one that is not in the table gets 404 from
  // serve_file.
  if (!path) {
    spdlog::warn("refused app file path {}", kv("target", request.http.target));
    response.status = 422;
    return;
  }
  serve_file(*path, response);
}

void favicon(const httpserver::RouteRequest&, httpserver::Response& response) {
  serve_file("favicon.ico", response);
}

}  // namespace voruduv_studio::handlers::app_files
