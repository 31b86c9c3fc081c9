#pragma once

#include <optional>
#include <string_view>

#include "httpserver/ip_addr.h"
#include "utils/error.h"

namespace voruduv_studio::httpserver::bind {

struct BindResult {
  IpAddr lan;
  // What pairing answers carry when the LAN bind address alone cannot serve (a wildcard bind).
  std::optional<IpAddr> advertised_lan;
  // Absent in LAN-only mode.
  std::optional<IpAddr> wireguard;
};

// Settles the addresses of both servers from `wireguard_interface` and `lan_interface` ("auto",
// an IP literal, or an interface name). Refuses a WireGuard address of 0.0.0.0 and equal
// WireGuard and LAN addresses, so nothing binds twice.
Result<BindResult> resolve(std::string_view wireguard_interface, std::string_view lan_interface);

// The first IPv4 or IPv6 address of the named interface, in the system's order.
Result<IpAddr> interface_ip(std::string_view name);

// The local address of the interface carrying the default route: the kernel route table, then a
// UDP probe that connects but sends nothing.
Result<IpAddr> default_route_ip();

}  // namespace voruduv_studio::httpserver::bind
