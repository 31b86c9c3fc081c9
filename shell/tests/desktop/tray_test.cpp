#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "app.h"
#include "fakes/fake_audio_input.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tray.h"

// Last: Xlib defines macros (Status, None, Bool) that would rewrite the names above.
#include <gdk/gdkx.h>

namespace voruduv_shell {
namespace {

using voruduv_studio::testing::TempDir;

template <typename Predicate>
bool pump_until(Predicate done, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void xdotool(const std::vector<std::string>& args, const TempDir& scratch) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = voruduv_studio::testing::run_process(argv, {}, scratch.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(Tray, EmbedsInATrayAndALeftReleaseShowsTheWindowThatCtrlWHid) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir scratch;
  const pid_t trayer = voruduv_studio::testing::spawn_process(
      {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"}, {},
      scratch / "trayer.out", scratch / "trayer.err");
  ASSERT_GT(trayer, 0);

  httplib::Server pages;
  pages.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><body>page</body>", "text/html");
  });
  const int port = pages.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { pages.listen_after_bind(); });

  desktop_capture::CaptureDeps deps;
  deps.input = std::make_shared<testing::FakeAudioInput>(testing::FakeInputSetup{});
  auto cell = std::make_shared<desktop_capture::CaptureCell>("desktop-t", scratch.path(), uint16_t{1}, "",
                                                             std::move(deps));
  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto* app = new App(cell, root, root + "settings");
  voruduv_studio::transcribe_notify::TranscribeNotifier notifier;
  ASSERT_TRUE(setup(*app, notifier.subscribe()));
  auto tray = app->shell.state().try_get<TrayHandle>()->tray;
  ASSERT_TRUE(pump_until([&] { return tray->embedded() && tray->area().has_value(); }))
      << "the tray host never embedded the icon";

  GtkWindow* window = app->shell.find("main")->window;
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
  xdotool({"windowfocus", "--sync", xid}, scratch);
  xdotool({"key", "--clearmodifiers", "ctrl+w"}, scratch);
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); })) << "Ctrl+W did not hide";

  const GdkRectangle area = *tray->area();
  xdotool({"mousemove", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2)}, scratch);
  xdotool({"click", "1"}, scratch);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }))
      << "a left click on the tray icon did not show the window";

  // The tray swap follows the state the pages are told.
  publish_state(*app, desktop_capture::CaptureStatus{true, false, 1});
  pump_until([] { return false; }, 200);
  ::kill(trayer, SIGTERM);
  ::waitpid(trayer, nullptr, 0);
  pages.stop();
}

}  // namespace
}  // namespace voruduv_shell
