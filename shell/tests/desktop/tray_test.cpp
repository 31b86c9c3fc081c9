/*
 * Drives the real tray icon and main window with synthetic mouse and keyboard input, against a
 * tray host process, a local page server and a fake studio. GTK runs on the test's own thread, so
 * nothing in the app reacts until the test pumps the main loop. Each step therefore sends input
 * with xdotool and then pumps until the window, the recorder or the fake studio shows the result.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "app.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_studio.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tray.h"

// Last: Xlib defines macros (Status, None, Bool) that would rewrite the names above.
#include <gdk/gdkx.h>

namespace voruduv_shell {
namespace {

using voruduv_studio::testing::TempDir;

// Runs the GTK main loop until the predicate holds, without blocking in it, and sleeps 2 ms when
// no event is waiting. The predicate is tested before the clock, so a condition already met passes
// at once. A predicate that stays false makes this a pause during which events are still handled.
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
  // The main loop stands still while the command runs, so the app handles the input in the next
  // pump_until().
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
  // listen_after_bind() blocks until pages.stop(), hence the thread. Binding first makes the port
  // known before the app is given its address.
  std::jthread serving([&] { pages.listen_after_bind(); });

  testing::FakeStudio studio;
  desktop_capture::CaptureDeps deps;
  deps.input = std::make_shared<testing::FakeAudioInput>(testing::FakeInputSetup{});
  auto cell = std::make_shared<desktop_capture::CaptureCell>("desktop-t", scratch.path(), studio.port(), "",
                                                             std::move(deps));
  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto* app = new App(cell, root, root + "settings");
  voruduv_studio::transcribe_notify::TranscribeNotifier notifier;
  ASSERT_TRUE(setup(*app, notifier.subscribe()));
  auto tray = app->shell.state().try_get<TrayHandle>()->tray;
  // Later clicks need the icon's place, so being embedded is not enough: the area must be known
  // too.
  ASSERT_TRUE(pump_until([&] { return tray->embedded() && tray->area().has_value(); }))
      << "the tray host never embedded the icon";

  GtkWindow* window = app->shell.find("main")->window;
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  // The X window id exists once the widget is realized, so this comes after the wait for mapping.
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
  xdotool({"windowfocus", "--sync", xid}, scratch);
  xdotool({"key", "--clearmodifiers", "ctrl+w"}, scratch);
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); })) << "Ctrl+W did not hide";

  const GdkRectangle area = *tray->area();
  // Aims at the icon's centre: x 1000 with width 32 gives 1016.
  xdotool({"mousemove", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2)}, scratch);
  xdotool({"click", "1"}, scratch);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }))
      << "a left click on the tray icon did not show the window";

  // The tray menu's first item records, and the same item, now "Stop Recording", stops: one memo
  // reaches the studio.
  auto recording = [&] {
    // The lock is held for this one read and released before the loop is pumped again.
    std::lock_guard lock(cell->mutex);
    return cell->capture.recording();
  };
  auto choose_first_item = [&] {
    xdotool({"mousemove", std::to_string(area.x + area.width / 2), std::to_string(area.y + area.height / 2)}, scratch);
    xdotool({"click", "3"}, scratch);
    // Lets the menu open first, since the keys go to whatever holds the keyboard at that moment.
    pump_until([] { return false; }, 500);
    xdotool({"key", "Down", "Return"}, scratch);
  };
  choose_first_item();
  ASSERT_TRUE(pump_until([&] { return recording(); })) << "the tray's Record did not start a recording";
  pump_until([] { return false; }, 800);
  choose_first_item();
  ASSERT_TRUE(pump_until([&] { return !recording(); })) << "the tray's Stop Recording did not stop it";
  EXPECT_TRUE(pump_until([&] { return studio.requests().size() == 1; }));
  // The count may pass through 1 on its way to 2, so a little more pumping gives a duplicate
  // delivery time to show.
  pump_until([] { return false; }, 300);
  EXPECT_EQ(studio.requests().size(), 1u);

  // The tray swap follows the state the pages are told.
  desktop_capture::CaptureStatus shown;
  shown.recording = true;
  shown.undelivered = 1;
  publish_state(*app, shown);
  pump_until([] { return false; }, 200);
  ::kill(trayer, SIGTERM);
  ::waitpid(trayer, nullptr, 0);
  // Lets the serving thread return, so that the jthread's destructor can join it.
  pages.stop();
}

}  // namespace
}  // namespace voruduv_shell
