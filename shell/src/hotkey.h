#pragma once

#include "app.h"

namespace voruduv_shell {

// The capture hotkey: Alt+Super+R, whatever Caps Lock, Num Lock and Scroll Lock say.
inline constexpr const char* kCaptureHotkey = "<Alt><Super>r";
inline constexpr const char* kCaptureHotkeyLabel = "Alt+Super+R";

// Grabs the hotkey on the X display; each physical press (auto-repeat while it is held is not a
// press) toggles the capture on the capture worker, so the window stays live. Fails when there
// is no X11 display or another program holds the combination. Main thread.
voruduv_studio::Status register_capture_hotkey(App& app);

// What a hotkey press does, on the capture worker: toggle with from_button false, then queue
// the state event and the tray update before the capture lock is released; a failure is shown
// to the owner.
void hotkey_toggle(App& app);

}  // namespace voruduv_shell
