#include "handlers/models.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::models {

void acquire_whisper(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void acquire_first_mate(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void status(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::models
