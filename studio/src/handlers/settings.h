#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::settings {

// GET "/settings/config"
void get_config(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/settings/config"
void update_config(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/settings/overlays"
void get_overlays(const httpserver::RouteRequest& request, httplib::Response& response);
// PUT "/settings/overlays/<name>"
void put_overlay(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/settings/peers"
void list_peers(const httpserver::RouteRequest& request, httplib::Response& response);
// DELETE "/settings/peers/<device_id>"
void revoke_peer_handler(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/settings/peers/<device_id>/reconcile"
void patch_peer_reconcile(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::settings
