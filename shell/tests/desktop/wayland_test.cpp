/*
 * Checks how the shell offers its recording toggle on Wayland, first without and then with a
 * global-shortcut portal on the session bus. Both tests start a headless compositor, write a
 * configuration on a free port and read the shell's log for the outcome. The portal is played by
 * an object inside the test process, which answers only while the test pumps the default main
 * context. In that test the portal must own its bus name before the shell starts, and the shortcut
 * can be pressed only after the shell has bound it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "desktop/shell_process.h"
#include "fakes/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_shell::testing {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// A headless Wayland compositor on a socket of its own in the suite's runtime folder.
class HeadlessWeston {
 public:
  // Starts weston and polls for its socket file, up to 100 times 100 ms, so about 10 seconds.
  // Without XDG_RUNTIME_DIR there is no place to look, so the wait is skipped and ready() stays
  // false.
  explicit HeadlessWeston(const fs::path& scratch) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The pid in the name keeps test processes that share a runtime folder from taking each
    // other's socket.
    socket_ = "ostrelle-wl-" + std::to_string(::getpid());
    pid_ = voruduv_studio::testing::spawn_process(
        {"weston", "--backend=headless-backend.so", "--socket=" + socket_, "--idle-time=0"}, {},
        scratch / "weston.out", scratch / "weston.err");
    for (int i = 0; i < 100 && runtime != nullptr && !fs::exists(fs::path(runtime) / socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = runtime != nullptr && fs::exists(fs::path(runtime) / socket_);
  }
  ~HeadlessWeston() {
    // The wait has no deadline: it returns when weston has ended, which also leaves no zombie
    // behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The line that says how the owner can toggle, or empty.
std::string offered(const ShellProcess& shell) {
  // Both streams are searched, so it does not matter which one the shell logs to. If the line has
  // no newline yet, substr stops at the end of the text and the part written so far is returned.
  const std::string log = shell.out() + shell.err();
  const auto at = log.find("capture toggle offered");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

// On Wayland no X grab sees the keys: the shell claims no hotkey and says that the owner binds
// "voruduv-shell --toggle" instead, natively and under XWayland alike.
TEST(ShellWayland, TheShellSaysItOffersTheToggleCommandAndClaimsNoHotkey) {
  TempDir home;
  HeadlessWeston weston(home.path());
  ASSERT_TRUE(weston.ready()) << "weston did not start";
  struct Case {
    const char* name;
    const char* backend;
  };
  for (const Case c : {Case{"native Wayland", "wayland"}, Case{"XWayland", "x11"}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own data root and port, so nothing the first shell leaves in its root
    // reaches the second. The shell.toml is shared and rewritten for each case.
    const fs::path root = home / c.backend;
    const uint16_t port = voruduv_studio::testing::free_port();
    ASSERT_TRUE(files::write_atomically(home / "shell.toml", write_test_config(root, port)));
    ShellProcess shell({"--config", (home / "shell.toml").string()},
                       {{"WAYLAND_DISPLAY", weston.socket()}, {"GDK_BACKEND", c.backend}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Also stops when the shell ends early, so a failed start is reported at once and not after 60
    // seconds.
    while (offered(shell).empty() && shell.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string line = offered(shell);
    EXPECT_NE(line.find("voruduv-shell --toggle"), std::string::npos) << shell.diagnostics();
    EXPECT_EQ(shell.out().find("capture hotkey registered"), std::string::npos) << shell.diagnostics();
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait_exit(30), 0) << shell.diagnostics();
  }
}

// The desktop's global-shortcut portal as a desktop that has one offers it, on the test's session
// bus: it grants every session and binding and presses the shortcut when told. Answers from the
// main loop, which the test pumps.
class FakeShortcutPortal {
 public:
  // Registers the object first and asks for the name second, so a client that sees the name finds
  // the object behind it. The callbacks get this object as user data and arrive through the main
  // loop, so owned() is still false when the constructor returns.
  FakeShortcutPortal() {
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
        "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<property name='version' type='u' access='read'/></interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeShortcutPortal*>(self)->answer(bus, sender, method, parameters, invocation);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          // The interface declares a single readable property, version, so the getter can answer 1
          // without looking at the name.
          return g_variant_new_uint32(1);
        },
        nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<FakeShortcutPortal*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~FakeShortcutPortal() {
    // Gives up the name before the object, the reverse of the constructor, so the name is not left
    // pointing at a missing object.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }
  bool owned() const { return owned_; }
  // True only after BindShortcuts; a session that was merely created does not count.
  bool bound() const { return !session_.empty(); }
  // Needs bound() to be true first, because the signal goes to the client and names the session
  // that the binding stored.
  void press() {
    g_dbus_connection_emit_signal(bus_, client_.c_str(), "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                  g_variant_new("(ost@a{sv})", session_.c_str(), "toggle-recording",
                                                guint64{1}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  }

 private:
  // Follows the portal's two-step pattern: the call itself returns only the path of a request
  // object, and the result comes afterwards as a Response signal on that path. CreateSession
  // yields a session handle, and any other method is taken as BindShortcuts.
  void answer(GDBusConnection* bus, const std::string& sender, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    // The options are the only argument of CreateSession, but the fourth of BindShortcuts, after
    // the session, the shortcuts and the parent window.
    GVariant* options = g_variant_get_child_value(parameters, method == "CreateSession" ? 0 : 3);
    const gchar* token = "t";
    // "&s" lends a pointer into options, so the request path must be built before options is
    // released. Without a handle_token, "t" stays in place.
    g_variant_lookup(options, "handle_token", "&s", &token);
    // A sender ":1.42" with token "abc" gives the path ending in "request/1_42/abc". The client
    // can work out the same path beforehand and subscribe to it before it calls.
    std::string unique = sender.substr(1);
    std::replace(unique.begin(), unique.end(), '.', '_');
    const std::string request = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (method == "CreateSession") {
      pending_session_ = "/org/freedesktop/portal/desktop/session/" + unique + "/voruduv";
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(pending_session_.c_str()));
    } else {
      GVariantBuilder shortcuts;
      g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantBuilder details;
      g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&details, "{sv}", "trigger_description", g_variant_new_string("Super+Alt+R"));
      g_variant_builder_add(&shortcuts, "(sa{sv})", "toggle-recording", &details);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&shortcuts));
      // From here the session is the live one, and the caller is remembered as the receiver of
      // later presses.
      session_ = pending_session_;
      client_ = sender;
    }
    // Sent to the caller alone, after the method's reply on the same connection. The leading 0 is
    // the portal's code for success.
    g_dbus_connection_emit_signal(bus, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", 0u, &results), nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  // Set by CreateSession and copied to session_ when the shortcuts are bound.
  std::string pending_session_;
  std::string session_;
  // The unique bus name of the client that bound the shortcut.
  std::string client_;
};

// Keeps the portal answering while the test waits: each round handles one pending event or sleeps
// 5 ms. The condition is tested before the deadline.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Where the desktop offers the shortcut portal, the toggle is bound through it and its presses
// toggle.
TEST(ShellWayland, WhereTheDesktopHasTheShortcutPortalTheToggleIsBoundThroughIt) {
  TempDir home;
  HeadlessWeston weston(home.path());
  ASSERT_TRUE(weston.ready()) << "weston did not start";
  FakeShortcutPortal portal;
  // The name is granted through the main loop, and the shell starts only afterwards, so the portal
  // is already there when the shell looks for it.
  ASSERT_TRUE(pump_until([&] { return portal.owned(); }, 10000));
  const uint16_t port = voruduv_studio::testing::free_port();
  ASSERT_TRUE(files::write_atomically(home / "shell.toml", write_test_config(home / "root", port)));
  ShellProcess shell({"--config", (home / "shell.toml").string()},
                     {{"WAYLAND_DISPLAY", weston.socket()}, {"GDK_BACKEND", "wayland"}});
  // The wait has to pump: the shell's portal calls are answered on this thread, and a plain sleep
  // would leave them without a reply. An early exit of the shell also ends the wait, and the next
  // check then finds no offer.
  ASSERT_TRUE(pump_until([&] { return !offered(shell).empty() || !shell.running(); }, 60000)) << shell.diagnostics();
  EXPECT_NE(offered(shell).find("desktop shortcut portal"), std::string::npos) << shell.diagnostics();
  ASSERT_TRUE(portal.bound());
  portal.press();
  // No sound server here: the press reaches the recorder, which says there is no input.
  EXPECT_TRUE(pump_until([&] { return shell.out().find("hotkey capture toggle failed") != std::string::npos; }, 20000))
      << shell.diagnostics();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait_exit(30), 0) << shell.diagnostics();
}

}  // namespace
}  // namespace voruduv_shell::testing
