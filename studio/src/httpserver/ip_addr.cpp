/*
 * Converts IP addresses between text, socket structures and one fixed 16-byte value that can be
 * compared and used as a map key. Parsing tries IPv4 before IPv6.
 */
#include "httpserver/ip_addr.h"

#include <cstring>

#include <arpa/inet.h>

namespace voruduv_studio::httpserver {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string owned(text);  // inet_pton needs a terminated string
  // Zeroed because the defaulted comparisons look at all 16 bytes: stray values after an IPv4
  // address would make equal addresses differ.
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, owned.c_str(), bytes.data()) == 1) return IpAddr(Family::kV4, bytes);
  if (inet_pton(AF_INET6, owned.c_str(), bytes.data()) == 1) return IpAddr(Family::kV6, bytes);
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    // Copying out avoids reading through a cast pointer. The caller must pass storage as large as
    // the family says.
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return IpAddr(Family::kV4, bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return IpAddr(Family::kV6, bytes);
  }
  return std::nullopt;
}

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IpAddr(Family::kV4, {a, b, c, d});
}

bool IpAddr::is_unspecified() const {
  for (size_t i = 0; i < size(); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IpAddr::to_string() const {
  // INET6_ADDRSTRLEN covers the longest text of either family and its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

}  // namespace voruduv_studio::httpserver
