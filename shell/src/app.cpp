/*
 * Connects the main window, tray, hotkey and page commands to one shared audio capture, and sends
 * its state back to the pages, tray and menu. A press ends up in run_toggle, which changes the
 * capture under the cell's mutex, publishes the new state and sets the timers that follow from it.
 * Slow work runs on the capture_worker and commands queues, while GTK updates and timers are
 * posted to the main thread. Where locks nest, the capture mutex is taken first, then the hotkey
 * or notice mutex; the reverse order could deadlock. The App is captured by reference in queued
 * tasks and timers, so it must outlive them.
 */
#include "app.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>

#include "app_context.h"
#include "hotkey.h"
#include "level_emitter.h"
#include "notify.h"
#include "overlay.h"
#include "tray.h"
#include "utils/log.h"
#include "window_events.h"

namespace voruduv_shell {

using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;
namespace json = voruduv_studio::utils::json;

App::App(std::shared_ptr<desktop_capture::CaptureCell> capture, std::string root,
         std::string settings)
    : shell(app_context::command_allowed, [this](const std::string& command, window_shell::Reply reply) {
        handle_command(*this, command, std::move(reply));
      }),
      root_url(std::move(root)),
      settings_url(std::move(settings)) {
  // Registered in the constructor body, so capture() finds the cell as soon as the App exists;
  // without it capture() aborts.
  shell.state().manage(std::move(capture));
}

std::shared_ptr<desktop_capture::CaptureCell> App::capture() const {
  auto cell = const_cast<App*>(this)->shell.state().try_get<desktop_capture::CaptureCell>();
  if (!cell) std::abort();  // registered before anything can ask for it
  return cell;
}

// Builds the window first, because the events wired next need it; a window that cannot be created
// is the one failure returned from here. The capture cell must already be registered, as it is by
// the constructor.
Status setup(App& app, voruduv_studio::transcribe_notify::TranscribeNotifier::Receiver receiver) {
  window_shell::WindowOptions options;
  options.label = app_context::kMainWindow;
  options.title = app_context::kProductName;
  options.url = app.root_url;
  options.width = 1100;
  options.height = 820;
  options.init_script = overlay::script();
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  options.menu_bar = build_app_menu(app, accelerators);
  auto window = app.shell.create_window(options);
  if (!window) return wrap(std::move(window), "creating the main window");
  gtk_window_add_accel_group((*window)->window, accelerators);
  // The window holds its own reference to the group by now, so the one from gtk_accel_group_new is
  // given up.
  g_object_unref(accelerators);

  wire_window_events(app, **window, std::move(receiver));
  spawn_level_emitter(app);
  auto tray = Tray::create({[&app] { show_main(app); }, [&app] { request_quit(app); },
                           [&app] { toggle_soon(app, true); }});
  // Kept in the shell's state so that publish_state can find it. The tray inside may be empty,
  // which is why publish_state tests both the handle and its tray.
  app.shell.state().manage(std::make_shared<TrayHandle>(TrayHandle{tray}));

  // Every delivery attempt and queued memo shows in the pages and the tray; off the delivery
  // thread, which must not wait for the capture lock.
  app.capture()->capture.set_delivery_listener([&app] {
    app.commands.submit([&app] {
      // The status is read when this task runs, not when the listener was called, so a late task
      // still publishes the current state.
      auto cell = app.capture();
      std::lock_guard lock(cell->mutex);
      publish_state(app, cell->capture.status());
    });
  });
  // The drain starts before the hotkey exists, so a press waits for it on the capture lock.
  app.threads.emplace_back([cell = app.capture()](std::stop_token) {
    // Held for the whole drain, so status readers wait for it as well as presses. The thread has
    // its own share of the cell.
    std::lock_guard lock(cell->mutex);
    cell->capture.drain_recovery();
  });
  offer_capture_hotkey(app);
  return {};
}

// Handles a window that is hidden, minimised or behind others, in that order. Does nothing when
// the main window is not found.
void show_main(App& app) {
  window_shell::Window* window = app.shell.find(app_context::kMainWindow);
  if (window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window->window));
  gtk_window_deiconify(window->window);
  gtk_window_present(window->window);
}

