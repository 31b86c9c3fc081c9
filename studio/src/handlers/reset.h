#pragma once

#include "httpserver/route.h"

// The two routes that wipe the live log, for an operator on the studio's own machine.
namespace voruduv_studio::handlers::reset {

// POST "/reset/device"
void reset_device(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/reset/fleet"
void reset_fleet(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::reset
