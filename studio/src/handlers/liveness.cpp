#include "handlers/liveness.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::liveness {

// Admits everything until the module is built; its routes answer 501 meanwhile.
std::optional<httpserver::Reply> liveness_claim(httpserver::RouteRequest&) {
  return std::nullopt;
}

void liveness(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::liveness
