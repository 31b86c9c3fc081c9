/*
 * Sends one fixed 501 JSON error for whichever route calls it, without reading the request.
 */
#include "handlers/not_implemented.h"

#include "httpserver/catchers.h"
#include "httpserver/route.h"

namespace voruduv_studio::handlers {

void not_implemented(httplib::Response& response) {
  httpserver::send(httpserver::catchers::json_error(501, "not implemented"), response);
}

}  // namespace voruduv_studio::handlers
