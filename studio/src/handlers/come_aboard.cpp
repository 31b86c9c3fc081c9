/*
 * Answers the five come-aboard routes by passing each response straight to not_implemented, with
 * the request left unread, so these handlers check no input, touch no database and share no state
 * or call order.
 */
#include "handlers/come_aboard.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::come_aboard {

void come_aboard(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void discovered_studios(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void initiate_come_aboard(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void poll_come_aboard(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void seat_studio_peer(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::come_aboard
