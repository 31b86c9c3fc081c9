#include "httpserver/site.h"

#include <optional>
#include <string>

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

TEST(HostNames, OnlyAddressesAndTheMachinesOwnNamesNameTheStudio) {
  struct Case {
    std::string host;
    bool ours;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8723", true},
      {"192.168.1.40:8723", true},
      {"[::1]", true},
      {"[::1]:8723", true},
      {"[fd00::7]:80", true},
      {"localhost", true},
      {"LOCALHOST:8723", true},
      {"localhost.:8723", true},
      {"studio-box", true},
      {"Studio-Box:8723", true},
      {"studio-box.local", true},
      {"studio-box.local.:8723", true},
      // Rebound names, and forms no browser sends for an address.
      {"evil.example", false},
      {"evil.example:8723", false},
      {"localhost.evil.example", false},
      {"studio-box.evil.example", false},
      {"evil-studio-box.local", false},
      {"studio-box.localhost", false},
      {"127.0.0.1.evil.example", false},
      {"", false},
      {":8723", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:port", false},
      {"127.0.0.1:123456", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"[localhost]", false},
      {"localhost:8723:8723", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(names_studio(c.host, "studio-box"), c.ours);
  }
  // Without a host name of its own the studio still answers to addresses and localhost.
  EXPECT_TRUE(names_studio("localhost", ""));
  EXPECT_FALSE(names_studio(".local", ""));
  EXPECT_FALSE(names_studio("local", ""));
}

}  // namespace
}  // namespace voruduv_studio::httpserver::site
