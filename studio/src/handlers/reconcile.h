#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::reconcile {

// GET "/reconcile/content/<uuid>/<tier>"
void content(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/reconcile/exchange"
void exchange(const httpserver::RouteRequest& request, httplib::Response& response);

// A request guard of this module's routes.
std::optional<httpserver::Reply> peer_auth(httpserver::RouteRequest& request);
// A request guard of this module's routes.
std::optional<httpserver::Reply> range_header(httpserver::RouteRequest& request);

}  // namespace voruduv_studio::handlers::reconcile
