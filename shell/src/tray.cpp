/*
 * Builds the tray icon, picking one of two backends at run time and hiding the choice behind Tray.
 * Tray::create asks the session bus whether a status-notifier watcher is running; if so, and a
 * private folder can be made, it builds an IndicatorTray, else a StatusIconTray. Both draw with
 * tray_image and fill their menu through tray_menu, whose items call back into the Handlers the
 * tray object holds. set_recording changes the picture and the Record item's label together, so
 * the two stay in step.
 */
#include "tray.h"

#include <cairo.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <string>

#include "app_context.h"
#include "utils/files.h"

namespace voruduv_shell {

namespace {

// Only lays down the path; the caller strokes or fills it. r is the distance from the centre to a
// corner, so (32, 32, 28) gives corners (32, 4), (60, 32), (32, 60) and (4, 32).
void diamond(cairo_t* cr, double cx, double cy, double r) {
  cairo_move_to(cr, cx, cy - r);
  cairo_line_to(cr, cx + r, cy);
  cairo_line_to(cr, cx, cy + r);
  cairo_line_to(cr, cx - r, cy);
  cairo_close_path(cr);
}

const char* record_label(bool recording) { return recording ? "Stop Recording" : "Record"; }

// The menu; `record` receives its Record item, whose label follows the state.
GtkWidget* tray_menu(Tray::Handlers& handlers, GtkWidget** record) {
  // The items keep the address of handlers, so it must be a tray's own member and outlive the
  // menu; the callbacks capture nothing because GTK calls them as plain C functions.
  GtkWidget* menu = gtk_menu_new();
  *record = gtk_menu_item_new_with_label(record_label(false));
  g_signal_connect(*record, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer h) {
                     static_cast<Tray::Handlers*>(h)->toggle();
                   }), &handlers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), *record);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* open = gtk_menu_item_new_with_label("Open Ostrelle");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer h) {
                     static_cast<Tray::Handlers*>(h)->open();
                   }), &handlers);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer h) {
                     static_cast<Tray::Handlers*>(h)->quit();
                   }), &handlers);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  return menu;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The XEmbed icon that trays without the status-notifier protocol show.
class StatusIconTray : public Tray {
 public:
  explicit StatusIconTray(Handlers handlers) : handlers_(std::move(handlers)) {
    GdkPixbuf* image = tray_image(false);
    icon_ = gtk_status_icon_new_from_pixbuf(image);
    // The icon holds its own reference, so ours can go.
    g_object_unref(image);
    gtk_status_icon_set_tooltip_text(icon_, app_context::kProductName);
    gtk_status_icon_set_title(icon_, app_context::kProductName);
    gtk_status_icon_set_name(icon_, app_context::kProgramName);
    // handlers_, not the parameter, which was moved from and ends with the constructor.
    menu_ = tray_menu(handlers_, &record_);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  void set_tooltip(const std::string& text) override { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }
  void set_recording(bool recording) override {
    GdkPixbuf* image = tray_image(recording);
    gtk_status_icon_set_from_pixbuf(icon_, image);
    g_object_unref(image);
    gtk_menu_item_set_label(GTK_MENU_ITEM(record_), record_label(recording));
  }
  bool embedded() const override { return gtk_status_icon_is_embedded(icon_); }
  std::optional<GdkRectangle> area() const override {
    GdkRectangle rect{};
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &rect, nullptr)) return std::nullopt;
    return rect;
  }

 private:
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    // Left button only; the menu comes through popup-menu.
    if (event->button == 1 && event->type == GDK_BUTTON_RELEASE) {
      static_cast<StatusIconTray*>(self)->handlers_.open();
    }
    return TRUE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint32, gpointer self) {
    auto* tray = static_cast<StatusIconTray*>(self);
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), nullptr);
  }

  Handlers handlers_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* record_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

