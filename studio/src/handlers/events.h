#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::events {

// GET "/events?<token>"
void events(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::events
