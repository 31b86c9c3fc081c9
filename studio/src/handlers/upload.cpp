/*
 * Hands the upload route's response to not_implemented and does not read the request.
 */
#include "handlers/upload.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::upload {

void upload(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::upload
