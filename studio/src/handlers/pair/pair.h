#pragma once

#include <optional>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::pair {

// GET "/pair/pending"
void list_pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/pair/pending/<token>"
void poll_pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/pair/pending/<token>/grant"
void grant_pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/pair/pending/<token>/refuse"
void refuse_pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/pair/roster"
void roster(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/pair?<force:bool>"
void pair(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::pair
