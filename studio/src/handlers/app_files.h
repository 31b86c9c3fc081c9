#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::app_files {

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
