#include "handlers/models.h"

#include "handlers/not_implemented.h"
#include "httpserver/state.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::models {

void acquire_whisper(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void acquire_first_mate(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void status(const httpserver::RouteRequest& request, httplib::Response& response) {
  auto snapshot = request.state.model_status.snapshot();
  response.status = 200;
  response.set_content(utils::json::dump(model_status::to_json(snapshot)), "application/json");
}

}  // namespace voruduv_studio::handlers::models
