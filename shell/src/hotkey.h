#pragma once

#include "app.h"

namespace voruduv_shell {

// The capture hotkey: Alt+Super+R, whatever Caps Lock, Num Lock and Scroll Lock say.
inline constexpr const char* kCaptureHotkey = "<Alt><Super>r";
inline constexpr const char* kCaptureHotkeyLabel = "Alt+Super+R";

// Grabs the hotkey on the X display; each physical press (auto-repeat while it is held is not a
// press) toggles the capture through toggle_soon, so the window stays live. Fails when there is
// no X11 display, under XWayland (whose grabs see no keys), or, with kConflict, when another
// program holds the combination. Main thread.
voruduv_studio::Status register_capture_hotkey(App& app);

// Registers the hotkey when the desktop can deliver it and logs "capture toggle offered" with
// the way the owner can toggle. A hotkey that cannot work is not claimed: the pages get why and
// the `--toggle` command to bind instead. A combination taken by another program is notified
// once and tried again every few seconds until it is free. Main thread.
void offer_capture_hotkey(App& app);

// What the owner can bind where the hotkey does not work.
std::string toggle_command_hint();

}  // namespace voruduv_shell
