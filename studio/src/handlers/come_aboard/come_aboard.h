#pragma once

#include <optional>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::come_aboard {

// POST "/come-aboard"
void come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/come-aboard/discovered"
void discovered_studios(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/come-aboard/initiate"
void initiate_come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/come-aboard/pending/<token>"
void poll_come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/come-aboard/seat"
void seat_studio_peer(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::come_aboard
