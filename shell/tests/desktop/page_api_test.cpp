/*
 * Checks what a page shown in the shell can see and what the capture overlay displays. Each test
 * builds its own App with a fake microphone, loads pages from a loopback server, and then clicks
 * the overlay's button or emits shell events. The results are read back with eval, either in the
 * page's own world or in the shell's, which share the document but not their globals. Events and
 * scripts take effect while the main loop runs, so results that take time are polled through
 * pump_until.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "app.h"
#include "desktop/shell_process.h"
#include "app_context.h"
#include "fakes/fake_audio_input.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_shell {
namespace {

namespace fs = std::filesystem;
namespace files = voruduv_studio::utils::files;
namespace json = voruduv_studio::utils::json;
using voruduv_studio::testing::TempDir;

// Runs the GTK main loop until `done` holds or the deadline passes.
template <typename Predicate>
bool pump_until(Predicate done, int timeout_ms = 20000) {
  // Many conditions passed in here call eval, which pumps the same loop itself, so handlers can
  // also run while done() is being evaluated. The deadline is looked at between those calls, so
  // the wait can last longer than timeout_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block when there is nothing to do; the short sleep keeps the polling from using a
    // whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Evaluates `script` (an expression) in a page world and returns its JSON value; world null is
// the page's own world.
std::string eval(WebKitWebView* view, const std::string& script, const char* world = nullptr) {
  // The flag is separate from the value because an empty string can be a real result.
  struct Out {
    bool done = false;
    std::string value;
  } out;
  // The script is placed behind "return", so it must be one expression; callers add ", true" after
  // a click to get a plain value back. An exception becomes a text starting with "threw: ". The
  // result is JSON, so the label ● Record arrives with quotes around it, while undefined has no
  // JSON form and arrives as the bare word.
  webkit_web_view_evaluate_javascript(
      view, ("JSON.stringify((() => { try { return " + script + "; } catch (e) { return 'threw: ' + e; } })())").c_str(),
      -1, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          o->value = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          // Reached when the evaluation itself failed, as exceptions in the script are caught by
          // the wrapper. The message then shows up in the failed comparison.
          o->value = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  return out.value;
}

// A loopback page with the studio's header, standing in for the studio's pages.
class PageServer {
 public:
  PageServer() {
    const char* page =
        "<!doctype html><html><head><title>t</title></head><body><header class=\"log-header\">"
        "<a href=\"/settings\">settings</a></header><p id=\"p\">page</p></body></html>";
    // The page is a string literal that lives as long as the program, so the handler can keep just
    // the pointer. The strings built below are locals and are captured by copy, because the
    // handlers run after the constructor has returned.
    server_.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    server_.Get("/settings", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
    // The studio's own header and faces row under its own sheet.
    const fs::path web = fs::path(OSTRELLE_FIXTURES_DIR).parent_path() / "web";
    // A partial that cannot be read turns into empty text, so its absence shows up as a missing
    // element in a test and not as an error here.
    const std::string studio = "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
                               "<link rel=\"stylesheet\" href=\"/base.css\"></head><body>" +
                               files::read_file(web / "partials" / "header.html").value_or("") +
                               files::read_file(web / "partials" / "faces.html").value_or("") +
                               "<main><p>entries</p></main></body></html>";
    server_.Get("/studio", [studio](const httplib::Request&, httplib::Response& res) {
      res.set_content(studio, "text/html");
    });
    const std::string sheet = files::read_file(web / "assets" / "base.css").value_or("");
    server_.Get("/base.css", [sheet](const httplib::Request&, httplib::Response& res) {
      res.set_content(sheet, "text/css");
    });
    // Binding comes before the serving thread starts, because url() needs the port number.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Makes listen_after_bind return, so the thread can be joined when the members go.
  ~PageServer() { server_.stop(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Declared before thread_, so the thread is joined first and the server it runs on is still
  // there until then.
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

class PageApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // Builds the shell and waits for its overlay. Tests call it themselves so that they can choose
  // the input and the page first. An ASSERT that fails in here leaves this function but does not
  // stop the calling test.
  void start(testing::FakeInputSetup input = {}, const std::string& page = "/") {
    desktop_capture::CaptureDeps deps;
    deps.input = std::make_shared<testing::FakeAudioInput>(input);
    deps.submit = {std::chrono::milliseconds(2000), std::chrono::milliseconds(10)};
    // The tests start no studio on the port given here, so no memo is delivered during them.
    auto cell = std::make_shared<desktop_capture::CaptureCell>("desktop-t", root_.path(), uint16_t{1}, "",
                                                               std::move(deps));
    app_ = new App(cell, pages_.url(page), pages_.url("/settings"));  // lives to the process end, like the shell's
    voruduv_studio::transcribe_notify::TranscribeNotifier notifier;
    ASSERT_TRUE(setup(*app_, notifier.subscribe()));
    view_ = app_->shell.find("main")->view;
    ASSERT_TRUE(pump_until([&] { return eval(view_, "!!document.getElementById('fw-capture-btn')") == "true"; }));
  }
  // The text comes back as JSON, so comparisons include the quotes.
  std::string label() { return eval(view_, "document.getElementById('fw-capture-lbl').textContent"); }

  TempDir root_;
  PageServer pages_;
  App* app_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(PageApi, PagesSeeTheMarkerButOnlyTheShellsWorldReachesCommands) {
  start();
  EXPECT_EQ(eval(view_, "window.__VORUDUV_SHELL__"), R"({"program":"voruduv-shell","version":"0.1.0"})");
  EXPECT_EQ(eval(view_, "typeof window.__VORUDUV__"), "\"undefined\"");
  // The channel to the shell must not show in the page's world at all; otherwise a page could send
  // commands without going through the page API.
  EXPECT_EQ(eval(view_, "!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.voruduv)"),
            "false");
  // The same name that was undefined above exists here, because globals belong to one script
  // world.
  EXPECT_EQ(eval(view_, "typeof window.__VORUDUV__.invoke", window_shell::kShellWorld), "\"function\"");
  // The button is in the shared document; its handlers and globals are in the shell's world.
  EXPECT_EQ(eval(view_, "typeof window.__fw_setRecording"), "\"undefined\"");
  // Unlike globals, the document is shared, so a class set by the shell is visible to the page and
  // its style sheet.
  EXPECT_EQ(eval(view_, "document.documentElement.classList.contains('fw-shell')"), "true");
  // The pages' sheet takes the header's clearance from this property.
  const std::string clearance =
      eval(view_, "document.documentElement.style.getPropertyValue('--shell-clearance')");
  EXPECT_NE(clearance.find("px"), std::string::npos) << clearance;
  // Finding 152px would mean that the clearance was never measured from the button.
  EXPECT_EQ(clearance.find("152px"), std::string::npos) << "the measured width replaces the default";
}

TEST_F(PageApi, OverlayButtonFollowsStateLevelAndShowsFailuresAsText) {
  // Without a device a start fails, which gives the test a real failure and not just an emitted
  // one.
  testing::FakeInputSetup none;
  none.has_device = false;
  start(none);
  EXPECT_EQ(label(), "\"● Record\"");
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-btn').children[1].textContent"), "\"Alt+Super+R\"");

  // A click that fails: the label says so and the banner says why, once, in plain words, as text,
  // beside the note of memos waiting, not over it.
  eval(view_, "document.getElementById('fw-capture-btn').click(), true");
  ASSERT_TRUE(pump_until([&] { return label() == "\"⚠ Recording did not start\""; })) << label();
  // The condition never holds, so this just pumps for 300 ms; a second report has time to arrive
  // before the banner's text is compared.
  pump_until([&] { return false; }, 300);  // the shell's own report of the same failure
  // The button stays usable after a failure, so the user can try again.
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-btn').disabled"), "false");
  EXPECT_EQ(eval(view_, "getComputedStyle(document.getElementById('fw-capture-btn')).backgroundColor"),
            "\"rgb(232, 161, 59)\"");
  app_->shell.emit("capture://state", json::Json{{"recording", false}, {"undelivered", 1}});
  ASSERT_TRUE(pump_until([&] { return eval(view_, "!!document.getElementById('fw-capture-pending')") == "true"; }));
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-err').textContent"),
            "\"Recording did not start: No sound input was found. Check that a microphone is plugged in and "
            "switched on, and that the sound server (PulseAudio or PipeWire) is running.\"");
  // The two notes are clear of each other when one ends at or above the point where the other
  // begins; sharing an edge is allowed.
  EXPECT_EQ(eval(view_, "(() => { const a = document.getElementById('fw-capture-pending').getBoundingClientRect();"
                        " const b = document.getElementById('fw-capture-err').getBoundingClientRect();"
                        " return a.bottom <= b.top || b.bottom <= a.top; })()"),
            "true");

  // State events from the shell drive the button; level events paint the ring only while recording.
  json::Json on = {{"recording", true}};
  // Sent while nothing is being recorded, ahead of the state event, so the page handles a level it
  // should not paint.
  app_->shell.emit("capture://level", 0.5);
  app_->shell.emit("capture://state", on);
  ASSERT_TRUE(pump_until([&] { return label() == "\"■ Stop\""; }));
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-btn').getAttribute('data-recording')"), "\"1\"");
  app_->shell.emit("capture://level", 2.0);
  ASSERT_TRUE(pump_until([&] {
    return eval(view_, "document.getElementById('fw-capture-btn').style.boxShadow").find("14px") != std::string::npos;
  }));
  // A payload that is not a number must still give a usable ring, here with opacity 0.3, and not a
  // broken style.
  app_->shell.emit("capture://level", "loud");
  ASSERT_TRUE(pump_until([&] {
    return eval(view_, "document.getElementById('fw-capture-btn').style.boxShadow").find("rgba(232, 161, 59, 0.3)") !=
           std::string::npos;
  })) << eval(view_, "document.getElementById('fw-capture-btn').style.boxShadow");
  app_->shell.emit("capture://state", json::Json{{"recording", false}});
  ASSERT_TRUE(pump_until([&] { return label() == "\"● Record\""; }));
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-btn').hasAttribute('data-recording')"), "false");

  // The next toggle that works clears the failure, and its notice ("too short") shows.
  app_->shell.emit("capture://ok", json::Json{{"notice", "Too short \u2014 nothing was kept"}});
  ASSERT_TRUE(pump_until([&] { return eval(view_, "!!document.getElementById('fw-capture-err')") == "false"; }));
  EXPECT_EQ(eval(view_, "document.getElementById('fw-capture-notice').textContent"),
            "\"Too short \u2014 nothing was kept\"");
  // A start that is still opening the input says so.
  app_->shell.emit("capture://state", json::Json{{"recording", false}, {"starting", true}});
  ASSERT_TRUE(pump_until([&] { return label() == "\"… Starting\""; })) << label();
}

// A press during a slow start is taken at once, and the button says so before the input opens.
TEST_F(PageApi, AStopPressedWhileTheInputOpensIsShownAtOnce) {
  testing::FakeInputSetup slow;
  // Holds the input in its opening phase for 8 seconds, long enough for the second press to land
  // inside it.
  slow.play_delay = std::chrono::milliseconds(8000);
  start(slow);
  // The page's listeners are live once a state it is sent shows.
  ASSERT_TRUE(pump_until([&] {
    // Sent again on each poll, because an event emitted before the page listens is lost. The note
    // appearing proves that the listeners work.
    app_->shell.emit("capture://state", json::Json{{"recording", false}, {"undelivered", 1}});
    return eval(view_, "!!document.getElementById('fw-capture-pending')") == "true";
  }));
  app_->shell.emit("capture://state", json::Json{{"recording", false}});
  toggle_soon(*app_, true);
  ASSERT_TRUE(pump_until([&] { return label() == "\"… Starting\""; })) << label();
  // This press arrives while the input is still opening, so it has to be remembered as a stop.
  toggle_soon(*app_, true);
  // The limit of 3 s lies well below the 8 s the input takes to open, so the label can pass only
  // if the press itself changed it.
  ASSERT_TRUE(pump_until([&] { return label() == "\"… Stopping\""; }, 3000)) << label();
  // Once the input has opened, the remembered stop must bring the button back to idle instead of
  // leaving a recording running.
  ASSERT_TRUE(pump_until([&] { return label() == "\"● Record\""; })) << label();
}

TEST_F(PageApi, SettingsLoadsIntoTheHiddenWindowAndAClickRecordsAndStops) {
  start();
  GtkWindow* window = app_->shell.find("main")->window;
  // The window is hidden so that the later check can tell loading the settings from showing them.
  gtk_widget_hide(GTK_WIDGET(window));
  open_settings(*app_);
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view_);
    // Both parts are needed: the address can change before the new document has its overlay, and
    // the button alone could still be that of the old page. The address may also be null.
    return uri != nullptr && std::string(uri).ends_with("/settings") &&
           eval(view_, "!!document.getElementById('fw-capture-btn')") == "true";
  }));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(eval(view_, "window.__VORUDUV_SHELL__.program"), "\"voruduv-shell\"");
  show_main(*app_);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

  eval(view_, "document.getElementById('fw-capture-btn').click(), true");
  // A timeout here is not yet a failure; the block below first finds out whether the shell took
  // the press.
  if (!pump_until([&] { return label() == "\"■ Stop\""; }, 8000)) {
    // On a loaded host a press can land before the page's bridge answers; one the shell never
    // saw (it records nothing) is pressed again, never one it took.
    eval(view_, "window.__VORUDUV__.invoke('get_capture_state').then(r => window.__q = r), 1", window_shell::kShellWorld);
    // invoke returns a promise, and eval does not wait for it. The answer is therefore stored in a
    // global of the shell's world and polled for.
    ASSERT_TRUE(pump_until([&] { return eval(view_, "!!window.__q", window_shell::kShellWorld) == "true"; }));
    // A start still in progress counts as taken, since another click would act as a stop and undo
    // it.
    if (eval(view_, "!!(window.__q.recording || window.__q.starting)", window_shell::kShellWorld) == "false") {
      std::fprintf(stderr, "[ page ] the first press was not seen by the shell; pressed again\n");
      eval(view_, "document.getElementById('fw-capture-btn').click(), true");
    }
  }
  ASSERT_TRUE(pump_until([&] { return label() == "\"■ Stop\""; })) << label();
  EXPECT_EQ(eval(view_, "window.__VORUDUV__.invoke('get_capture_state').then(r => window.__s = r), 1",
                 window_shell::kShellWorld), "1");
  ASSERT_TRUE(pump_until([&] {
    // Until the promise has resolved the expression gives undefined, which is not equal to "true",
    // so the poll goes on.
    return eval(view_, "window.__s && window.__s.recording === true && window.__s.saving === false", window_shell::kShellWorld) == "true";
  }));
  // A page reload while recording comes back showing the real state.
  webkit_web_view_reload(view_);
  // The reloaded document starts without any state of its own, so this label has to come from what
  // the shell reports.
  ASSERT_TRUE(pump_until([&] { return label() == "\"■ Stop\""; })) << label();
  eval(view_, "document.getElementById('fw-capture-btn').click(), true");
  ASSERT_TRUE(pump_until([&] { return label() == "\"● Record\""; })) << label();
}

// At the window's default size, in every state the overlay shows, the studio's header and faces
// row keep each link clear of the button and its notes.
TEST_F(PageApi, TheOverlayCoversNoPageControlInAnyState) {
  testing::FakeInputSetup none;
  // With no device, a click is enough to bring up the failure banner in the steps below.
  none.has_device = false;
  start(none, "/studio");
  ASSERT_TRUE(pump_until([&] { return eval(view_, "!!document.querySelector('a.face-secondary')") == "true"; }));
  // Lists the texts of the page's own controls that overlap the button or one of its notes, so
  // "[]" means that nothing is covered and a failure names what is. Elements without width are
  // skipped. The comparisons are strict: an overlay starting at x = 700 does not cover a link that
  // ends at 700.
  const std::string covered =
      "(() => { const over = [...document.querySelectorAll('#fw-capture-btn, #fw-capture-notes > *')]"
      ".map(e => e.getBoundingClientRect()).filter(r => r.width > 0);"
      " return [...document.querySelectorAll('a, button, input, select, textarea')]"
      ".filter(e => !e.closest('#fw-capture-btn, #fw-capture-notes')).filter(e => {"
      " const r = e.getBoundingClientRect(); return r.width > 0 && over.some(o =>"
      " o.left < r.right && r.left < o.right && o.top < r.bottom && r.top < o.bottom); })"
      ".map(e => e.textContent.trim()); })()";
  // Screenshots are taken when this variable names a directory; without it the test only measures.
  const char* shots = std::getenv("VORUDUV_SHOT_DIR");
  struct Step {
    const char* name;
    std::function<void()> show;
    const char* shown;  // an overlay element that must be there
  };
  const std::vector<Step> steps{
      {"failure", [&] { eval(view_, "document.getElementById('fw-capture-btn').click(), true"); }, "fw-capture-err"},
      {"waiting", [&] {
         app_->shell.emit("capture://ok", json::Json::object());
         app_->shell.emit("capture://state", json::Json{{"recording", false}, {"undelivered", 1}});
       }, "fw-capture-pending"},
      {"no-sound", [&] {
         app_->shell.emit("capture://state", json::Json{{"recording", true}});
         app_->shell.emit("capture://notice", json::Json{{"message", desktop_capture::silence_text("the default microphone")}});
       }, "fw-capture-notice"},
      {"all", [&] {
         // Brings up the waiting note, the failure banner and the notice together, the case in
         // which the overlay takes up the most room.
         app_->shell.emit("capture://state", json::Json{{"recording", false}, {"undelivered", 2}});
         eval(view_, "document.getElementById('fw-capture-btn').click(), true");
         app_->shell.emit("capture://notice", json::Json{{"message", desktop_capture::silence_text("the default microphone")}});
       }, "fw-capture-err"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.show();
    const std::string present = std::string("!!document.getElementById('") + step.shown + "')";
    ASSERT_TRUE(pump_until([&] { return eval(view_, present) == "true"; })) << eval(view_, "document.body.innerHTML");
    // The clearances follow the overlay's size a frame later.
    pump_until([&] { return eval(view_, covered) == "[]"; }, 10000);
    // The result of the wait above is not used. Evaluating once more puts the list of covered
    // controls into the failure message.
    EXPECT_EQ(eval(view_, covered), "[]");
    if (shots != nullptr) testing::take_screenshot(fs::path(shots) / (std::string(step.name) + ".png"));
  }
}

}  // namespace
}  // namespace voruduv_shell
