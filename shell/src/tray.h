#pragma once

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace voruduv_shell {

// The 64 × 64 tray images: brass and light-blue diamond outlines with a small brass diamond at
// the centre (idle) or a red dot (recording). Caller owns the pixbuf.
GdkPixbuf* tray_image(bool recording);

// The tray icon with tooltip "Ostrelle" and the menu Record (Stop Recording while recording) /
// Open Ostrelle / Quit. A status-notifier
// item when a StatusNotifierWatcher owns its name on the session bus, else an XEmbed status
// icon. Main thread only.
class Tray {
 public:
  struct Handlers {
    std::function<void()> open;  // "Open Ostrelle", and a left-button release on the icon
    std::function<void()> quit;
    std::function<void()> toggle;  // "Record" / "Stop Recording"
  };
  static std::shared_ptr<Tray> create(Handlers handlers);
  virtual ~Tray() = default;
  virtual void set_recording(bool recording) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Whether a tray host shows the icon, and where (screen coordinates), when it can tell.
  virtual bool embedded() const = 0;
  virtual std::optional<GdkRectangle> area() const = 0;
};

}  // namespace voruduv_shell
