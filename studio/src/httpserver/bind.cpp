/*
 * Turns the two configured interface strings into the concrete addresses the servers bind to, plus
 * the address that may be handed out to others. Control enters at `resolve`, which looks up named
 * interfaces through the system's address list and sends "auto" through default-route detection.
 * That detection reads the route table first and falls back to the socket probe when the table
 * yields nothing. Nothing is cached between calls, so each one sees the network as it is at that
 * moment, and failures travel up as errors wrapped with the step that failed.
 */
#include "httpserver/bind.h"

#include <cerrno>
#include <charconv>
#include <memory>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include "utils/files.h"

namespace voruduv_studio::httpserver::bind {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Reads errno, so it must directly follow the failing call, before another system call can
// overwrite the value.
std::unexpected<Error> os_failure(std::string phrase) {
  int saved = errno;
  return wrap(Error(ErrorKind::kIo, errno_text(saved)), std::move(phrase));
}

// A route-table destination column: hexadecimal u32, an optional leading "+", no other sign.
bool is_zero_destination(std::string_view field) {
  // "00000000" and "+00000000" pass. The table's heading "Destination" fails because parsing stops
  // at the "s", which is how the heading row gets skipped without special handling.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
  return ec == std::errc() && end == field.data() + field.size() && value == 0;
}

Result<IpAddr> route_table_ip() {
  auto text = utils::files::read_file("/proc/net/route");
  if (!text) return wrap(std::move(text), "reading /proc/net/route");
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with('\r')) line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;)
      fields.push_back(w);
    // Column 0 is the interface and column 1 the destination. The first zero destination decides:
    // if its interface has no address, the scan ends with an error and later rows are not tried.
    if (fields.size() <= 3 || !is_zero_destination(fields[1])) continue;
    auto ip = interface_ip(fields[0]);
    if (!ip)
      return wrap(std::move(ip), fmt::format("resolving default route interface '{}'", fields[0]));
    return ip;
  }
  return fail(ErrorKind::kNotFound, "no default route found in /proc/net/route");
}

Result<IpAddr> udp_probe_ip() {
  utils::files::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // When the socket could not be opened, the short circuit skips the bind call, so errno still
  // describes the socket failure.
  if (!sock.valid() || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return os_failure("binding UDP probe socket");
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  // Connecting a datagram socket makes the kernel pick a route and with it a source address, which
  // getsockname then reports in place of the wildcard bound above.
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    return os_failure("connecting UDP probe socket (no traffic sent)");
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return os_failure("reading UDP probe local address");
  }
  auto ip = IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!ip || ip->is_unspecified()) {
    return fail(ErrorKind::kNotFound, "UDP probe returned an unspecified local address");
  }
  return *ip;
}

}  // namespace

Result<IpAddr> interface_ip(std::string_view name) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return os_failure("getifaddrs");
  // Owns the list from here, so each return below frees it; the address is returned by value and
  // outlives it.
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  for (ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // The list has one item per address, so a name can recur, and an item may carry no address or
    // a link-layer one; those are passed over.
    if (it->ifa_name == nullptr || name != it->ifa_name || it->ifa_addr == nullptr) continue;
    auto family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (auto ip = IpAddr::from_sockaddr(it->ifa_addr)) return *ip;
  }
  return fail(ErrorKind::kNotFound,
              fmt::format("interface '{}' not found or has no IP address", name));
}

Result<IpAddr> default_route_ip() {
  auto from_table = route_table_ip();
  if (from_table) return from_table;
  auto probed = udp_probe_ip();
  if (probed) return probed;
  // Reached only when both methods failed, so the message keeps both reasons.
  return fail(ErrorKind::kNotFound,
              fmt::format("default-route detection failed: proc=({}); probe=({})",
                          from_table.error().message(), probed.error().message()));
}

Result<BindResult> resolve(std::string_view wireguard_interface, std::string_view lan_interface) {
  std::optional<IpAddr> wireguard;
  if (!wireguard_interface.empty()) {
    auto ip = interface_ip(wireguard_interface);
    if (!ip) {
      return wrap(std::move(ip),
                  fmt::format("resolving wireguard interface '{}'", wireguard_interface));
    }
    wireguard = *ip;
  }

  std::optional<IpAddr> lan;
  // The order matters: "auto" is matched before literals and names, so an interface really called
  // "auto" cannot be selected by name. Each branch either sets `lan` or returns, which is why it
  // is dereferenced unchecked below.
  if (lan_interface == "auto") {
    auto ip = default_route_ip();
    if (!ip) return wrap(std::move(ip), "auto-detecting LAN interface IP (default route)");
    lan = *ip;
  } else if (auto literal = IpAddr::parse(lan_interface)) {
    lan = *literal;
  } else {
    auto ip = interface_ip(lan_interface);
    if (!ip) return wrap(std::move(ip), fmt::format("resolving LAN interface '{}'", lan_interface));
    lan = *ip;
  }

  if (wireguard && wireguard->is_v4() && wireguard->is_unspecified()) {
    return fail(ErrorKind::kInvalid, "wireguard interface resolved to 0.0.0.0 — refusing to bind");
  }
  if (wireguard && !lan->is_unspecified() && *wireguard == *lan) {
    return fail(ErrorKind::kInvalid,
                fmt::format("wireguard interface and LAN interface resolved to the same IP ({}) — "
                            "refusing to bind two server instances on the same address and port; "
                            "set wireguard_interface = \"\" for LAN-only mode, or point "
                            "wireguard_interface and lan_interface at distinct interfaces",
                            lan->to_string()));
  }

  // Stays empty for an IPv6 or loopback LAN address. A specific IPv4 address is advertised as is,
  // while a wildcard is replaced by the default route's IPv4 address; if that lookup fails, the
  // bind still succeeds with nothing to advertise.
  std::optional<IpAddr> advertised;
  if (lan->is_v4()) {
    if (!lan->is_unspecified()) {
      if (!lan->is_loopback()) advertised = *lan;
    } else if (auto route = default_route_ip(); route && route->is_v4()) {
      advertised = *route;
    }
  }
  return BindResult{*lan, advertised, wireguard};
}

}  // namespace voruduv_studio::httpserver::bind
