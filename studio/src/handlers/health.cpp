#include "handlers/health.h"

#include "handlers/not_implemented.h"
#include "httpserver/state.h"
#include "runtime_info.h"
#include "utils/json.h"

namespace voruduv_studio::handlers::health {

void runtime(const httpserver::RouteRequest& request, httplib::Response& response) {
  const auto& state = request.state;
  auto manifest = runtime_info::RuntimeManifest::collect(
      state.config.http_port, state.config.data_root, state.config_path.path);
  response.status = 200;
  response.set_content(utils::json::dump(manifest.to_json()), "application/json");
}

void health(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void status(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

}  // namespace voruduv_studio::handlers::health
