#pragma once

#include <cstdint>
#include <optional>

#include "config/config.h"
#include "httpserver/route.h"

namespace voruduv_studio::handlers::health {

// GET "/__runtime"
void runtime(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/health"
void health(const httpserver::RouteRequest& request, httpserver::Response& response);
// The status route's guard: the studio token, or an active device's own, since pairing hands a
// phone this route to poll. A token that is neither is a wrong guess, as on every token route.
std::optional<httpserver::Reply> status_token(httpserver::RouteRequest& request);
// GET "/status"
void status(const httpserver::RouteRequest& request, httpserver::Response& response);

struct ModelInfo {
  std::string stt;
  std::string llm;
};

// The configured models as /status names them, from the start-up configuration.
ModelInfo model_info(const config::Config& config);

// Whole per cent of blocks free to an unprivileged process; none when the file system reports no
// blocks.
std::optional<uint64_t> free_percent(uint64_t blocks_available, uint64_t blocks_total);

}  // namespace voruduv_studio::handlers::health
