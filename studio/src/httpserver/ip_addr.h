#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace voruduv_studio::httpserver {

// An IPv4 or IPv6 address as a value: the key of the limiters and the result of address binding.
class IpAddr {
 public:
  enum class Family : uint8_t { kV4, kV6 };

  // An IP literal in its usual text form ("192.168.1.5", "::1"); nothing else.
  static std::optional<IpAddr> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IpAddr> from_sockaddr(const sockaddr* address);
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;
  bool is_loopback() const;
  // The usual text form ("10.0.0.2", "fd00::1").
  std::string to_string() const;
  // The first `size()` bytes are the address in network order.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  size_t size() const { return is_v4() ? 4 : 16; }

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr(Family family, const std::array<uint8_t, 16>& bytes) : family_(family), bytes_(bytes) {}
  Family family_;
  std::array<uint8_t, 16> bytes_;  // unused trailing bytes are zero for IPv4
};

}  // namespace voruduv_studio::httpserver
