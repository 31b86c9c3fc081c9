#pragma once

#include <vector>

#include "httpserver/route.h"

namespace voruduv_studio::httpserver {

// All 75 routes; `servers` tells which are mounted on the LAN server only.
const std::vector<Route>& route_table();

// The routes one server mounts: kBoth gives the shared ones (the WireGuard server), kLanOnly the
// shared ones and the pairing handshake (the LAN server).
std::vector<Route> routes_for(Servers which);

}  // namespace voruduv_studio::httpserver
