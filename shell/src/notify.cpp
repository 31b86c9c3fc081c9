/*
 * Talks to the desktop's notification service with blocking D-Bus calls on the session bus. Each
 * call takes its own bus reference and drops it when finished, so no connection is kept here
 * between calls. The number `send` returns is the link between the two operations: it can be
 * passed back as `replaces` or to `withdraw`.
 */
#include "notify.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "app_context.h"
#include "utils/log.h"

namespace voruduv_shell::notify {

using voruduv_studio::utils::log::kv;

namespace {

// Returns a reference the caller must unref, or null after logging the reason.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    spdlog::debug("no session bus for a notification {}", kv("error", error ? error->message : ""));
    g_clear_error(&error);
  }
  return bus;
}

}  // namespace

uint32_t send(const std::string& summary, const std::string& body, uint32_t replaces, Urgency urgency) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return 0;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The service expects urgency as a byte, so the enum is cast to guchar; kCritical travels as 2.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(urgency)));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_context::kProgramName));
  // g_variant_new consumes both builders, so neither is cleared here. The -1 leaves the expiry
  // time to the service, while 5000 limits the wait for its reply in milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_context::kProductName, replaces, "dialog-warning",
                    summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  uint32_t id = 0;
  if (reply == nullptr) {
    spdlog::debug("desktop notification not shown {}", kv("error", error ? error->message : ""));
    g_clear_error(&error);
  } else {
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return id;
}

void withdraw(uint32_t id) {
  // `send` returns 0 when nothing was shown, so that value needs no bus call.
  if (id == 0) return;
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "CloseNotification", g_variant_new("(u)", id), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    spdlog::debug("desktop notification not withdrawn {}", kv("error", error ? error->message : ""));
    g_clear_error(&error);
  } else {
    g_variant_unref(reply);
  }
  g_object_unref(bus);
}

}  // namespace voruduv_shell::notify
