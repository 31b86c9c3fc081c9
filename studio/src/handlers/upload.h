#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::upload {

// POST "/upload"
void upload(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::upload
