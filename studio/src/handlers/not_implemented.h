#pragma once

#include <httplib.h>

namespace voruduv_studio::handlers {

// The reply of a route whose module is not built yet: 501 {"error":"not implemented"}.
void not_implemented(httplib::Response& response);

}  // namespace voruduv_studio::handlers
