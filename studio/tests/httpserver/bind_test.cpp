/*
 * Checks how the configured WireGuard and LAN settings, given as literal addresses or interface
 * names, become the addresses to bind and the LAN address to advertise. Cases that depend on the
 * machine ask it for its own loopback or default-route address and compare with that.
 */
#include "httpserver/bind.h"

#include <gtest/gtest.h>

namespace voruduv_studio::httpserver::bind {
namespace {

TEST(BindResolve, LiteralsAndTheirAdvertisedAddress) {
  struct Case {
    const char* lan;
    const char* want_lan;
    std::optional<const char*> advertised;
  };
  // Loopback and the IPv6 wildcard are bound but not advertised. An ordinary address is both, and
  // it is taken as written, whether or not this machine has it.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"::", "::", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"192.168.4.20", "192.168.4.20", "192.168.4.20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lan);
    auto r = resolve("", c.lan);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->lan.to_string(), c.want_lan);
    EXPECT_FALSE(r->wireguard.has_value());
    if (c.advertised) {
      ASSERT_TRUE(r->advertised_lan.has_value());
      EXPECT_EQ(r->advertised_lan->to_string(), *c.advertised);
    } else {
      EXPECT_FALSE(r->advertised_lan.has_value());
    }
  }
}

TEST(BindResolve, WildcardAdvertisesTheDefaultRouteAddressWhenIPv4) {
  auto r = resolve("", "0.0.0.0");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->lan.is_unspecified());
  // The expected value depends on the machine, so the test looks up the route itself. Without an
  // IPv4 default route nothing may be advertised.
  auto route = default_route_ip();
  if (route && route->is_v4()) {
    ASSERT_TRUE(r->advertised_lan.has_value());
    EXPECT_EQ(*r->advertised_lan, *route);
  } else {
    EXPECT_FALSE(r->advertised_lan.has_value());
  }
}

TEST(BindResolve, InterfaceNames) {
  auto lo = resolve("", "lo");
  ASSERT_TRUE(lo.has_value()) << lo.error().message();
  EXPECT_TRUE(lo->lan.is_loopback());

  // Text that is not an IP address is looked up as an interface name, and the error says which of
  // the two settings failed.
  auto missing = resolve("", "no-such-if0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "resolving LAN interface 'no-such-if0': interface 'no-such-if0' not found or has no "
            "IP address");

  auto wg_missing = resolve("no-such-wg0", "127.0.0.1");
  ASSERT_FALSE(wg_missing.has_value());
  EXPECT_EQ(wg_missing.error().message(),
            "resolving wireguard interface 'no-such-wg0': interface 'no-such-wg0' not found or "
            "has no IP address");
}

TEST(BindResolve, RefusesTheSameAddressTwice) {
  // Asks for the address of lo, as it may be IPv4 or IPv6; the wildcard below is chosen from the
  // same family.
  auto lo = interface_ip("lo");
  ASSERT_TRUE(lo.has_value());
  auto same = resolve("lo", lo->to_string());
  ASSERT_FALSE(same.has_value());
  EXPECT_TRUE(same.error().message().starts_with(
      "wireguard interface and LAN interface resolved to the same IP (" + lo->to_string() + ")"))
      << same.error().message();
  // A wildcard LAN address is never compared.
  auto wildcard = resolve("lo", lo->is_v4() ? "0.0.0.0" : "::");
  EXPECT_TRUE(wildcard.has_value());
}

}  // namespace
}  // namespace voruduv_studio::httpserver::bind
