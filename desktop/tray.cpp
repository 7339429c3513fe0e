/*
 * Builds the notification-area icon and its two-item menu, or leaves the controller disabled. The
 * constructor checks that the icon is a regular file and asks the session bus's own DBus service
 * whether the watcher name has an owner, before it makes any GTK or indicator object. Any
 * std::exception thrown during the build is logged and undone by close(), so enabled() only
 * reports whether indicator_ was set. The menu items call back through static functions that
 * receive the controller as user data. close() runs again on destruction; it clears both pointers,
 * so a second call does nothing.
 */
#include "desktop/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <stdexcept>

#include "app/core/config.h"
#include "app/core/logging.h"

#ifdef SETTLEMENT_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

// The failure's kind, logged as error_type.
struct TrayUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns false rather than throwing when the session bus or the NameHasOwner call fails, so
// either case reads as no tray; the call waits at most 2000 ms.
bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", STATUS_NOTIFIER_WATCHER), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!answer) {
    if (error) g_error_free(error);
    return false;
  }
  // owned stays FALSE unless the reply's boolean says the name has an owner.
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

}  // namespace

DesktopTrayController::DesktopTrayController(fs::path icon_path, std::function<void()> open_window,
                                             std::function<void()> exit_program)
    : open_window_(std::move(open_window)), exit_program_(std::move(exit_program)) {
  // Anything thrown here as a std::exception, including the throw in builds without AppIndicator,
  // ends in the catch below.
  try {
#ifdef SETTLEMENT_HAVE_APPINDICATOR
    std::error_code ec;
    if (!fs::is_regular_file(icon_path, ec)) throw TrayUnavailable("icon file missing: " + icon_path.string());
    if (!watcher_present()) throw TrayUnavailable("no StatusNotifierWatcher on the session bus");
    GtkWidget* menu = gtk_menu_new();
    // Takes the floating reference of the new menu, so menu_ owns one reference, which close()
    // drops after destroying the widget.
    g_object_ref_sink(menu);
    // Stored at once, so that close() in the catch can release the menu if a later step throws.
    menu_ = menu;
    GtkWidget* open_item = gtk_menu_item_new_with_label(TRAY_OPEN_LABEL);
    GtkWidget* exit_item = gtk_menu_item_new_with_label(TRAY_EXIT_LABEL);
    g_signal_connect(open_item, "activate", G_CALLBACK(&DesktopTrayController::on_open), this);
    g_signal_connect(exit_item, "activate", G_CALLBACK(&DesktopTrayController::on_exit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit_item);
    gtk_widget_show_all(menu);

    // The indicator looks the icon up by its file stem inside the icon's directory:
    // /x/icons/app.png gives icon name app and search path /x/icons.
    AppIndicator* indicator = app_indicator_new_with_path("talvenor-project-settlement", icon_path.stem().c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_path.parent_path().c_str());
    indicator_ = indicator;
    std::string title = app_name();  // 23 characters, within the 63 of a tooltip
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The middle click stands in for the double click on the icon.
    app_indicator_set_secondary_activate_target(indicator, open_item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    logger()->info("System tray icon ready");
#else
    (void)icon_path;
    throw TrayUnavailable("built without AppIndicator");
#endif
  } catch (const std::exception& e) {
    // The dynamic_cast tells this constructor's own checks apart from any other std::exception,
    // which is logged as RuntimeError; the reason text goes to a separate info line.
    logger()->warn("System tray unavailable error_type={}", dynamic_cast<const TrayUnavailable*>(&e) ? "TrayUnavailable" : "RuntimeError");
    logger()->info("System tray unavailable because: {}", e.what());
    // Undoes whatever was made before the throw, leaving enabled() false.
    close();
  }
}

DesktopTrayController::~DesktopTrayController() { close(); }

void DesktopTrayController::close() {
#ifdef SETTLEMENT_HAVE_APPINDICATOR
  // PASSIVE hides the icon before the last reference is dropped.
  if (indicator_) {
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
#endif
  // Cleared in every build, so enabled() reads false after close().
  indicator_ = nullptr;
  if (menu_) {
    // Destroying the menu detaches it and its items; the unref then drops the reference taken by
    // g_object_ref_sink.
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  menu_ = nullptr;
}

void DesktopTrayController::on_open(void*, void* self) { static_cast<DesktopTrayController*>(self)->open_window_(); }

// Only hides the icon: indicator_ and menu_ stay set until close() runs.
void DesktopTrayController::on_exit(void*, void* self) {
  auto* tray = static_cast<DesktopTrayController*>(self);
  // The icon goes first; the menu is released with the controller, not
  // inside its own signal.
#ifdef SETTLEMENT_HAVE_APPINDICATOR
  if (tray->indicator_) app_indicator_set_status(APP_INDICATOR(tray->indicator_), APP_INDICATOR_STATUS_PASSIVE);
#endif
  tray->exit_program_();
}

}  // namespace app::desktop
