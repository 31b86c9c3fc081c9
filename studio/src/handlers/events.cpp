#include "handlers/events.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::events {

void events(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::events