// The status-notifier item, for desktops whose trays no longer embed XEmbed icons. Its images
// are files, kept in a private folder of the user's runtime directory.
class IndicatorTray : public Tray {
 public:
  IndicatorTray(Handlers handlers, std::string dir) : handlers_(std::move(handlers)), dir_(std::move(dir)) {
    // Both pictures are written once, up front; set_recording later only switches between their
    // names.
    for (bool recording : {false, true}) {
      // Encoded here and written by our own helper: the file is never left open to a child.
      GdkPixbuf* image = tray_image(recording);
      gchar* png = nullptr;
      gsize size = 0;
      // png is allocated only when encoding succeeds, so it is freed only in this branch.
      if (gdk_pixbuf_save_to_buffer(image, &png, &size, "png", nullptr, nullptr)) {
        (void)voruduv_studio::utils::files::write_atomically(dir_ + "/" + name(recording) + ".png",
                                                             std::string(png, size), 0600);
        g_free(png);
      }
      g_object_unref(image);
    }
    // The icon is given by name without .png and looked up in dir_, so the files are written
    // first.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator_ = app_indicator_new_with_path(app_context::kProgramName, name(false).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    app_indicator_set_title(indicator_, app_context::kProductName);
    GtkWidget* menu = tray_menu(handlers_, &record_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // An indicator starts passive, which keeps it out of the tray until this call.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  void set_recording(bool recording) override {
    app_indicator_set_icon_full(indicator_, name(recording).c_str(), app_context::kProductName);
    gtk_menu_item_set_label(GTK_MENU_ITEM(record_), record_label(recording));
  }
  void set_tooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  bool embedded() const override { return app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE; }
  std::optional<GdkRectangle> area() const override { return std::nullopt; }

 private:
  static std::string name(bool recording) {
    return recording ? "voruduv-shell-recording" : "voruduv-shell-idle";
  }
  Handlers handlers_;
  std::string dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* record_ = nullptr;
};

// Asks the bus daemon whether the name is owned, which does not start a watcher. A failed call, or
// no reply within 1000 ms, counts as no watcher and leads create to the XEmbed icon.
bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  // Must be gboolean: "b" writes an int-sized value, more than a bool holds.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// The top corner of the outer outline lies at 32 - 28 = 4; with line width 4 its mitred tip
// reaches about 2.8 further, to about 1.2, so nothing is cut off. The surface starts transparent,
// and only the centre differs between the two states.
GdkPixbuf* tray_image(bool recording) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  cairo_set_line_width(cr, 4);
  cairo_set_source_rgb(cr, 0xd4 / 255.0, 0xa8 / 255.0, 0x4b / 255.0);
  diamond(cr, 32, 32, 28);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0x8e / 255.0, 0xc4 / 255.0, 0xd8 / 255.0);
  diamond(cr, 32, 32, 18);
  cairo_stroke(cr);
  if (recording) {
    cairo_set_source_rgb(cr, 0xe5 / 255.0, 0x48 / 255.0, 0x4d / 255.0);
    cairo_arc(cr, 32, 32, 7, 0, 2 * M_PI);
  } else {
    cairo_set_source_rgb(cr, 0xd4 / 255.0, 0xa8 / 255.0, 0x4b / 255.0);
    diamond(cr, 32, 32, 7);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  // Copies the pixels, so the surface can be destroyed right after.
  GdkPixbuf* image = gdk_pixbuf_get_from_surface(surface, 0, 0, 64, 64);
  cairo_surface_destroy(surface);
  return image;
}

std::shared_ptr<Tray> Tray::create(Handlers handlers) {
  if (status_notifier_watcher_present()) {
    const char* runtime = g_get_user_runtime_dir();
    std::string pattern = std::string(runtime) + "/voruduv-shell-XXXXXX";
    // Replaces the X's in place, hence the mutable string; afterwards pattern is the real folder's
    // path.
    if (g_mkdtemp_full(pattern.data(), 0700) != nullptr) {
      return std::make_shared<IndicatorTray>(std::move(handlers), pattern);
    }
  }
  // Also reached when the folder could not be made; handlers is still intact, since it is moved
  // only on the path that returns.
  return std::make_shared<StatusIconTray>(std::move(handlers));
}

}  // namespace voruduv_shell
