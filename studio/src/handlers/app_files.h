#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::app_files {

// The embedded page with a script defining the token inserted before its first "</body>", or
// none when the page is not embedded or is not UTF-8.
std::optional<std::string> shell(std::string_view page_path, std::string_view token);

// GET "/"
void index(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/app/<file..>"
void app_file(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/engine-room"
void engine_room(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/first-mate"
void first_mate(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/log"
void log(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/settings"
void settings(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::app_files
