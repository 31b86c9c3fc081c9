#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "app.h"

namespace voruduv_shell {

// The badge's counting: transcriptions that land while the window is unfocused raise the count,
// every focus clears it. The window counts as focused until told otherwise. Safe from any
// thread (the focus comes from the GTK thread, notices from the badge task).
class BadgeCounter {
 public:
  // The count to show, or none when the notice came while focused.
  std::optional<uint64_t> on_transcription();
  void on_focus_changed(bool focused);

 private:
  std::atomic<bool> focused_{true};
  std::atomic<uint64_t> unread_{0};
};

// Sets (count > 0) or removes (0) the launcher badge through the Unity launcher-entry signal on
// the session bus. Failures are ignored.
void set_launcher_badge(uint64_t count);

// Close hides the window; focus clears the badge; a thread counts transcriptions that land
// while the window is in the background.
void wire_window_events(App& app, window_shell::Window& window,
                        voruduv_studio::transcribe_notify::TranscribeNotifier::Receiver receiver);

}  // namespace voruduv_shell
