#include "app.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>

#include "app_context.h"
#include "hotkey.h"
#include "level_emitter.h"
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
  shell.state().manage(std::move(capture));
}

std::shared_ptr<desktop_capture::CaptureCell> App::capture() const {
  auto cell = const_cast<App*>(this)->shell.state().try_get<desktop_capture::CaptureCell>();
  if (!cell) std::abort();  // registered before anything can ask for it
  return cell;
}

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
  g_object_unref(accelerators);

  wire_window_events(app, **window, std::move(receiver));
  spawn_level_emitter(app);
  auto tray = Tray::create({[&app] { show_main(app); }, [&app] { request_quit(app); }});
  app.shell.state().manage(std::make_shared<TrayHandle>(TrayHandle{tray}));

  // The drain starts before the hotkey exists, so a press waits for it on the capture lock.
  app.threads.emplace_back([cell = app.capture()](std::stop_token) {
    std::lock_guard lock(cell->mutex);
    cell->capture.drain_recovery();
  });
  if (auto hotkey = register_capture_hotkey(app); !hotkey) {
    spdlog::warn("capture hotkey unavailable; the record button still works {}",
                 kv("error", hotkey.error().message()));
  } else {
    spdlog::info("capture hotkey registered {}", kv("keys", kCaptureHotkey));
  }
  return {};
}

void show_main(App& app) {
  window_shell::Window* window = app.shell.find(app_context::kMainWindow);
  if (window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window->window));
  gtk_window_deiconify(window->window);
  gtk_window_present(window->window);
}

void apply_tray_icon(App& app, bool recording) {
  json::Json payload = json::Json::object();
  payload["recording"] = recording;
  app.shell.emit("capture://state", payload);
  window_shell::post_to_main([&app, recording] {
    if (auto handle = app.shell.state().try_get<TrayHandle>(); handle && handle->tray) {
      handle->tray->set_recording(recording);
    }
  });
}

void handle_command(App& app, const std::string& command, window_shell::Reply reply) {
  if (command == "get_capture_state") {
    app.commands.submit([&app, reply = std::move(reply)] {
      auto cell = app.capture();
      bool recording = false;
      {
        std::lock_guard lock(cell->mutex);
        recording = cell->capture.recording();
      }
      reply.resolve(recording ? "{\"recording\":true}" : "{\"recording\":false}");
    });
    return;
  }
  if (command == "toggle_desktop_capture") {
    app.commands.submit([&app, reply = std::move(reply)] {
      auto cell = app.capture();
      std::unique_lock lock(cell->mutex);
      auto result = cell->capture.toggle(true);
      if (!result) {
        lock.unlock();
        reply.reject(result.error().outermost());
        return;
      }
      // Queued while the lock is held, so the pages see the states in the order they happened.
      apply_tray_icon(app, result->recording());
      lock.unlock();
      reply.resolve(desktop_capture::toggle_result_json(*result));
    });
    return;
  }
  reply.reject("command " + command + " not found");
}

void request_quit(App& app) {
  app.capture_worker.submit([&app] {
    auto cell = app.capture();
    std::lock_guard lock(cell->mutex);
    if (cell->capture.recording()) {
      auto result = cell->capture.toggle(false);
      if (result) {
        spdlog::info("recording stopped for quit {}",
                     kv("result", desktop_capture::toggle_result_debug(*result)));
      } else {
        spdlog::warn("stopping the recording for quit failed {}", kv("error", result.error().message()));
      }
    }
    quit_now(0);
  });
}

void quit_now(int status) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace voruduv_shell