// Builds the payload for both the state event and the get_capture_state reply, so the pages read
// one format. It locks the hotkey mutex, often while the caller holds the capture mutex. The
// refusal text is present only when something was refused, and hotkey_problem only when hotkey is
// null.
json::Json state_json(App& app, const desktop_capture::CaptureStatus& status) {
  json::Json payload = json::Json::object();
  payload["recording"] = status.recording;
  payload["saving"] = status.saving;
  payload["starting"] = status.starting;
  payload["stopping"] = status.stopping;
  payload["undelivered"] = status.undelivered;
  payload["refused"] = status.refused;
  if (status.refused > 0) payload["refusal"] = status.refusal;
  std::lock_guard lock(app.hotkey.mutex);
  if (app.hotkey.registered) {
    payload["hotkey"] = app.hotkey.label;
  } else {
    payload["hotkey"] = nullptr;
    payload["hotkey_problem"] = app.hotkey.problem;
  }
  return payload;
}

// Emits to the pages from the calling thread, then posts the tray and menu changes to the main
// thread with a copy of the status. Callers that hold the capture lock across this call keep the
// updates in the order of the changes.
void publish_state(App& app, const desktop_capture::CaptureStatus& status) {
  app.shell.emit("capture://state", state_json(app, status));
  window_shell::post_to_main([&app, status] {
    if (auto handle = app.shell.state().try_get<TrayHandle>(); handle && handle->tray) {
      handle->tray->set_recording(status.recording);
      std::string tip = app_context::kProductName;
      // The first match wins, so a stop taken during a start reads as stopping. The counts are
      // added after it: recording with one undelivered memo gives "recording", then "1 memo
      // waiting to reach the studio".
      if (status.stopping) tip += " \u2014 stopping";
      else if (status.starting) tip += " \u2014 starting";
      else if (status.recording) tip += " \u2014 recording";
      else if (status.saving) tip += " \u2014 saving";
      if (status.undelivered > 0) {
        tip += fmt::format(" \u2014 {} memo{} waiting to reach the studio", status.undelivered,
                           status.undelivered == 1 ? "" : "s");
      }
      if (status.refused > 0) {
        tip += fmt::format(" \u2014 {} memo{} refused by the studio", status.refused,
                           status.refused == 1 ? "" : "s");
      }
      handle->tray->set_tooltip(tip);
    }
    if (app.record_item != nullptr) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(app.record_item), status.recording ? "Stop Recording" : "Record");
    }
  });
}

// Tells the pages at once and leaves the desktop notification to the commands queue. The returned
// id is kept so that a later success or the quit can withdraw it.
void report_failure(App& app, const std::string& message) {
  json::Json payload = json::Json::object();
  payload["message"] = message;
  app.shell.emit("capture://error", payload);
  app.commands.submit([&app, message] {
    std::lock_guard lock(app.notice_mutex);
    app.failure_notice =
        notify::send("Recording did not start", message, app.failure_notice, notify::Urgency::kCritical);
  });
}

// An empty notice is sent as JSON null. Exchanging the stored id for 0 means the same notification
// is not withdrawn twice.
void report_success(App& app, const std::string& notice) {
  json::Json payload = json::Json::object();
  payload["notice"] = notice.empty() ? json::Json() : json::Json(notice);
  app.shell.emit("capture://ok", payload);
  app.commands.submit([&app] {
    std::lock_guard lock(app.notice_mutex);
    notify::withdraw(std::exchange(app.failure_notice, 0));
  });
}

void report_notice(App& app, const std::string& summary, const std::string& message) {
  json::Json payload = json::Json::object();
  payload["message"] = message;
  app.shell.emit("capture://notice", payload);
  app.commands.submit([summary, message] { notify::send(summary, message); });
}

// Records the wanted state at once; the queued tasks compare against it when they run. If sound
// returns before the warning is sent, the warning is dropped, and if silence returns before the
// withdrawal runs, the notification stays.
void report_silence(App& app, bool silent) {
  {
    std::lock_guard lock(app.notice_mutex);
    app.silence_wanted = silent;
  }
  if (!silent) {
    app.commands.submit([&app] {
      std::lock_guard lock(app.notice_mutex);
      if (!app.silence_wanted) notify::withdraw(std::exchange(app.silence_notice, 0));
    });
    return;
  }
  app.commands.submit([&app] {
    std::string name;
    {
      auto cell = app.capture();
      std::lock_guard lock(cell->mutex);
      // The recording may have ended while this task was queued, and then there is nothing to warn
      // about. The lock is released after the name is read, before the notice mutex is taken.
      if (!cell->capture.recording()) return;
      name = cell->capture.input_name();
    }
    spdlog::warn("recording gets no sound {}", kv("device", name));
    const std::string message = desktop_capture::silence_text(name);
    json::Json payload = json::Json::object();
    payload["message"] = message;
    app.shell.emit("capture://notice", payload);
    // Under the lock, so a withdrawal that came meanwhile either stops it or follows it.
    std::lock_guard lock(app.notice_mutex);
    if (!app.silence_wanted) return;
    app.silence_notice = notify::send("Recording gets no sound", message, app.silence_notice);
  });
}

