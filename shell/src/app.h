#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_capture/capture.h"
#include "transcribe_notify.h"
#include "utils/error.h"
#include "window_shell.h"

namespace voruduv_shell {

class Tray;

// The tray icon, registered as managed state once the setup hook built it.
struct TrayHandle {
  std::shared_ptr<Tray> tray;
};

// The capture hotkey as the owner is shown it: its label when registered, else why not and
// what to do instead.
struct HotkeyState {
  mutable std::mutex mutex;
  bool registered = false;     // guarded by mutex
  std::string label;           // guarded by mutex: the keys, as the pages show them
  std::string problem;         // guarded by mutex
  bool told = false;           // guarded by mutex: the owner was notified of the problem
};

// Everything the shell runs around its window. Built on the main thread before the main loop;
// lives until the process ends by _exit.
struct App {
  App(std::shared_ptr<desktop_capture::CaptureCell> capture, std::string root_url,
      std::string settings_url);

  window_shell::WindowShell shell;
  const std::string root_url;
  const std::string settings_url;
  // Page commands: a toggle may hold its thread for a whole upload.
  window_shell::WorkerPool commands{4};
  // Hotkey toggles and the quit's last stop, one at a time and in order, off the GTK thread.
  window_shell::WorkerPool capture_worker{1};
  // The badge task, the level emitter, the recovery drain and the instance listener.
  std::vector<std::jthread> threads;
  HotkeyState hotkey;
  // A recording still running at this length is stopped, with a word to the owner: the studio
  // transcribes no more than 24 hours.
  std::chrono::seconds recording_limit{24 * 3600};
  // The "Record"/"Stop" item of the menu bar. Main thread.
  GtkWidget* record_item = nullptr;
  // The failure notification on screen, replaced by the next failure and withdrawn by the next
  // success.
  std::mutex notice_mutex;
  uint32_t failure_notice = 0;  // guarded by notice_mutex
  // The "no sound" notification: wanted while the input stays silent, withdrawn when sound
  // comes back or the recording ends.
  bool silence_wanted = false;  // guarded by notice_mutex
  uint32_t silence_notice = 0;  // guarded by notice_mutex

  std::shared_ptr<desktop_capture::CaptureCell> capture() const;
};

// The setup hook: creates the window "main" with the overlay, wires its events and the badge,
// starts the level emitter, builds the tray, starts the recovery drain, then registers the
// hotkey (a hotkey that cannot be registered is a warning). Main thread.
voruduv_studio::Status setup(App& app, voruduv_studio::transcribe_notify::TranscribeNotifier::Receiver receiver);

// The menu bar: Ostrelle (About, Settings…, Hide, Quit), Edit, Window.
GtkWidget* build_app_menu(App& app, GtkAccelGroup* accelerators);

// Loads /settings into the main window, hidden or not, without showing it.
void open_settings(App& app);

// Shows, un-minimises and focuses the main window. Main thread.
void show_main(App& app);

// Tells every page the capture state and updates the tray, both queued on the main thread in
// call order. The caller holds the capture lock. Safe from any thread.
void publish_state(App& app, const desktop_capture::CaptureStatus& status);

// The state as the pages get it: {"recording","saving","starting","undelivered","refused",
// "refusal","hotkey","hotkey_problem"}.
voruduv_studio::utils::json::Json state_json(App& app, const desktop_capture::CaptureStatus& status);

// A press that recorded nothing: the overlay shows why ("capture://error") and the desktop
// notification service says it, for an owner whose window is hidden, in place of the last such
// notification. Safe from any thread.
void report_failure(App& app, const std::string& message);

// A press that did what it should: the overlay clears its failure and shows `notice` when there
// is one ("capture://ok"), and the failure notification is withdrawn. Safe from any thread.
void report_success(App& app, const std::string& notice = {});

// Something the owner must hear while recording goes on: in the overlay ("capture://notice")
// and as a notification. Safe from any thread.
void report_notice(App& app, const std::string& summary, const std::string& message);

// The running recording's input gives no sound (`silent`), or gives it again: the overlay and a
// notification say so while it lasts; the notification is withdrawn when it ends. Safe from any
// thread; calls in order from one thread keep their order.
void report_silence(App& app, bool silent);

// Withdraws the shell's notifications still on screen; before the process ends.
void withdraw_notices(App& app);

// One toggle from any source, on the calling (worker) thread: a press during a start is taken
// as its stop at once; else, under the capture lock, "starting" is shown, the capture toggled,
// and the state queued before the lock is released; the outcome is shown to the owner.
voruduv_studio::Result<desktop_capture::ToggleResult> run_toggle(App& app, bool from_button);

// A toggle from the desktop (hotkey, tray, menu, `--toggle`): a press during a start is taken at
// once, the rest runs on the capture worker in order. Safe from any thread.
void toggle_soon(App& app, bool from_button);

// After a start: stops the recording `uuid` once it reaches `recording_limit`, unless it ended
// before, and tells the owner.
void schedule_limit_stop(App& app, std::string uuid);

// After a stop: publishes the state again once the saving limit has passed.
void schedule_saving_end(App& app);

// Answers the page commands get_capture_state and toggle_desktop_capture. Main thread; the work
// runs on the command pool.
void handle_command(App& app, const std::string& command, window_shell::Reply reply);

// Ends the process with status 0 after a running recording was stopped and delivered (or kept
// with its sidecar). Safe from any thread and from a signal's watcher.
void request_quit(App& app);

// Flushes the logs and ends the process at once, without running static destructors under the
// studio's threads.
[[noreturn]] void quit_now(int status);

}  // namespace voruduv_shell
