#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::probe {

// POST "/settings/probe/first-mate"
void probe_first_mate(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/settings/probe/whisper"
void probe_whisper(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::probe
