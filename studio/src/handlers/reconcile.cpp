#include "handlers/reconcile.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::reconcile {

// Admits everything until the module is built; its routes answer 501 meanwhile.
std::optional<httpserver::Reply> peer_auth(httpserver::RouteRequest&) {
  return std::nullopt;
}

std::optional<httpserver::Reply> range_header(httpserver::RouteRequest&) {
  return std::nullopt;
}

void content(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void exchange(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::reconcile