void withdraw_notices(App& app) {
  std::lock_guard lock(app.notice_mutex);
  // Cleared before the withdrawal, so a silence warning still in the queue finds it false and is
  // not sent afterwards.
  app.silence_wanted = false;
  notify::withdraw(std::exchange(app.silence_notice, 0));
  notify::withdraw(std::exchange(app.failure_notice, 0));
}

namespace {

// The pages and the tray learn at once that the stop was taken, not when the input opens.
bool take_stop_while_starting(App& app) {
  auto cell = app.capture();
  // Called without the cell's mutex: run_toggle holds that mutex throughout a start, so locking
  // here would delay the stop until the start was over.
  if (!cell->capture.stop_if_starting([&app](const desktop_capture::CaptureStatus& status) {
        publish_state(app, status);
      })) {
    return false;
  }
  spdlog::info("stop pressed while the recording was starting");
  return true;
}

}  // namespace

// Starts or stops the recording and blocks until the capture has answered, so it belongs on a
// worker and not on the main thread. The caller must not hold the capture mutex. Failures are
// already reported to the user here; callers only log them or answer their page.
voruduv_studio::Result<desktop_capture::ToggleResult> run_toggle(App& app, bool from_button) {
  using Kind = desktop_capture::ToggleResult::Kind;
  auto cell = app.capture();
  if (take_stop_while_starting(app)) return desktop_capture::ToggleResult{Kind::kStopPressed, {}};
  std::unique_lock lock(cell->mutex);
  // A start is announced before toggle runs, because opening the input can take time. Only this
  // copy of the status is changed, and a press while recording or saving is not announced as a
  // start.
  if (!cell->capture.recording() && !cell->capture.saving()) {
    auto starting = cell->capture.status();
    starting.starting = true;
    publish_state(app, starting);
  }
  auto result = cell->capture.toggle(from_button);
  if (!result) {
    // Publishes the real status, which replaces the starting state announced above.
    publish_state(app, cell->capture.status());
    lock.unlock();
    report_failure(app, desktop_capture::failure_words(result.error()));
    return result;
  }
  // Queued while the lock is held, so the pages see the states in the order they happened.
  publish_state(app, cell->capture.status());
  lock.unlock();
  report_success(app, result->kind == Kind::kTooShort ? "Too short \u2014 nothing was kept" : "");
  // A running recording gets the length limit under its own uuid; any other result gets the timer
  // that ends the saving state.
  if (!result->recording()) schedule_saving_end(app);
  if (result->recording()) schedule_limit_stop(app, cell->capture.recording_uuid());
  return result;
}

// Stops the recording with this uuid once the limit has passed. The timer is not cancelled when
// the recording ends earlier; the uuid check makes it harmless. If A is stopped after an hour and
// B is running when A's timer fires, the uuids differ and B goes on.
void schedule_limit_stop(App& app, std::string uuid) {
  struct Limit {
    App* app;
    std::string uuid;
  };
  auto* limit = new Limit{&app, std::move(uuid)};
  window_shell::post_to_main([limit] {
    // The timer takes an unsigned 32-bit count of milliseconds. A limit of 24 hours is 86,400,000
    // and fits; one beyond about 49 days would wrap.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit->app->recording_limit);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms.count()), +[](gpointer data) -> gboolean {
      auto* due = static_cast<Limit*>(data);
      App& shell = *due->app;
      // Toggling may block, so it leaves the main thread. The uuid is copied into the task because
      // GLib frees the Limit through the destroy function once this callback removes the timer.
      shell.capture_worker.submit([&shell, uuid = due->uuid] {
        {
          auto cell = shell.capture();
          std::lock_guard lock(cell->mutex);
          if (cell->capture.recording_uuid() != uuid) return;  // stopped by the owner meanwhile
        }
        // The block above has released the capture mutex, which run_toggle takes for itself.
        auto stopped = run_toggle(shell, false);
        spdlog::info("recording stopped at its length limit {}",
                     kv("result", stopped ? desktop_capture::toggle_result_debug(*stopped) : stopped.error().message()));
        report_notice(shell, "Recording stopped",
                      "Recording stopped at 24 hours, the longest the studio transcribes; it is being saved. "
                      "Press again to record more.");
      });
      return G_SOURCE_REMOVE;
    }, limit, [](gpointer data) { delete static_cast<Limit*>(data); });
  });
}

