#include "desktop/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

#include "app/core/config.h"
#include "app/core/logging.h"
#include "desktop/launcher.h"

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

// Touched only on the main thread; other threads reach it through
// g_idle_add.
struct WindowState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string app_url;
  int loads = 0;
  bool shown = false;
  bool load_failed = false;
  bool tray_available = false;
};

WindowState* g_state = nullptr;
std::atomic<bool> g_exit_requested{false};

void close_window(WindowState& s) {
  if (s.window) gtk_widget_destroy(s.window);
}

void fail_page_load(WindowState& s, const std::string& error_type) {
  if (s.load_failed) return;
  s.load_failed = true;
  logger()->error("Formal desktop page load failed error_type={}", error_type);
  close_window(s);
}

std::string error_type_of(const GError* error) {
  if (!error) return "unknown";
  return std::string(g_quark_to_string(error->domain)) + "." + std::to_string(error->code);
}

void centre(WindowState& s, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;  // the window system places it
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  Position p = centred_position(area.width, area.height, width, height);
  gtk_window_move(GTK_WINDOW(s.window), area.x + p.x, area.y + p.y);
}

void set_minimum_size(WindowState& s, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// The sign-in mode: 430 × 430, centred.
void set_auth_mode(WindowState& s) {
  set_minimum_size(s, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  gtk_window_resize(GTK_WINDOW(s.window), AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  centre(s, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
}

gboolean navigate_to_app(gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (s->view) webkit_web_view_load_uri(s->view, s->app_url.c_str());
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  ++s->loads;
  if (s->loads == 1) {
    g_timeout_add(APP_LOAD_DELAY_MILLISECONDS, navigate_to_app, s);
    return;
  }
  if (s->loads != 2 || s->load_failed) return;
  // An error page is a failed load too.
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status >= 400) {
    fail_page_load(*s, "HTTPStatus." + std::to_string(status));
    return;
  }
  set_auth_mode(*s);
  // Taskbar styling has no equivalent here: the window manager gives an
  // undecorated window its taskbar entry. No tray is offered yet, so
  // closing the window exits.
  s->tray_available = false;
  gtk_widget_show_all(s->window);
  gtk_window_present(GTK_WINDOW(s->window));
  s->shown = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // Only the application page counts; a load replaced by another is no failure.
  if (s->loads != 1) return FALSE;
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  fail_page_load(*s, error_type_of(error));
  return TRUE;
}

// The native closing rule: hide to the tray while it is available and no
// exit was requested; otherwise let the window close.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (s->tray_available && !g_exit_requested.load()) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  s->window = nullptr;
  s->view = nullptr;
  gtk_main_quit();
}

gboolean exit_on_main_thread(gpointer) {
  if (g_state) close_window(*g_state);
  return G_SOURCE_REMOVE;
}

gboolean show_on_main_thread(gpointer) {
  if (g_state && g_state->window && g_state->shown) {
    gtk_widget_show(g_state->window);
    gtk_window_deiconify(GTK_WINDOW(g_state->window));
    gtk_window_present(GTK_WINDOW(g_state->window));
  }
  return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer) {
  request_exit();
  return G_SOURCE_CONTINUE;
}

void set_icon(GtkWidget* window, const fs::path& base_dir) {
  for (const char* rel : {APP_ICON_PNG_RELATIVE_PATH, APP_ICON_ICO_RELATIVE_PATH}) {
    fs::path icon = base_dir / rel;
    std::error_code ec;
    if (!fs::is_regular_file(icon, ec)) continue;
    if (gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr)) return;
  }
}

}  // namespace

void request_exit() {
  g_exit_requested = true;
  g_idle_add(exit_on_main_thread, nullptr);
}

bool exit_requested() { return g_exit_requested.load(); }

void show_main_window() { g_idle_add(show_on_main_thread, nullptr); }

void install_stop_signals() {
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
}

void dispatch_pending_events() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void open_desktop_window(const std::string& url, const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error(WEBVIEW_MISSING_MESSAGE);

  std::error_code ec;
  fs::create_directories(options.webview_storage_dir, ec);
  std::string data_dir = options.webview_storage_dir.string();
  std::string cache_dir = (options.webview_storage_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (options.webview_storage_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);

  WindowState state;
  state.app_url = url;
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, app_name().c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_keep_above(window, FALSE);
  gtk_window_set_default_size(window, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  set_minimum_size(state, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  set_icon(state.window, options.base_dir);
  centre(state, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);

  state.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GdkRGBA background;
  gdk_rgba_parse(&background, AUTH_WINDOW_BACKGROUND);
  webkit_web_view_set_background_color(state.view, &background);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  gtk_widget_show(GTK_WIDGET(state.view));  // the window itself stays hidden

  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);
  g_signal_connect(state.view, "load-failed", G_CALLBACK(on_load_failed), &state);

  g_state = &state;
  webkit_web_view_load_html(state.view, BOOTSTRAP_HTML, "about:blank");
  // An exit asked for while the window was being made closes it at once.
  if (g_exit_requested.load()) g_idle_add(exit_on_main_thread, nullptr);
  gtk_main();
  g_state = nullptr;

  g_object_unref(context);
  g_object_unref(data);
  if (state.load_failed) throw std::runtime_error(PAGE_LOAD_FAILED_MESSAGE);
}

}  // namespace app::desktop
