#include "notify.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "app_context.h"
#include "utils/log.h"

namespace voruduv_shell::notify {

using voruduv_studio::utils::log::kv;

void send(const std::string& summary, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    spdlog::debug("no session bus for a notification {}", kv("error", error ? error->message : ""));
    g_clear_error(&error);
    return;
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_context::kProgramName));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_context::kProductName, 0u, "dialog-warning",
                    summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    spdlog::debug("desktop notification not shown {}", kv("error", error ? error->message : ""));
    g_clear_error(&error);
  } else {
    g_variant_unref(reply);
  }
  g_object_unref(bus);
}

}  // namespace voruduv_shell::notify
