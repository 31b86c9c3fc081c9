/*
 * Keeps the launcher badge in step with transcriptions that arrive while the window is in the
 * background. wire_window_events shares one BadgeCounter between the GTK focus handler and a
 * thread it adds to app.threads: the thread raises the count and shows it, and focus resets the
 * count and removes the badge. Closing the window only hides it, so the process and the counting
 * go on.
 */
#include "window_events.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "utils/log.h"

namespace voruduv_shell {

using voruduv_studio::utils::log::kv;

std::optional<uint64_t> BadgeCounter::on_transcription() {
  if (focused_.load()) return std::nullopt;
  // fetch_add returns the old value, so the first notice in the background gives 0 + 1 = 1.
  return unread_.fetch_add(1) + 1;
}

void BadgeCounter::on_focus_changed(bool focused) {
  // The flag goes first: a notice that checks it after this is turned away, where the reverse
  // order could let it count after the reset.
  focused_.store(focused);
  if (focused) unread_.store(0);
}

void set_launcher_badge(uint64_t count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(static_cast<int64_t>(count)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  // g_variant_new takes over the builder's contents and the signal takes over that variant, so
  // neither is freed here.
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/voruduv_shell",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", "application://voruduv-shell.desktop", &properties),
                                nullptr);
  // Emitting only queues the signal; this waits until it is written out.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

namespace {

struct WindowEvents {
  BadgeCounter badge;
};

}  // namespace

void wire_window_events(App& app, window_shell::Window& window,
                        voruduv_studio::transcribe_notify::TranscribeNotifier::Receiver receiver) {
  auto events = std::make_shared<WindowEvents>();
  auto* held = new std::shared_ptr<WindowEvents>(events);  // the GTK handlers' share, for ever
  g_signal_connect(window.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     spdlog::debug("window close intercepted — hidden, process alive");
                     // TRUE stops GTK's default handler, which would destroy the window.
                     return TRUE;
                   }), nullptr);
  g_signal_connect(window.window, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto& shared = *static_cast<std::shared_ptr<WindowEvents>*>(data);
                     const bool active = gtk_window_is_active(GTK_WINDOW(object));
                     shared->badge.on_focus_changed(active);
                     if (active) {
                       set_launcher_badge(0);
                       spdlog::debug("window focused — dock badge cleared");
                     }
                   }), held);

  app.threads.emplace_back([events, receiver = std::move(receiver)](std::stop_token stop) mutable {
    using Status = voruduv_studio::utils::Received<std::monostate>::Status;
    for (;;) {
      auto received = receiver.recv(stop);
      // No other status ends the thread.
      if (received.status == Status::kStopped) return;
      if (received.status != Status::kValue) continue;  // missed notices are not counted
      if (auto unread = events->badge.on_transcription()) {
        set_launcher_badge(*unread);
        spdlog::debug("transcription landed while unfocused — dock badge set {}", kv("unread", *unread));
      }
    }
  });
}

}  // namespace voruduv_shell