// Returns without waiting for the capture, so the tray can call it from the main thread. The
// outcome is only logged, since run_toggle has already told the user.
void toggle_soon(App& app, bool from_button) {
  // Taken here, not behind the start on the worker, so the stop is the moment of the press.
  if (take_stop_while_starting(app)) return;
  app.capture_worker.submit([&app, from_button] {
    auto result = run_toggle(app, from_button);
    // The key bound in the desktop's settings counts as the hotkey.
    if (!result) {
      spdlog::warn("{} {}", from_button ? "capture toggle failed" : "hotkey capture toggle failed",
                   kv("error", result.error().message()));
      return;
    }
    spdlog::info("{} {}", from_button ? "desktop capture toggled" : "desktop capture hotkey fired",
                 kv("result", desktop_capture::toggle_result_debug(*result)));
  });
}

// Answers a page's command. The two known commands move the reply into a queued task, so the
// answer comes later from there; an unknown command is rejected at once on the calling thread.
void handle_command(App& app, const std::string& command, window_shell::Reply reply) {
  if (command == "get_capture_state") {
    app.commands.submit([&app, reply = std::move(reply)] {
      auto cell = app.capture();
      desktop_capture::CaptureStatus status;
      {
        // Locked just long enough to copy the status; building and sending the JSON does not hold
        // up the capture.
        std::lock_guard lock(cell->mutex);
        status = cell->capture.status();
      }
      reply.resolve(json::dump(state_json(app, status)));
    });
    return;
  }
  if (command == "toggle_desktop_capture") {
    app.commands.submit([&app, reply = std::move(reply)] {
      auto result = run_toggle(app, true);
      if (!result) {
        reply.reject(desktop_capture::failure_words(result.error()));
        return;
      }
      reply.resolve(desktop_capture::toggle_result_json(*result));
    });
    return;
  }
  reply.reject("command " + command + " not found");
}

// The extra 100 ms puts the reading after the limit rather than right on it. The timer is not
// cancelled by a new recording: it publishes whatever the status is by then, so an outdated one
// does no damage.
void schedule_saving_end(App& app) {
  // The saving state ends by itself at its limit; the pages learn it then.
  const auto after = desktop_capture::kSavingLimit + std::chrono::milliseconds(100);
  window_shell::post_to_main([&app, after] {
    g_timeout_add(static_cast<guint>(after.count()), +[](gpointer data) -> gboolean {
      App& shell = *static_cast<App*>(data);
      shell.commands.submit([&shell] {
        auto cell = shell.capture();
        std::lock_guard lock(cell->mutex);
        publish_state(shell, cell->capture.status());
      });
      return G_SOURCE_REMOVE;
    }, &app);
  });
}

// Queued on the capture worker, so a toggle already running there finishes first. The capture
// mutex is then held until the process ends, which keeps another press from starting a recording
// in between.
void request_quit(App& app) {
  app.capture_worker.submit([&app] {
    auto cell = app.capture();
    std::lock_guard lock(cell->mutex);
    if (cell->capture.recording()) {
      // Calls the capture directly, because run_toggle would lock the mutex already held here and
      // set timers that have no time to fire.
      auto result = cell->capture.toggle(false);
      if (result) {
        // The memo is safe on disk with its sidecar; its first attempt gets its time before the
        // process ends, and the next launch delivers it when that fails.
        if (result->kind == desktop_capture::ToggleResult::Kind::kStoppedAndSubmitted) {
          // Waits at most 40 seconds. The delivery thread can still proceed, because its listener
          // passes the status update to the commands queue instead of taking the lock held here.
          cell->capture.delivery().wait_first_attempt(
              result->entry_id, std::chrono::steady_clock::now() + std::chrono::seconds(40));
        }
        spdlog::info("recording stopped for quit {}",
                     kv("result", desktop_capture::toggle_result_debug(*result)));
      } else {
        spdlog::warn("stopping the recording for quit failed {}", kv("error", result.error().message()));
      }
    }
    // Called directly, since a task queued now might not run before the exit. A failed stop does
    // not prevent the quit.
    withdraw_notices(app);
    quit_now(0);
  });
}

// Ends the process without running destructors or exit handlers, so it does not wait for threads
// still at work. That also skips the usual flushing of buffers, which is why the log and both
// output streams are flushed by hand first.
void quit_now(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace voruduv_shell
