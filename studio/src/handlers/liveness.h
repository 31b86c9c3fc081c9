#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::liveness {

// GET "/liveness"
void liveness(const httpserver::RouteRequest& request, httplib::Response& response);

// A request guard of this module's routes.
std::optional<httpserver::Reply> liveness_claim(httpserver::RouteRequest& request);

}  // namespace voruduv_studio::handlers::liveness
