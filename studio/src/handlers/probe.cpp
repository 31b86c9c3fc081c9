#include "handlers/probe.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::probe {

void probe_first_mate(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void probe_whisper(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::probe
