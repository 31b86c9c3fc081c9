#include "hotkey.h"

#include <gdk/gdkx.h>
#include <keybinder.h>
#include <spdlog/spdlog.h>
// Xlib names a type with a macro that would rewrite ours.
#undef Status

#include "utils/log.h"

namespace voruduv_shell {

using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

void hotkey_toggle(App& app) {
  auto cell = app.capture();
  std::lock_guard lock(cell->mutex);
  auto result = cell->capture.toggle(false);
  if (!result) {
    spdlog::warn("hotkey capture toggle failed {}", kv("error", result.error().message()));
    return;
  }
  apply_tray_icon(app, result->recording());
  spdlog::info("desktop capture hotkey fired {}",
               kv("result", desktop_capture::toggle_result_debug(*result)));
}

Status register_capture_hotkey(App& app) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return voruduv_studio::fail(ErrorKind::kUnavailable, "global hotkeys need an X11 display");
  }
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  const bool bound = keybinder_bind(
      kCaptureHotkey,
      +[](const char*, void* data) {
        App& shell = *static_cast<App*>(data);
        shell.capture_worker.submit([&shell] { hotkey_toggle(shell); });
      },
      &app);
  if (!bound) {
    return voruduv_studio::fail(ErrorKind::kConflict,
                                std::string("registering ") + kCaptureHotkey + ": the key combination is taken");
  }
  return {};
}

}  // namespace voruduv_shell
