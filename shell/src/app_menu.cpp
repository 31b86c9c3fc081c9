/*
 * Builds the menu bar from small helpers: submenu() hangs a menu on the bar and item() adds an
 * entry that runs a closure when chosen or when its shortcut is pressed. The closures hold the App
 * by reference, so it must outlive the bar. Those that act on the main window look it up at each
 * activation and do without it when it is not found.
 */
#include <spdlog/spdlog.h>

#include <functional>

#include "app.h"
#include "app_context.h"

namespace voruduv_shell {

namespace {

// Owned by its menu item and freed with it.
struct Action {
  std::function<void()> run;
};

// Without an accelerator group, or with key 0, the entry gets no shortcut. An underscore in the
// label marks the next letter as the mnemonic.
GtkWidget* item(GtkWidget* menu, const char* label, std::function<void()> run,
                GtkAccelGroup* accelerators = nullptr, guint key = 0,
                GdkModifierType mods = GdkModifierType(0)) {
  GtkWidget* widget = gtk_menu_item_new_with_mnemonic(label);
  auto* action = new Action{std::move(run)};
  // The closure's destroy callback deletes the Action once GTK drops the handler, which happens at
  // the latest when the item is destroyed; nothing else may delete it.
  g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                          static_cast<Action*>(data)->run();
                        }), action,
                        [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
                        GConnectFlags(0));
  if (accelerators != nullptr && key != 0) {
    gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  return widget;
}

void separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Returns the inner menu, not the title entry, because that is where item() and separator()
// append.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

window_shell::Window* main_window(App& app) { return app.shell.find(app_context::kMainWindow); }

// The command goes to the web view, which applies it to whatever is focused or selected in the
// page.
void editing(App& app, const char* command) {
  if (auto* window = main_window(app)) webkit_web_view_execute_editing_command(window->view, command);
}

}  // namespace

// Loads the settings page into the main window, hidden or not, without showing it.
void open_settings(App& app) {
  if (auto* window = main_window(app)) webkit_web_view_load_uri(window->view, app.settings_url.c_str());
}

GtkWidget* build_app_menu(App& app, GtkAccelGroup* accelerators) {
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* ostrelle = submenu(bar, "_Ostrelle");
  item(ostrelle, "About Ostrelle", [&app] {
    auto* window = main_window(app);
    // The dialog can do without a parent window. The last nullptr ends the list of property names
    // and values.
    gtk_show_about_dialog(window != nullptr ? window->window : nullptr, "program-name",
                          app_context::kProductName, "version", app_context::kVersionText, nullptr);
  });
  separator(ostrelle);
  item(ostrelle, "Settings…", [&app] { open_settings(app); }, accelerators, GDK_KEY_comma, ctrl);
  separator(ostrelle);
  // Kept in the App so that its label can follow the recording state. The true marks the press as
  // coming from a button, not from the hotkey.
  app.record_item = item(ostrelle, "Record", [&app] { toggle_soon(app, true); });
  separator(ostrelle);
  item(ostrelle, "Hide Ostrelle", [&app] {
    if (auto* window = main_window(app)) gtk_widget_hide(GTK_WIDGET(window->window));
  }, accelerators, GDK_KEY_h, ctrl);
  item(ostrelle, "Quit Ostrelle", [&app] { request_quit(app); }, accelerators, GDK_KEY_q, ctrl);

  GtkWidget* edit = submenu(bar, "_Edit");
  item(edit, "Undo", [&app] { editing(app, WEBKIT_EDITING_COMMAND_UNDO); }, accelerators, GDK_KEY_z, ctrl);
  // Shares its key with Undo; the shift modifier alone tells them apart.
  item(edit, "Redo", [&app] { editing(app, WEBKIT_EDITING_COMMAND_REDO); }, accelerators, GDK_KEY_z, ctrl_shift);
  separator(edit);
  // These four have no accelerator, so the menu does not claim their usual keys.
  item(edit, "Cut", [&app] { editing(app, WEBKIT_EDITING_COMMAND_CUT); });
  item(edit, "Copy", [&app] { editing(app, WEBKIT_EDITING_COMMAND_COPY); });
  item(edit, "Paste", [&app] { editing(app, WEBKIT_EDITING_COMMAND_PASTE); });
  item(edit, "Select All", [&app] { editing(app, WEBKIT_EDITING_COMMAND_SELECT_ALL); });

  GtkWidget* window_menu = submenu(bar, "_Window");
  item(window_menu, "Minimize", [&app] {
    if (auto* window = main_window(app)) gtk_window_iconify(window->window);
  }, accelerators, GDK_KEY_m, ctrl);
  item(window_menu, "Fullscreen", [&app] {
    auto* window = main_window(app);
    if (window == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->window));
    // There is no GDK window before the widget is realised, and that counts as not fullscreen.
    // Asking GDK for the state, instead of keeping a flag, also covers a change made by the window
    // manager.
    const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    if (full) gtk_window_unfullscreen(window->window);
    else gtk_window_fullscreen(window->window);
  }, accelerators, GDK_KEY_F11, GdkModifierType(0));
  separator(window_menu);
  item(window_menu, "Close Window", [&app] {
    // A close request, which the main window answers by hiding.
    if (auto* window = main_window(app)) gtk_window_close(window->window);
  }, accelerators, GDK_KEY_w, ctrl);

  // GTK 3 widgets start hidden, so the bar and its entries are shown here; the caller places the
  // bar in a window.
  gtk_widget_show_all(bar);
  return bar;
}

}  // namespace voruduv_shell
