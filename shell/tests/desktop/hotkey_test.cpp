/*
 * Checks the capture hotkey from the key press to its visible effects: xdotool sends the presses,
 * and the results are read from the page overlay, a fake notification service, the recorder's
 * status and the files in the recovery directory. The test thread is also the GTK main thread, so
 * the shell's main-loop work moves on while a test pumps the loop. The ShellHotkey tests share one
 * App, one capture cell and one notification service, so counts are mostly compared with values
 * taken earlier, and a test waits out the saving period before the next one presses. The last test
 * runs the shell as a separate process and competes with it for the key.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "app.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_studio.h"
#include "fakes/free_port.h"
#include "desktop_capture/capture.h"
#include "window_shell.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "desktop/shell_process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace voruduv_shell {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;

// A studio that takes the connection and never answers, as one hung on a slow disk would.
class SilentStudio {
 public:
  // With port 0 the kernel picks a free port, which port() then reports. A given port puts this
  // listener where a shell already expects its studio.
  explicit SilentStudio(uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed on a port that another server used shortly before, whose closed
    // connections may still linger in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go in network byte order; binding to loopback keeps the listener reachable
    // from this machine alone.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);  // never accepted: the kernel completes the connection, nobody reads
    // Reads the bound address back, because with port 0 the number exists only after the bind.
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listener also drops the connections still queued on it, so a client waiting there
  // gets an error rather than more silence.
  ~SilentStudio() { ::close(listener_); }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

// Adds 0 or 1 for each entry of the directory. The match is on the whole name, so ".recover.json"
// works where extension() would give just ".json". A directory that does not exist counts as 0,
// since the error_code overload yields an end iterator instead of throwing.
size_t files_ending(const fs::path& dir, const std::string& suffix) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) n += entry.path().filename().string().ends_with(suffix);
  return n;
}

// Runs the main loop until `done` holds, noting the longest time one iteration kept it busy.
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds& longest, int timeout_ms = 20000) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // The deadline is checked between iterations, so one handler that blocks can overrun
    // timeout_ms. A condition that already holds returns true before the loop runs at all.
    if (clock::now() > deadline) return false;
    const auto before = clock::now();
    // With FALSE the call does not wait for events, so the time taken is what the handlers used
    // and not idle waiting. Only this call is timed, not the work done() does itself.
    const bool busy = g_main_context_iteration(nullptr, FALSE);
    // The value only grows here; a caller that wants to measure one phase sets it back to zero
    // first.
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - before));
    // An idle loop sleeps for 2 ms, so waiting does not keep a core busy.
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A notification service on the test's own session bus that keeps what it was asked to show.
class FakeNotifications {
 public:
  // Registers the object first and claims the bus name last, so a client that finds the name also
  // finds the object behind it. The registration holds a plain pointer to this instance, which
  // therefore has to outlive any later run of the main loop.
  FakeNotifications() {
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method><method name='CloseNotification'><arg type='u' direction='in'/></method></interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the lists stay empty, and a test that waits for a notification runs
    // into its timeout.
    if (bus_ == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The handler captures nothing, so it converts to the C function pointer GDBus wants; the
    // instance comes in through the user data.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* fake = static_cast<FakeNotifications*>(self);
          if (std::string(method) == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            fake->closed_.push_back(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          // GDBus itself refuses methods the XML does not declare, so what gets here is Notify.
          // Its arguments are read by position: 1 is the id to replace, 3 the summary, 4 the body
          // and 6 the hints.
          guint32 replaces = 0;
          g_variant_get_child(parameters, 1, "u", &replaces);
          fake->replaced_.push_back(replaces);
          // g_variant_lookup leaves this untouched when the hint is missing or has another type,
          // so 1 is what gets recorded then.
          guchar urgency = 1;
          GVariant* hints = g_variant_get_child_value(parameters, 6);
          g_variant_lookup(hints, "urgency", "y", &urgency);
          // The child value came with a reference of its own, which has to be given back.
          g_variant_unref(hints);
          fake->urgency_.push_back(urgency);
          const gchar* summary = nullptr;
          const gchar* body = nullptr;
          // "&s" borrows the text from the parameters instead of copying it. The strings are
          // joined into shown_ before the reply below, which gives up the invocation that keeps
          // the parameters alive.
          g_variant_get_child(parameters, 3, "&s", &summary);
          g_variant_get_child(parameters, 4, "&s", &body);
          static_cast<FakeNotifications*>(self)->shown_.push_back(std::string(summary) + ": " + body);
          // A replaced notification keeps its number; a new one gets the next.
          const guint32 id = replaces != 0 ? replaces : fake->next_id_++;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can be released.
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, nullptr, nullptr);
  }
  // Main thread only: the calls are answered from the main loop.
  const std::vector<std::string>& shown() const { return shown_; }
  // The replaces_id of each shown one, and the ids withdrawn.
  const std::vector<guint32>& replaced() const { return replaced_; }
  const std::vector<guint32>& closed() const { return closed_; }
  // The urgency hint of each shown one (1 when it sent none).
  const std::vector<guchar>& urgency() const { return urgency_; }

 private:
  GDBusConnection* bus_ = nullptr;
  std::vector<std::string> shown_;
  std::vector<guint32> replaced_;
  std::vector<guint32> closed_;
  std::vector<guchar> urgency_;
  // Starts at 1 because 0 in a call means that nothing is replaced. The first new notification
  // gets 1 and moves this to 2; a call that replaces 1 is answered with 1 and leaves it at 2.
  guint32 next_id_ = 1;
};

// Evaluates the script in the shell's world and returns its value as JSON text, so a string keeps
// its quotes: the hint comes back as "\"Alt+Super+R\"". A script that throws gives "<error>".
std::string eval(WebKitWebView* view, const std::string& script) {
  std::optional<std::string> out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, window_shell::kShellWorld, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* target = static_cast<std::optional<std::string>*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) {
          *target = "<error>";
          return;
        }
        // A value without a JSON form, such as undefined, gives no text and is reported as "null".
        // Both the text and the value belong to the caller and are released here.
        char* text = jsc_value_to_json(value, 0);
        *target = text != nullptr ? text : "null";
        g_free(text);
        g_object_unref(value);
      },
      &out);
  std::chrono::milliseconds ignored{0};
  pump_until([&] { return out.has_value(); }, ignored);
  return out.value_or("<timeout>");
}

// The press travels through the X server and the shell's key grab instead of a call into its code.
// ASSERT_EQ returns from this helper alone, so after a failure the calling test still goes on.
void xdotool(std::vector<std::string> args, const fs::path& dir) {
  args.insert(args.begin(), "xdotool");
  auto done = voruduv_studio::testing::run_process(args, {}, dir);
  ASSERT_EQ(done.exit_code, 0) << done.err;
}

// One shell per process, as in the real one: the hotkey is grabbed once, on the suite's display.
class ShellHotkey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The service is in place before setup() runs, so notifications sent from then on can be
    // recorded.
    notifications_ = new FakeNotifications();
    pages_ = new httplib::Server();
    pages_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><body>page</body>", "text/html");
    });
    // Binding on this thread gives the port at once, which the URL below needs; the serving loop
    // then runs on a thread that is never joined.
    const int page_port = pages_->bind_to_any_port("127.0.0.1");
    new std::thread([] { pages_->listen_after_bind(); });
    root_ = new TempDir();
    // Nothing is started on this port here, so for the shell the studio is down until a test puts
    // a server there.
    studio_port_ = voruduv_studio::testing::free_port();
    desktop_capture::CaptureDeps deps;
    // The capture cell gets a share of this object through deps, while input_ lets the tests
    // unplug or silence the device later.
    input_ = std::make_shared<testing::FakeAudioInput>(testing::FakeInputSetup{});
    deps.input = input_;
    // Short attempts stand for the 30 s ones: the point is where they wait, not how long.
    deps.submit = {kAttempt, std::chrono::milliseconds(200), std::chrono::milliseconds(2000)};
    cell_ = std::make_shared<desktop_capture::CaptureCell>("desktop-t", root_->path(), studio_port_, "",
                                                           std::move(deps));
    const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/";
    app_ = new App(cell_, url, url + "settings");  // lives to the process end, like the shell's
    notifier_ = new voruduv_studio::transcribe_notify::TranscribeNotifier();
    ASSERT_TRUE(setup(*app_, notifier_->subscribe()));
    std::chrono::milliseconds ignored{0};
    // The button is put into the page by the shell's script, so once it is there the page has
    // loaded and the overlay can be read by the tests.
    ASSERT_TRUE(pump_until([] { return eval(view(), "!!document.getElementById('fw-capture-btn')") == "true"; },
                           ignored));
  }
  static WebKitWebView* view() { return app_->shell.find("main")->view; }
  static fs::path recovery() { return root_->path() / "staging" / "desktop-recovery"; }
  static void press() { xdotool({"key", "alt+super+r"}, root_->path()); }
  // The recorder is shared with other threads, so each look at it takes the cell's mutex. The lock
  // is gone again before the loop is pumped.
  static bool recording() {
    std::lock_guard lock(cell_->mutex);
    return cell_->capture.recording();
  }
  static desktop_capture::CaptureStatus status() {
    std::lock_guard lock(cell_->mutex);
    return cell_->capture.status();
  }
  // Pumps until the recorder says `on`.
  static bool reaches(bool on, int timeout_ms = 20000) {
    std::chrono::milliseconds ignored{0};
    return pump_until([&] { return recording() == on; }, ignored, timeout_ms);
  }
  // Keeps the loop turning instead of sleeping, so timers, events and D-Bus calls are still
  // handled. The inner timeout lies a second later than the wanted end: pump_for(300) ends by its
  // condition after 300 ms, well before the limit of 1300 ms.
  static void pump_for(int ms) {
    std::chrono::milliseconds ignored{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, ignored, ms + 1000);
  }

  // Handed to the cell as the first submit setting. The silent-studio test compares the longest
  // turn of the main loop with it.
  static constexpr std::chrono::milliseconds kAttempt{2000};
  static inline FakeNotifications* notifications_ = nullptr;
  static inline httplib::Server* pages_ = nullptr;
  static inline TempDir* root_ = nullptr;
  static inline uint16_t studio_port_ = 0;
  static inline std::shared_ptr<testing::FakeAudioInput> input_;
  static inline std::shared_ptr<desktop_capture::CaptureCell> cell_;
  static inline App* app_ = nullptr;
  static inline voruduv_studio::transcribe_notify::TranscribeNotifier* notifier_ = nullptr;
};

// Relies on a notification service that has shown nothing yet: it waits for the first entry to
// appear and expects that entry to have id 1. A test that notifies must therefore not come before
// it in the same process.
TEST_F(ShellHotkey, APressWithoutAMicrophoneSaysSoInTheOverlayAndANotificationThenRecordsOnceOneAppears) {
  input_->set_has_device(false);
  press();
  std::chrono::milliseconds ignored{0};
  ASSERT_TRUE(pump_until([] { return !notifications_->shown().empty(); }, ignored))
      << "no desktop notification";
  EXPECT_NE(notifications_->shown().back().find("No sound input was found"), std::string::npos)
      << notifications_->shown().back();
  // The "|| {}" yields an empty text while the banner does not exist, so the poll goes on instead
  // of failing with an exception.
  ASSERT_TRUE(pump_until([] {
    return eval(view(), "(document.getElementById('fw-capture-err') || {}).textContent || ''")
               .find("No sound input was found") != std::string::npos;
  }, ignored)) << eval(view(), "document.body.innerHTML");
  EXPECT_FALSE(recording());
  // A second failure replaces the notification instead of stacking another.
  const size_t first = notifications_->shown().size();
  press();
  ASSERT_TRUE(pump_until([&] { return notifications_->shown().size() > first; }, ignored));
  // The fake gave the first notification id 1, so a replacement has to name 1; a stacked one would
  // have sent 0.
  EXPECT_EQ(notifications_->replaced().back(), 1u);

  input_->set_has_device(true);
  press();
  ASSERT_TRUE(reaches(true));
  // The press that worked withdraws the notification and clears the banner.
  ASSERT_TRUE(pump_until([] { return !notifications_->closed().empty(); }, ignored));
  EXPECT_EQ(notifications_->closed().back(), 1u);
  ASSERT_TRUE(pump_until([] { return eval(view(), "!!document.getElementById('fw-capture-err')") == "false"; },
                         ignored));
  press();
  ASSERT_TRUE(reaches(false));
  // The hotkey that works is the one the page advertises.
  EXPECT_EQ(eval(view(), "document.getElementById('fw-capture-hint').textContent"), "\"Alt+Super+R\"");
  // After a stop, a press during the saving period starts nothing. Waiting out that limit plus 200
  // ms lets the next test's first press count as a start.
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
}

// A silent input is a warning while it lasts: its notification goes when the sound comes back,
// and when the recording ends.
TEST_F(ShellHotkey, TheNoSoundNotificationIsAWarningWithdrawnWhenSoundReturnsOrTheRecordingEnds) {
  std::chrono::milliseconds ignored{0};
  // Takes the number of notifications seen so far, so an older one with the same text does not
  // satisfy the wait. The fake joins summary and body with ": ", which is why the prefix spans
  // both.
  const auto silence_shown = [](size_t before) {
    const auto& shown = notifications_->shown();
    return shown.size() > before && shown.back().starts_with("Recording gets no sound: No sound comes from ");
  };
  input_->set_silent(true);
  press();
  ASSERT_TRUE(reaches(true));
  // Both rounds run on one recording, and their order matters: the second ends the recording that
  // the first needs to go on.
  for (const char* ending : {"sound returns", "recording ends"}) {
    SCOPED_TRACE(ending);
    const size_t before = notifications_->shown().size();
    // The first round is silent already; the second needs this because the first ended by bringing
    // the sound back.
    input_->set_silent(true);
    ASSERT_TRUE(pump_until([&] { return silence_shown(before); }, ignored, 15000))
        << ::testing::PrintToString(notifications_->shown());
    EXPECT_NE(notifications_->urgency().back(), 2) << "critical";
    const size_t closed = notifications_->closed().size();
    if (std::string(ending) == "sound returns") {
      input_->set_silent(false);
    } else {
      press();
      ASSERT_TRUE(reaches(false));
    }
    ASSERT_TRUE(pump_until([&] { return notifications_->closed().size() > closed; }, ignored, 10000));
    // Ids start at 1, so a 0 would mean that the shell withdrew something it had no id for.
    EXPECT_NE(notifications_->closed().back(), 0u);
  }
  // The input is shared by the suite, so it goes back to giving sound before the next test.
  input_->set_silent(false);
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
}

// A recording that reaches the length the studio transcribes is stopped and kept, with a word;
// here the limit is two seconds.
TEST_F(ShellHotkey, ARecordingAtTheLengthLimitIsStoppedKeptAndSaidSo) {
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
  // The App is shared too, so the 24 hour limit is put back at the end of the test.
  app_->recording_limit = std::chrono::seconds(2);
  const size_t shown = notifications_->shown().size();
  // Memos of earlier tests may still be waiting, since no studio has answered, so the check below
  // is for one more and not for exactly one.
  const size_t waiting = status().undelivered;
  press();
  ASSERT_TRUE(reaches(true));
  std::chrono::milliseconds ignored{0};
  ASSERT_TRUE(pump_until([] { return !recording(); }, ignored, 10000)) << "not stopped at the limit";
  ASSERT_TRUE(pump_until([&] { return notifications_->shown().size() > shown; }, ignored));
  // The text is expected to say 24 hours although the limit in force here is two seconds, so the
  // message must not be built from recording_limit.
  EXPECT_NE(notifications_->shown().back().find("Recording stopped at 24 hours"), std::string::npos)
      << notifications_->shown().back();
  EXPECT_EQ(status().undelivered, waiting + 1);
  app_->recording_limit = std::chrono::seconds(24 * 3600);
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
}

// An X key grab matches the exact set of modifiers, and Caps Lock and Num Lock count among them. A
// grab for Alt+Super alone would miss the press while either lock is on.
TEST_F(ShellHotkey, LockModifiersDoNotHideThePressAndAHeldKeyTogglesOnce) {
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    xdotool({"key", lock}, root_->path());
    press();
    // EXPECT lets the test go on after a failure, so the lock key below is still switched back and
    // the display is left as it was found.
    EXPECT_TRUE(reaches(true));
    press();
    EXPECT_TRUE(reaches(false));
    xdotool({"key", lock}, root_->path());
    pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
  }

  // Held for 1.5 s, the key repeats; one press is one toggle.
  std::error_code ec;
  // Counts the recordings on disk; a recovery directory that does not exist yet counts as 0.
  auto wavs = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(recovery(), ec)) n += entry.path().extension() == ".wav";
    return n;
  };
  const size_t before = wavs();
  xdotool({"keydown", "alt+super+r"}, root_->path());
  pump_for(1500);
  xdotool({"keyup", "alt+super+r"}, root_->path());
  pump_for(500);
  // Both checks are needed. Start, stop and start again would also leave the recorder running, but
  // with two new .wav files instead of one.
  EXPECT_TRUE(recording());
  EXPECT_EQ(wavs(), before + 1);
  press();
  EXPECT_TRUE(reaches(false));
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
}

TEST_F(ShellHotkey, AMemoRefusedWhileTheStudioIsDownIsDeliveredWhenItComesBackAndShownUntilThen) {
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
  const size_t waiting = status().undelivered;
  press();
  ASSERT_TRUE(reaches(true));
  // Gives the memo some length, since the shell drops a recording that is too short and then
  // nothing would wait for the studio.
  pump_for(700);
  press();
  ASSERT_TRUE(reaches(false));
  std::chrono::milliseconds ignored{0};
  ASSERT_TRUE(pump_until([&] {
    return eval(view(), "(document.getElementById('fw-capture-pending') || {}).textContent || ''")
               .find("waiting to reach the studio") != std::string::npos;
  }, ignored)) << eval(view(), "document.body.innerHTML");
  EXPECT_GT(status().undelivered, waiting);

  // Listens on the port the cell was given at the start, where connections found no server until
  // now.
  testing::FakeStudio studio(studio_port_);
  // Waits for zero and not for the earlier count, so memos left over from previous tests have to
  // arrive as well. The long timeout leaves room for the pauses between attempts.
  ASSERT_TRUE(pump_until([] { return status().undelivered == 0; }, ignored, 60000))
      << "not delivered within a minute of the studio coming back";
  EXPECT_FALSE(studio.requests().empty());
  ASSERT_TRUE(pump_until([] {
    return eval(view(), "!!document.getElementById('fw-capture-pending')") == "false";
  }, ignored));
}

TEST_F(ShellHotkey, AStopWaitingOnAStudioThatNeverAnswersLeavesTheWindowLiveAndSaysSaving) {
  pump_for(static_cast<int>(desktop_capture::kSavingLimit.count()) + 200);
  // Unlike a closed port, which refuses at once, this one accepts the connection and stays silent,
  // so a delivery attempt lasts until its own time limit.
  SilentStudio studio(studio_port_);
  const auto attempt = kAttempt;
  const fs::path recovery = ShellHotkey::recovery();
  const size_t wavs_before = files_ending(recovery, ".wav");
  std::chrono::milliseconds longest{0};
  press();
  // The new .wav file shows that recording has begun, and the count taken earlier keeps older
  // files out of it.
  ASSERT_TRUE(pump_until([&] { return files_ending(recovery, ".wav") == wavs_before + 1; }, longest))
      << "the press did not start a recording";
  const auto recording_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  pump_until([&] { return std::chrono::steady_clock::now() > recording_until; }, longest);

  // Drops what the start of the recording measured, so the limit checked at the end applies to the
  // stop and what follows it.
  longest = std::chrono::milliseconds(0);
  press();
  // The stop returns at once: the page says "saving" while the studio holds the upload.
  ASSERT_TRUE(pump_until([&] { return !recording(); }, longest, static_cast<int>(attempt.count()) / 2))
      << "the stop waited for the studio";
  ASSERT_TRUE(pump_until([&] {
    return eval(view(), "document.getElementById('fw-capture-lbl').textContent") == "\"\u2026 Saving\"";
  }, longest)) << eval(view(), "document.getElementById('fw-capture-lbl').textContent");
  // Counts over the whole directory, so memos of earlier tests must have been delivered by now;
  // the one left belongs to the upload being held.
  EXPECT_EQ(files_ending(recovery, ".recover.json"), 1u);
  // A press now, meant as a second "stop", starts nothing.
  press();
  pump_for(300);
  EXPECT_FALSE(recording());
  EXPECT_EQ(files_ending(recovery, ".wav"), wavs_before + 1);
  // A loaded machine can hold one turn for a while; the upload would hold it for 2 s.
  EXPECT_LT(longest, attempt) << "the main loop was held for " << longest.count() << " ms";
  // Lets the held attempt reach its time limit while the listener is still open, so it does not
  // carry over into what runs next.
  pump_for(static_cast<int>(attempt.count()));
}

// Another program holds Alt+Super+R when the shell starts: the owner is told once, and the shell
// takes the combination as soon as the other program lets it go.
TEST(ShellHotkeyTaken, ATakenHotkeyIsNotifiedOnceAndTakenWhenItIsFree) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Set up before the shell process starts, because the shell may notify soon after. The calls are
  // answered in this process, so the waits below have to pump the loop.
  FakeNotifications notifications;
  // Key grabs belong to an X client, so a connection of its own plays the other program.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode r = XKeysymToKeycode(other, XK_r);
  // Mod1 is usually Alt and Mod4 usually Super. While this client holds the combination, the X
  // server refuses the same grab to the shell.
  XGrabKey(other, r, Mod1Mask | Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // Waits until the server has handled the grab. Without it the request could still sit in the
  // output buffer when the shell tries for the key.
  XSync(other, False);

  TempDir home;
  const uint16_t port = voruduv_studio::testing::free_port();
  ASSERT_TRUE(voruduv_studio::utils::files::write_atomically(home / "shell.toml",
                                                             testing::write_test_config(home / "root", port)));
  testing::ShellProcess shell({"--config", (home / "shell.toml").string()}, {});
  // Searches everything the shell has printed so far, so a line counts no matter when it came.
  auto log_has = [&](const std::string& text) { return shell.out().find(text) != std::string::npos; };
  std::chrono::milliseconds ignored{0};
  ASSERT_TRUE(pump_until([&] { return log_has("capture toggle offered"); }, ignored, 60000)) << shell.diagnostics();
  EXPECT_TRUE(log_has("until the hotkey is free")) << shell.diagnostics();
  EXPECT_FALSE(log_has("capture hotkey registered")) << shell.diagnostics();
  ASSERT_TRUE(pump_until([&] { return !notifications.shown().empty(); }, ignored, 10000)) << shell.diagnostics();
  EXPECT_NE(notifications.shown().front().find("Recording hotkey taken"), std::string::npos)
      << notifications.shown().front();
  EXPECT_NE(notifications.shown().front().find("voruduv-shell --toggle"), std::string::npos)
      << notifications.shown().front();

  // From here the combination is free, and the shell has to notice this by itself, as nothing
  // tells it.
  XUngrabKey(other, r, Mod1Mask | Mod4Mask, DefaultRootWindow(other));
  XCloseDisplay(other);
  ASSERT_TRUE(pump_until([&] { return log_has("capture hotkey registered"); }, ignored, 20000)) << shell.diagnostics();
  // The condition never holds, so this pumps for a full second and gives an unwanted second
  // notification time to arrive.
  pump_until([] { return false; }, ignored, 1000);
  EXPECT_EQ(notifications.shown().size(), 1u) << ::testing::PrintToString(notifications.shown());
  // The hotkey the shell now holds is the one it says it holds.
  xdotool({"key", "alt+super+r"}, home.path());
  // Either line proves that the press reached the shell. A failed toggle counts as well, because
  // this process is not given the fake input and may find no microphone.
  EXPECT_TRUE(pump_until([&] { return log_has("hotkey capture toggle failed") || log_has("desktop capture hotkey fired"); },
                         ignored, 20000))
      << shell.diagnostics();
  // The shell has to handle the signal and exit with 0; a process killed by it would not report
  // that.
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait_exit(30), 0) << shell.diagnostics();
}

}  // namespace
}  // namespace voruduv_shell
