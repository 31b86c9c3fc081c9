#pragma once

#include <vector>

#include "httpserver/route.h"

// The studio's routes: which handler answers what, behind which guards, on which server. It sits
// above the handlers it names, so the HTTP frame below knows none of them.
namespace voruduv_studio::routes {

// All 75 routes; `servers` tells which are mounted on the LAN server only.
const std::vector<httpserver::Route>& table();

}  // namespace voruduv_studio::routes
