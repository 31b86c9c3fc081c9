/*
 * Gives every pairing route here the same 501 reply by passing its response on to not_implemented.
 * The request parameters are unnamed because nothing in them is read, so the reply depends on
 * neither the token nor stored state.
 */
#include "handlers/pair.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::pair {

void list_pending(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void poll_pending(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void grant_pending(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void refuse_pending(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void roster(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void pair(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::pair
