// A studio with mDNS on where no avahi-daemon answers: it starts, serves and says why.
#include <gtest/gtest.h>

#include "blackbox/studio_process.h"

namespace voruduv_studio::testing {
namespace {

TEST(MdnsStartup, MissingDaemonIsAWarningNeverAStartFailure) {
  StudioProcess studio;
  studio.mdns_enabled = true;
  // A bus address of our own that nothing listens on: the host's D-Bus is never reached.
  studio.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (studio.data_root() / "no-bus").string();
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log("WARN initial mDNS start failed; continuing without mDNS error="))
      << studio.diagnostics();
  EXPECT_TRUE(studio.wait_for_log("mDNS browse started"));
  EXPECT_TRUE(studio.wait_for_log("WARN mDNS browse (macos): browse_services failed: "));

  auto client = studio.client();
  for (const char* change : {R"({"mdns.enabled":false})", R"({"mdns.enabled":true})"}) {
    auto reply = client.Patch("/settings/config", StudioProcess::token_header(), change,
                              "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_TRUE(studio.wait_for_log("mDNS disabled live"));
  EXPECT_TRUE(studio.wait_for_log("WARN mDNS live-enable failed error="));
  auto listed = client.Get("/come-aboard/discovered", StudioProcess::token_header());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"studios":[]})");
  EXPECT_EQ(studio.stop(), 0) << studio.diagnostics();
}

}  // namespace
}  // namespace voruduv_studio::testing
