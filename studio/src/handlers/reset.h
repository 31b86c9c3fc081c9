#pragma once

#include <optional>
#include <string>

#include <httplib.h>

#include "httpserver/reply.h"
#include "httpserver/route.h"

// The two routes that wipe the live log, for an operator on the studio's own machine.
namespace voruduv_studio::handlers::reset {

// POST "/reset/device"
void reset_device(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/reset/fleet"
void reset_fleet(const httpserver::RouteRequest& request, httplib::Response& response);

// After LocalOnly: refuses with 403 a request sent by a page of another site (an "Origin" other
// than "http://" and the request's Host, "null" included, or "Sec-Fetch-Site: cross-site"). A
// browser's request comes from loopback too, so without this any web page open on the owner's
// machine could wipe the log.
std::optional<httpserver::Reply> same_site_only(httpserver::RouteRequest& request);

// The decision of same_site_only on the two header values (absent when not sent).
bool is_cross_site(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                   const std::optional<std::string>& fetch_site);

}  // namespace voruduv_studio::handlers::reset
