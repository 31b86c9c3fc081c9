#include "handlers/app_files.h"

#include "handlers/not_implemented.h"
#include "utils/files.h"
#include "utils/text.h"
#include "web_dist.h"

namespace voruduv_studio::handlers::app_files {

std::optional<std::string> shell(std::string_view page_path, std::string_view token) {
  auto page = web_dist::find(page_path);
  if (!page || !utils::files::is_valid_utf8(*page)) return std::nullopt;
  std::string escaped = utils::text::replace_all(token, "\\", "\\\\");
  escaped = utils::text::replace_all(escaped, "\"", "\\\"");
  std::string script = "<script>const TOKEN = \"" + escaped + "\";</script>\n</body>";
  return utils::text::replace_all(*page, "</body>", script);
}

void index(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void app_file(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void engine_room(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void first_mate(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void log(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void settings(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::app_files
