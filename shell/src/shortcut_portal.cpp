/*
 * Obtains one global shortcut from the desktop portal in two request rounds, driven by callbacks
 * on the main loop. `bind` checks that the interface exists and sends CreateSession; its Response
 * leads `on_session` to send BindShortcuts, whose Response leads `on_bound` to report the keys and
 * watch for presses. In each round `await_response` must come before `call`, with the same token,
 * or a quick Response could be missed. One heap-allocated Binding passes through all the
 * callbacks, and failures end in `give_up`.
 */
#include "shortcut_portal.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

#include "utils/log.h"

namespace voruduv_shell::shortcut_portal {

using voruduv_studio::utils::log::kv;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kCallTimeoutMs = 5000;

// One binding under way, then the session's life: lives for the rest of the process once bound.
struct Binding {
  Handlers handlers;
  GDBusConnection* bus = nullptr;
  // Empty until `on_session` stores the handle; later it tells this session's presses from those
  // of others.
  std::string session;
  guint response = 0;  // the subscription to the pending request's Response
  // Set once an outcome is settled, so that a later failure reports nothing.
  bool done = false;

  // Both a failed call and a refused Response can lead here; the first one reports, and dropping
  // the subscription keeps a late Response from moving the binding on.
  void give_up(const std::string& why) {
    if (done) return;
    done = true;
    if (response != 0) g_dbus_connection_signal_unsubscribe(bus, response);
    response = 0;
    handlers.unavailable(why);
  }
};

// A request's object path is known before the call: the sender's unique name without its ':'
// and with '_' for '.', and the token the caller chose.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With the unique name ":1.42" and the token "voruduv_bind", the path ends in
  // "/request/1_42/voruduv_bind".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

using ResponseFn = void (*)(Binding*, guint32 code, GVariant* results);

// Carries two values through the single user-data pointer of a signal subscription, whose destroy
// callback deletes it.
struct Pending {
  Binding* binding;
  ResponseFn on_response;
};

// Subscribes to the Response of the request `token` before the call that makes it is sent.
void await_response(Binding* binding, const std::string& token, ResponseFn on_response) {
  // One Response is awaited at a time, so the second round replaces the subscription of the first.
  if (binding->response != 0) g_dbus_connection_signal_unsubscribe(binding->bus, binding->response);
  // NO_MATCH_RULE adds no rule at the bus, so delivery relies on the Response being addressed to
  // this connection.
  binding->response = g_dbus_connection_signal_subscribe(
      binding->bus, kPortalName, "org.freedesktop.portal.Request", "Response",
      request_path(binding->bus, token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        guint32 code = 2;
        GVariant* results = nullptr;
        // The @ format hands over a reference, released after the handler returns; a handler must
        // copy any string it borrows from `results`.
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        pending->on_response(pending->binding, code, results);
        g_variant_unref(results);
      },
      new Pending{binding, on_response}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// A call whose answer is only the request path; its failure ends the binding.
void call(Binding* binding, const char* method, GVariant* parameters) {
  // The timeout covers only the reply carrying the request path. The Response that follows has no
  // time limit here, so the desktop may take as long as it needs to ask the user.
  g_dbus_connection_call(
      binding->bus, kPortalName, kPortalPath, kInterface, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply == nullptr) {
          static_cast<Binding*>(data)->give_up(std::string("the shortcut portal failed: ") + error->message);
          g_clear_error(&error);
          return;
        }
        g_variant_unref(reply);
      },
      binding);
}

void on_bound(Binding* binding, guint32 code, GVariant* results) {
  if (code != 0) {
    binding->give_up("the desktop did not bind the shortcut");
    return;
  }
  std::string trigger;
  GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (shortcuts != nullptr) {
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* options = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &options)) {
      // `text` points into `options`, so it is copied into `trigger` before the unref below.
      const gchar* text = nullptr;
      if (std::string(id) == kShortcutId && g_variant_lookup(options, "trigger_description", "&s", &text)) {
        trigger = text;
      }
      g_variant_unref(options);
    }
    g_variant_unref(shortcuts);
  }
  g_dbus_connection_signal_unsubscribe(binding->bus, binding->response);
  binding->response = 0;
  // Set before `bound` runs, so a failure reported late by `call` cannot also reach `unavailable`.
  binding->done = true;
  // Presses come as Activated (and Deactivated on release, which does nothing).
  g_dbus_connection_signal_subscribe(
      binding->bus, kPortalName, kInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
          gpointer data) {
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session);
        g_variant_get_child(parameters, 1, "&s", &id);
        auto* bound = static_cast<Binding*>(data);
        // Both the id and the session must match, since the signal subscription itself filters on
        // neither.
        if (std::string(id) == kShortcutId && bound->session == session) bound->handlers.activated();
      },
      binding, nullptr);
  binding->handlers.bound(trigger);
}

void on_session(Binding* binding, guint32 code, GVariant* results) {
  const gchar* session = nullptr;
  if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &session)) {
    binding->give_up("the desktop refused a shortcut session");
    return;
  }
  // Copied because the looked-up handle belongs to `results`, while the session is compared on
  // every later press.
  binding->session = session;
  const std::string token = "voruduv_bind";
  await_response(binding, token, on_bound);
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string("Start or stop a recording"));
  g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(kPreferredTrigger));
  g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &details);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Must be the token given to `await_response`, since the portal builds the Response path from
  // it.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  call(binding, "BindShortcuts",
       g_variant_new("(oa(sa{sv})sa{sv})", binding->session.c_str(), &shortcuts, "", &options));
}

// Whether the portal has the interface at all, asked without starting anything.
bool offered(GDBusConnection* bus) {
  // Blocks the caller for up to two seconds; any error, a timeout included, counts as not offered.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

void bind(Handlers handlers) {
  auto* binding = new Binding();  // lives as long as the session
  binding->handlers = std::move(handlers);
  binding->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The null check comes first because `offered` needs a connection.
  if (binding->bus == nullptr || !offered(binding->bus)) {
    // Reported on the loop, as every outcome is.
    g_idle_add(+[](gpointer data) -> gboolean {
      static_cast<Binding*>(data)->give_up("the desktop offers no shortcut portal");
      return G_SOURCE_REMOVE;
    }, binding);
    return;
  }
  const std::string token = "voruduv_session";
  await_response(binding, token, on_session);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("voruduv"));
  call(binding, "CreateSession", g_variant_new("(a{sv})", &options));
  spdlog::debug("asked the desktop's shortcut portal for the toggle {}", kv("trigger", kPreferredTrigger));
}

}  // namespace voruduv_shell::shortcut_portal
