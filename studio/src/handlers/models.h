#pragma once

#include <optional>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::models {

// POST "/models/acquire"
void acquire_whisper(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/models/acquire-first-mate"
void acquire_first_mate(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/models/status"
void status(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::models
