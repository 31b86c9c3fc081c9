#include "hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <spdlog/spdlog.h>
// Xlib names a type with a macro that would rewrite ours.
#undef Status

#include <vector>

#include "utils/log.h"

namespace voruduv_shell {

using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

namespace {

constexpr unsigned kHotkeyMods = Mod1Mask | Mod4Mask;

struct Grab {
  App* app = nullptr;
  Display* display = nullptr;
  KeyCode keycode = 0;
  unsigned ignored = 0;  // the lock modifiers' masks
  bool held = false;     // main thread only
};

// The modifier mask a lock key sets, or 0 when the keyboard has none.
unsigned mask_of(Display* display, KeySym lock) {
  const KeyCode code = XKeysymToKeycode(display, lock);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// Every combination of the lock masks.
std::vector<unsigned> lock_variants(unsigned ignored) {
  std::vector<unsigned> out{0};
  for (unsigned bit = 1; bit != 0 && bit <= ignored; bit <<= 1) {
    if ((ignored & bit) == 0) continue;
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) out.push_back(out[i] | bit);
  }
  return out;
}

GdkFilterReturn on_xevent(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* grab = static_cast<Grab*>(data);
  auto* event = static_cast<XEvent*>(raw);
  if ((event->type != KeyPress && event->type != KeyRelease) || event->xkey.keycode != grab->keycode) {
    return GDK_FILTER_CONTINUE;
  }
  if (event->type == KeyRelease) {
    grab->held = false;
    return GDK_FILTER_REMOVE;
  }
  if ((event->xkey.state & ~grab->ignored & 0xFF) != kHotkeyMods) return GDK_FILTER_CONTINUE;
  // A held key repeats its press; only the first one until the release counts.
  if (grab->held) return GDK_FILTER_REMOVE;
  grab->held = true;
  App& app = *grab->app;
  app.capture_worker.submit([&app] { hotkey_toggle(app); });
  return GDK_FILTER_REMOVE;
}

}  // namespace

void hotkey_toggle(App& app) {
  auto cell = app.capture();
  std::unique_lock lock(cell->mutex);
  auto result = cell->capture.toggle(false);
  if (!result) {
    lock.unlock();
    spdlog::warn("hotkey capture toggle failed {}", kv("error", result.error().message()));
    report_failure(app, result.error().message());
    return;
  }
  publish_state(app, cell->capture.status());
  lock.unlock();
  if (!result->recording()) schedule_saving_end(app);
  spdlog::info("desktop capture hotkey fired {}",
               kv("result", desktop_capture::toggle_result_debug(*result)));
}

Status register_capture_hotkey(App& app) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) {
    return voruduv_studio::fail(ErrorKind::kUnavailable, "global hotkeys need an X11 display");
  }
  auto* grab = new Grab();  // lives as long as the filter, for the rest of the process
  grab->app = &app;
  grab->display = GDK_DISPLAY_XDISPLAY(gdk);
  grab->keycode = XKeysymToKeycode(grab->display, XK_r);
  if (grab->keycode == 0) {
    delete grab;
    return voruduv_studio::fail(ErrorKind::kUnavailable, "the keyboard has no R key");
  }
  grab->ignored = LockMask | mask_of(grab->display, XK_Num_Lock) | mask_of(grab->display, XK_Scroll_Lock);
  // Repeats then come as presses without releases between them.
  XkbSetDetectableAutoRepeat(grab->display, True, nullptr);

  const Window root = DefaultRootWindow(grab->display);
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned locks : lock_variants(grab->ignored)) {
    XGrabKey(grab->display, grab->keycode, kHotkeyMods | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(grab->display, False);
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned locks : lock_variants(grab->ignored)) {
      XUngrabKey(grab->display, grab->keycode, kHotkeyMods | locks, root);
    }
    XSync(grab->display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    delete grab;
    return voruduv_studio::fail(ErrorKind::kConflict,
                                std::string("registering ") + kCaptureHotkeyLabel +
                                    ": the key combination is taken by another program");
  }
  gdk_window_add_filter(gdk_get_default_root_window(), on_xevent, grab);
  return {};
}

}  // namespace voruduv_shell
