#include "handlers/app_files.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::app_files {

void index(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void app_file(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void engine_room(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void first_mate(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void log(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void settings(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::app_files
