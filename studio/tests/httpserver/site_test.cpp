#include "httpserver/site.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace voruduv_studio::httpserver::site {
namespace {

TEST(CrossSiteCheck, RefusesPagesOfOtherSites) {
  struct Case {
    std::optional<std::string> origin, host, fetch_site;
    bool cross;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8080", std::nullopt, false},  // a script, not a page
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "same-origin", false},
      {"http://Box.local:8080", "box.LOCAL:8080", std::nullopt, false},
      {std::nullopt, std::nullopt, "none", false},
      {"http://evil.example", "127.0.0.1:8080", std::nullopt, true},
      {"null", "127.0.0.1:8080", std::nullopt, true},
      {"http://127.0.0.1:9999", "127.0.0.1:8080", std::nullopt, true},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", std::nullopt, true},
      {"http://127.0.0.1:8080", std::nullopt, std::nullopt, true},
      {std::nullopt, "127.0.0.1:8080", "cross-site", true},
      {std::nullopt, "127.0.0.1:8080", "Cross-Site", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "cross-site", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("-") + " " + c.host.value_or("-") + " " +
                 c.fetch_site.value_or("-"));
    EXPECT_EQ(is_cross_site(c.origin, c.host, c.fetch_site), c.cross);
  }
}

// A Referer is the one mark a browser leaves on a plain-http address; only a page of the
// studio's own origin is no other site's, however alike the name begins.
TEST(CrossSiteCheck, AReferrerOfAnotherOriginMarksThePageAsElsewhere) {
  struct Case {
    std::optional<std::string> referer, host;
    bool elsewhere;
  };
  const Case cases[] = {
      {std::nullopt, "192.0.2.1:8723", false},
      {"http://192.0.2.1:8723/", "192.0.2.1:8723", false},
      {"http://192.0.2.1:8723", "192.0.2.1:8723", false},
      {"http://BOX.local:8723/entry/x?y", "box.local:8723", false},
      {"http://192.0.2.9:8000/", "192.0.2.1:8723", true},
      {"http://192.0.2.1:87234/", "192.0.2.1:8723", true},
      {"http://192.0.2.1:8723.evil.example/", "192.0.2.1:8723", true},
      {"https://192.0.2.1:8723/", "192.0.2.1:8723", true},
      {"http://192.0.2.1:8723/", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer.value_or("-") + " " + c.host.value_or("-"));
    EXPECT_EQ(referred_from_elsewhere(c.referer, c.host), c.elsewhere);
  }
}

// One table against both forms a machine's host name takes: a bare label, and a dotted name the
// home router gave it. mDNS advertises either by its first label, "-2" after a clash on the
// network; the owner lists the router's DNS names.
TEST(HostNames, OnlyAddressesAndTheStudiosOwnNamesNameTheStudio) {
  const std::vector<std::string> listed = {"studio.lan", "Pellan-PC.fritz.box."};
  const StudioNames bare{"pellan-pc", "pellan-pc-2.local", listed};
  const StudioNames dotted{"pellan-pc.fritz.box", "pellan-pc-2.local", listed};
  struct Case {
    std::string host;
    bool bare, dotted;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.0.0.1:8723", true, true},
      {"192.168.1.40:8723", true, true},
      {"[::1]", true, true},
      {"[::1]:8723", true, true},
      {"[fd00::7]:80", true, true},
      {"localhost", true, true},
      {"LOCALHOST:8723", true, true},
      {"localhost.:8723", true, true},
      {"pellan-pc", true, false},
      {"Pellan-PC:8723", true, false},
      {"pellan-pc.local", true, true},
      {"pellan-pc.local.:8723", true, true},
      {"pellan-pc.fritz.box", true, true},
      {"pellan-pc.fritz.box.:8723", true, true},
      {"pellan-pc.fritz.box.local", false, true},
      {"PELLAN-PC-2.local:8723", true, true},
      {"pellan-pc-2.local.", true, true},
      {"studio.lan:8723", true, true},
      {"STUDIO.LAN.", true, true},
      // Rebound names, near misses, and forms no browser sends for an address.
      {"pellan-pc-3.local", false, false},
      {"fritz.box.local", false, false},
      {"fritz.box", false, false},
      {"lan", false, false},
      {"evil.studio.lan", false, false},
      {"evil.example", false, false},
      {"evil.example:8723", false, false},
      {"localhost.evil.example", false, false},
      {"pellan-pc.evil.example", false, false},
      {"evil-pellan-pc.local", false, false},
      {"pellan-pc.localhost", false, false},
      {"127.0.0.1.evil.example", false, false},
      {"", false, false},
      {".", false, false},
      {".local", false, false},
      {":8723", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:port", false, false},
      {"127.0.0.1:123456", false, false},
      {"::1", false, false},
      {"[::1", false, false},
      {"[::1]x", false, false},
      {"[127.0.0.1]", false, false},
      {"[localhost]", false, false},
      {"localhost:8723:8723", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(names_studio(c.host, bare), c.bare);
    EXPECT_EQ(names_studio(c.host, dotted), c.dotted);
  }
  // Without names of its own the studio still answers to addresses and localhost.
  EXPECT_TRUE(names_studio("localhost", StudioNames{}));
  EXPECT_FALSE(names_studio(".local", StudioNames{}));
  EXPECT_FALSE(names_studio("local", StudioNames{}));
}

}  // namespace
}  // namespace voruduv_studio::httpserver::site
