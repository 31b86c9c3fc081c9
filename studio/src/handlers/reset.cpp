#include "handlers/reset.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::reset {

void reset_device(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void reset_fleet(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::reset
