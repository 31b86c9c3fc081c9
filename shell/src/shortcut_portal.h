#pragma once

#include <functional>
#include <string>

namespace voruduv_shell::shortcut_portal {

// The desktop's global-shortcut portal (org.freedesktop.portal.GlobalShortcuts), which Wayland
// desktops offer in place of key grabs.
struct Handlers {
  // The desktop bound the shortcut; `trigger` is how it describes the keys (may be empty).
  std::function<void(const std::string& trigger)> bound;
  // The portal is missing or refused; `why` says which.
  std::function<void(const std::string& why)> unavailable;
  // The shortcut was pressed.
  std::function<void()> activated;
};

// The shortcut's id and the keys the shell asks for.
inline constexpr const char* kShortcutId = "toggle-recording";
inline constexpr const char* kPreferredTrigger = "ALT+LOGO+r";

// Asks the portal on the session bus for the toggle shortcut: a session, then the binding.
// Exactly one of `bound` and `unavailable` is called, later, on the main loop; `activated` on
// every press from then on. Main thread.
void bind(Handlers handlers);

}  // namespace voruduv_shell::shortcut_portal
