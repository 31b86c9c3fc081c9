/*
 * Offers the owner a global key that toggles the capture. It first tries to grab the key on the X
 * display, where an event filter turns each physical press into one toggle. If another program
 * holds the combination, a timer keeps trying; if grabs cannot work here at all, the desktop's
 * shortcut portal is asked instead. Each outcome is stored in the app's hotkey state under its
 * mutex, and a later success also republishes the capture status so that the new state gets out.
 */
#include "hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <spdlog/spdlog.h>
// Xlib names a type with a macro that would rewrite ours.
#undef Status

#include <cstdlib>
#include <vector>

#include "notify.h"
#include "shortcut_portal.h"

#include "utils/log.h"

namespace voruduv_shell {

using voruduv_studio::ErrorKind;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;

namespace {

// Mod1 and Mod4 are where Alt and Super usually sit; together the masks are 0x48.
constexpr unsigned kHotkeyMods = Mod1Mask | Mod4Mask;

// What the event filter needs to recognise the key. It is filled before the filter is installed,
// and afterwards only `held` changes.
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
  // Empty slots in the modifier map hold 0, so searching for a missing key's code would match one
  // of them.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is one row of max_keypermod codes per modifier. A match in row 4 gives 1 << 4 =
      // 0x10, which is Mod2.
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
  // Each lock bit doubles the list: for 0x12 it grows from {0} to {0, 0x02} and then to {0, 0x02,
  // 0x10, 0x12}. The test for 0 ends the loop if the shift runs off the top bit.
  for (unsigned bit = 1; bit != 0 && bit <= ignored; bit <<= 1) {
    if ((ignored & bit) == 0) continue;
    // The length is taken first because the loop appends to the list it reads.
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
  // Modifiers are not checked on release: the owner may let go of Alt before R, and `held` would
  // then stay set and swallow the next press.
  if (event->type == KeyRelease) {
    grab->held = false;
    return GDK_FILTER_REMOVE;
  }
  // The low eight bits are the modifiers; those above are mouse buttons and the keyboard group.
  // With Caps Lock and Num Lock on, state 0x5A less the ignored 0x12 leaves 0x48, a match.
  if ((event->xkey.state & ~grab->ignored & 0xFF) != kHotkeyMods) return GDK_FILTER_CONTINUE;
  // A held key repeats its press; only the first one until the release counts.
  if (grab->held) return GDK_FILTER_REMOVE;
  grab->held = true;
  toggle_soon(*grab->app, false);
  return GDK_FILTER_REMOVE;
}

}  // namespace

Status register_capture_hotkey(App& app) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) {
    return voruduv_studio::fail(ErrorKind::kUnavailable, "global hotkeys need an X11 display");
  }
  // Under XWayland the grab is accepted but the compositor never passes the keys on.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') {
    return voruduv_studio::fail(ErrorKind::kUnavailable, "a Wayland desktop passes no keys to an X11 grab");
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
  // X reports a refused grab later, as an asynchronous error. The trap catches it, and XSync waits
  // until the server has answered every request, so the pop sees the result.
  gdk_x11_display_error_trap_push(gdk);
  // A grab matches the exact modifier state, so each combination of locks needs its own: eight
  // when all three locks have different masks.
  for (unsigned locks : lock_variants(grab->ignored)) {
    XGrabKey(grab->display, grab->keycode, kHotkeyMods | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(grab->display, False);
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    gdk_x11_display_error_trap_push(gdk);
    // One refusal fails the whole set, but other variants may have been granted. They are released
    // so that a later attempt starts afresh.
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
  // Installed only after every grab succeeded, so the failure paths above can delete the struct
  // while nothing points to it.
  gdk_window_add_filter(gdk_get_default_root_window(), on_xevent, grab);
  return {};
}

namespace {

constexpr guint kRetrySeconds = 5;

// Sets the three fields under one lock, so a reader holding the mutex never sees a label from one
// outcome with the problem of another.
void set_hotkey(App& app, bool registered, std::string problem, std::string label = kCaptureHotkeyLabel) {
  std::lock_guard lock(app.hotkey.mutex);
  app.hotkey.registered = registered;
  app.hotkey.problem = std::move(problem);
  app.hotkey.label = std::move(label);
}

// Queued as a command rather than run here. The status is read and published under the capture's
// mutex, and the app has to outlive the queued work.
void republish(App& app) {
  app.commands.submit([&app] {
    auto cell = app.capture();
    std::lock_guard lock(cell->mutex);
    publish_state(app, cell->capture.status());
  });
}

}  // namespace

std::string toggle_command_hint() {
  return "bind the command \"voruduv-shell --toggle\" to a key in the desktop's keyboard settings";
}

void offer_capture_hotkey(App& app) {
  auto grabbed = register_capture_hotkey(app);
  if (grabbed) {
    set_hotkey(app, true, "");
    spdlog::info("capture hotkey registered {}", kv("keys", kCaptureHotkey));
    spdlog::info("capture toggle offered {}", kv("way", std::string("hotkey ") + kCaptureHotkeyLabel));
    return;
  }
  const std::string problem = std::string(kCaptureHotkeyLabel) + " is not available: " +
                              grabbed.error().message() + "; " + toggle_command_hint();
  set_hotkey(app, false, problem);
  spdlog::warn("capture hotkey unavailable; the record button still works {}",
               kv("error", grabbed.error().message()));
  if (grabbed.error().kind() != ErrorKind::kConflict) {
    // No key grab that works here: the desktop's own shortcut portal, where it has one.
    shortcut_portal::bind({
        [&app](const std::string& trigger) {
          // The portal may not say which keys it bound; the usual label then stands in.
          set_hotkey(app, true, "", trigger.empty() ? kCaptureHotkeyLabel : trigger);
          spdlog::info("capture toggle offered {} {}", kv("way", "desktop shortcut portal"),
                       kv("trigger", trigger));
          republish(app);
        },
        [](const std::string& why) {
          spdlog::info("capture toggle offered {} {}", kv("way", "voruduv-shell --toggle"), kv("portal", why));
        },
        [&app] { toggle_soon(app, false); },
    });
    return;
  }
  // Taken by another program: said once, and taken as soon as that program lets it go.
  spdlog::info("capture toggle offered {}", kv("way", "voruduv-shell --toggle until the hotkey is free"));
  {
    std::lock_guard lock(app.hotkey.mutex);
    if (!app.hotkey.told) {
      app.hotkey.told = true;
      // The text is copied into the command, which may run after this function has returned.
      app.commands.submit([problem] { notify::send("Recording hotkey taken", problem); });
    }
  }
  // GLib takes a plain function pointer, so the lambda captures nothing and gets the app through
  // the data pointer. Any failure, not only a conflict, keeps the timer going.
  g_timeout_add_seconds(kRetrySeconds, +[](gpointer data) -> gboolean {
    App& shell = *static_cast<App*>(data);
    auto again = register_capture_hotkey(shell);
    if (!again) return G_SOURCE_CONTINUE;
    set_hotkey(shell, true, "");
    spdlog::info("capture hotkey registered {}", kv("keys", kCaptureHotkey));
    republish(shell);
    return G_SOURCE_REMOVE;
  }, &app);
}

}  // namespace voruduv_shell
