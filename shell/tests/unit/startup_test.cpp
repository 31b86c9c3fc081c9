/*
 * Pins down how the shell starts: which config path it picks, which pages may call its commands,
 * what identity and icon it carries, and how it waits for the studio's HTTP port. The first two
 * tests walk tables of cases, and SCOPED_TRACE names the row that failed. The waiting tests give
 * startup::wait_for_loopback a port, an expected process id, a time limit and a callback that
 * reports whether the run loop has already ended with an error. The tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app_context.h"
#include "args.h"
#include "startup.h"
#include "utils/error.h"

namespace voruduv_shell {
namespace {

// The first matching form wins and its value is taken as it stands, even when it looks like an
// option, so --config followed by --config=/b.toml yields the text --config=/b.toml. A trailing
// --config yields nothing rather than falling back to /e.toml, and an environment value that is
// set but empty still counts as set.
TEST(ConfigArgument, FollowsTheFirstMatchingFormAndTheEnvironmentOnlyWithout) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"shell"}, std::nullopt, std::nullopt},
      {{"shell"}, "", ""},
      {{"shell"}, "/e.toml", "/e.toml"},
      {{"shell", "--config", "/a.toml"}, "/e.toml", "/a.toml"},
      {{"shell", "--config"}, "/e.toml", std::nullopt},
      {{"shell", "--config", "--config=/b.toml"}, std::nullopt, "--config=/b.toml"},
      {{"shell", "--config="}, "/e.toml", ""},
      {{"shell", "--config=/b.toml", "--config", "/a.toml"}, std::nullopt, "/b.toml"},
      {{"shell", "--verbose", "-c", "x", "--config=/c.toml"}, std::nullopt, "/c.toml"},
      {{"shell", "--configx"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(args::config_path(c.argv, c.env), c.want);
  }
}

TEST(AppContext, CommandsOnlyFromTheMainWindowsLoopbackPages) {
  struct Case {
    const char* label;
    const char* uri;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "http://127.0.0.1:8723/", "toggle_desktop_capture", true},
      {"main", "http://127.0.0.1:1/settings?x=1#y", "get_capture_state", true},
      {"main", "http://localhost:9000/a/b", "toggle_desktop_capture", true},
      {"main", "http://LOCALHOST:9000/", "get_capture_state", true},
      {"main", "http://192.168.1.20:8723/", "toggle_desktop_capture", false},
      {"main", "https://127.0.0.1:8723/", "toggle_desktop_capture", false},
      {"main", "http://127.0.0.1@evil.example/", "toggle_desktop_capture", false},
      {"main", "http://user:pw@127.0.0.1:8723/", "toggle_desktop_capture", false},
      {"main", "http://127.0.0.1.evil.example/", "toggle_desktop_capture", false},
      {"main", "file:///etc/passwd", "get_capture_state", false},
      {"main", "", "get_capture_state", false},
      {"other", "http://127.0.0.1:8723/", "toggle_desktop_capture", false},
      {"main", "http://127.0.0.1:8723/", "plugin:global-shortcut|register", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.uri + " " + c.command);
    EXPECT_EQ(app_context::command_allowed(c.label, c.uri, c.command), c.allowed);
  }
}

TEST(AppContext, IdentityAndVersion) {
  const auto context = app_context::build();
  EXPECT_EQ(context.product_name, "Ostrelle");
  EXPECT_EQ(context.identifier, "app.ferrowin.shell");
  EXPECT_EQ(context.program_name, "voruduv-shell");
  EXPECT_EQ(context.version, (app_context::Version{0, 1, 0}));
  for (const char* bad : {"0.1", "0.1.0.1", "01.1.0", "a.b.c", "0.1.-1", ""}) {
    EXPECT_FALSE(app_context::parse_version(bad)) << bad;
  }
  GdkPixbuf* icon = app_context::window_icon();
  ASSERT_EQ(gdk_pixbuf_get_width(icon), 32);
  const guchar* pixel = gdk_pixbuf_get_pixels(icon);
  EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{20, 30, 40, 255}));
  g_object_unref(icon);
}

// The limit is 15 seconds but the callback reports an error on its first call, so finishing within
// 5 shows that the wait was cut short.
TEST(WaitForLoopback, AnEndedRunLoopFailsAtOnceWithItsError) {
  const auto begun = std::chrono::steady_clock::now();
  auto waited = startup::wait_for_loopback(1, 42, std::chrono::seconds(15), [] {
    return std::optional(voruduv_studio::Error(voruduv_studio::ErrorKind::kUnavailable,
                                               "httplib launch error: Address already in use"));
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "studio HTTP did not come up on 127.0.0.1:1: httplib launch error: Address already in use");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

// The process id decides whose port it is: the same server, reporting pid 1, is refused when 42 is
// expected and accepted when 1 is.
TEST(WaitForLoopback, AListenerThatIsNotThisStudioDoesNotCount) {
  httplib::Server foreign;
  foreign.Get("/__runtime", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"runtime":"bare","pid":1})", "application/json");
  });
  // Binding before the thread starts makes the port known here; listen_after_bind then blocks that
  // thread until stop, which must come before the jthread joins at the end of the scope.
  const int port = foreign.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { foreign.listen_after_bind(); });
  while (!foreign.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto none = [] { return std::optional<voruduv_studio::Error>(); };

  auto other = startup::wait_for_loopback(port, 42, std::chrono::seconds(3), none);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "studio HTTP did not come up on 127.0.0.1:" + std::to_string(port) +
                ": connecting to studio loopback port: port answered HTTP 200 but is not this studio");
  EXPECT_TRUE(startup::wait_for_loopback(port, 1, std::chrono::seconds(5), none));
  foreign.stop();
}

TEST(WaitForLoopback, NothingListeningTimesOutWithTheConnectionError) {
  auto waited = startup::wait_for_loopback(1, 42, std::chrono::milliseconds(300),
                                           [] { return std::optional<voruduv_studio::Error>(); });
  // Only the start of the message is compared, since the rest is the connection error's own
  // wording.
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().message().starts_with(
      "studio HTTP did not come up on 127.0.0.1:1: connecting to studio loopback port: "))
      << waited.error().message();
}

}  // namespace
}  // namespace voruduv_shell
