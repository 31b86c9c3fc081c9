/*
 * Answers each of its seven settings routes, covering config, overlays and peers, through the
 * shared not_implemented reply. No handler reads its request or touches any state, so a PATCH, PUT
 * or DELETE here changes nothing and its path parameters and body are ignored.
 */
#include "handlers/settings.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::settings {

void get_config(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void update_config(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void get_overlays(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void put_overlay(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void list_peers(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void revoke_peer_handler(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_peer_reconcile(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::settings
