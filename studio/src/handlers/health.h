#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::health {

// GET "/__runtime"
void runtime(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/health"
void health(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/status"
void status(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::health
