#pragma once

#include <optional>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::tag_learning {

// POST "/tag-suggestions/accept"
void accept(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/tag-suggestions/deny"
void deny(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/tag-suggestions/pending"
void pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/tag-suggestions/tended"
void tended(const httpserver::RouteRequest& request, httpserver::Response& response);
// DELETE "/tag-suggestions/tended?<destination!>"
void delete_tended(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/tag-vocabulary"
void vocabulary(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/tag-vocabulary/admit"
void vocabulary_admit(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/tag-vocabulary/proposed"
void vocabulary_proposed(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/tag-vocabulary/prune"
void vocabulary_prune(const httpserver::RouteRequest& request, httpserver::Response& response);
// DELETE "/tag-vocabulary?<destination!>"
void vocabulary_delete(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::tag_learning
