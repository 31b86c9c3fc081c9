#pragma once

#include "app.h"

namespace voruduv_shell {

// The capture hotkey in keybinder's spelling of Alt+Super+R.
inline constexpr const char* kCaptureHotkey = "<Alt><Super>r";

// Binds the hotkey on the X display; each press toggles the capture on the capture worker, so
// the window stays live during an upload. Fails when there is no X11 display or another program
// holds the combination.
voruduv_studio::Status register_capture_hotkey(App& app);

// What a hotkey press does, on the capture worker: toggle with from_button false, then queue
// the state event and the tray swap before the capture lock is released.
void hotkey_toggle(App& app);

}  // namespace voruduv_shell
