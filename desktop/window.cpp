/*
 * Runs the desktop window: an undecorated GTK window holding a WebKit view. The view first loads a
 * bootstrap page, then, after a delay, the local service's URL, and the window shows itself only
 * when that second load ends without an HTTP error. open_desktop_window builds the web data
 * storage, the window, the script bridge and the signal handlers around a WindowState kept on its
 * own stack, then blocks in gtk_main until the window is destroyed. g_state points at that state
 * only while gtk_main runs; request_exit and show_main_window may be called from other threads, so
 * they queue idle callbacks that read it on the main thread. Page calls reach DesktopWindowApi
 * through the injected bridge, which GtkNativeWindow serves for geometry, drags and save dialogs.
 */
#include "desktop/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "app/core/config.h"
#include "app/core/json.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "desktop/launcher.h"
#include "desktop/tray.h"
#include "desktop/window_api.h"

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

// The injected script looks this name up under window.webkit.messageHandlers, so both must match.
constexpr const char* BRIDGE_HANDLER = "settlementBridge";
constexpr const char* BRIDGE_REFUSED_MESSAGE = "desktop bridge is not offered to this page";
constexpr int TEST_HOOK_POLL_MILLISECONDS = 50;

// Defines window.pywebview.api for the page (each operation returns a
// Promise answered by the desktop side) and lets a press on the page's
// title bar (`.pywebview-drag-region`, outside its controls) move the
// window. Moves and resizes start from the screen point of the press, so
// that a pointer already moving when the call arrives keeps its offset.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.settlementBridge;
  if (!handler || window.pywebview) return;
  function call(op, args) { return handler.postMessage(JSON.stringify({ op: op, args: args })); }
  var ops = ['minimize', 'close', 'request_exit', 'toggle_maximize', 'begin_resize', 'set_window_mode',
             'load_credentials', 'save_credentials', 'clear_credentials', 'choose_download_path', 'save_download'];
  var api = {};
  var press = [];
  ops.forEach(function (op) { api[op] = function () { return call(op, Array.prototype.slice.call(arguments)); }; });
  api.begin_resize = function (direction) { return call('begin_resize', [direction].concat(press)); };
  Object.defineProperty(window, 'pywebview', { value: Object.freeze({ api: Object.freeze(api) }) });
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    press = [e.screenX, e.screenY];
    if (e.detail > 1 || !(e.target instanceof Element) || !e.target.closest('.pywebview-drag-region')) return;
    if (e.target.closest('button, a, input, select, textarea, [contenteditable], [role="button"]')) return;
    call('begin_move', press);
  }, true);
  window.dispatchEvent(new Event('pywebviewready'));
})();)JS";

// The return after the switch is reached only for a value outside the named cases, which falls
// back to the south-east corner.
GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

Rect rect_of(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

// The save dialog: one filter, overwrite confirmation, asynchronous answer.
void run_save_dialog(GtkWindow* parent, const std::string& name, const DownloadFilter& filter,
                     NativeWindow::SaveChoice done) {
  // The native chooser holds its own reference until the response handler unrefs it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("另存为", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_current_name(fc, name.c_str());
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.label.c_str());
  gtk_file_filter_add_pattern(f, filter.pattern.c_str());
  gtk_file_chooser_add_filter(fc, f);
  // GLib user data is a raw pointer, so the callback moves to the heap; the response handler takes
  // it back into a unique_ptr, which frees it when the dialog answers.
  auto* pending = new NativeWindow::SaveChoice(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<NativeWindow::SaveChoice> choice(static_cast<NativeWindow::SaveChoice*>(data));
                     std::optional<fs::path> path;
                     // Any response other than accept, cancel or a closed dialog included, reports
                     // no path. The error string passed on is always empty.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       // A chosen location with no local file name gives null, which also reports
                       // no path.
                       if (chosen) path = fs::path(chosen);
                       g_free(chosen);
                     }
                     g_object_unref(dialog);
                     (*choice)(path, "");
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The GTK window as the bridge sees it.
class GtkNativeWindow : public NativeWindow {
 public:
  // Set by open_desktop_window. realized() checks it for null; the other methods use it without a
  // check.
  GtkWidget* widget = nullptr;
  // The rectangle last asked for, until the window system confirms one
  // (a resize takes effect only at the next configure event).
  std::optional<Rect> known;

  GtkWindow* window() const { return GTK_WINDOW(widget); }
  bool realized() const override { return widget && gtk_widget_get_realized(widget); }
  void hide() override { gtk_widget_hide(widget); }
  void iconify() override { gtk_window_iconify(window()); }
  void destroy() override { gtk_widget_destroy(widget); }

  // Returns the rectangle last requested until a configure event or a drag clears it, because GTK
  // still reports the old geometry right after a resize. After move_resize({10, 20, 800, 600}),
  // frame() returns that rectangle even before the window system has applied it.
  std::optional<Rect> frame() const override {
    if (known) return known;
    Rect r;
    gtk_window_get_position(window(), &r.x, &r.y);
    gtk_window_get_size(window(), &r.width, &r.height);
    return r;
  }

  // The work area of the monitor that shows the window. It is empty while the widget has no
  // GdkWindow, or when no monitor is found.
  std::optional<Rect> work_area() const override {
    GdkWindow* native = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_display_get_default();
    if (!native || !display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return rect_of(area);
  }

  // Falls back to the first monitor when the display names no primary one, and is empty when there
  // are no monitors.
  std::optional<Rect> primary_screen() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    return rect_of(area);
  }

  // A rectangle with a zero or negative side is refused without touching the window; a width of 0
  // returns false.
  bool move_resize(const Rect& r) override {
    if (r.width <= 0 || r.height <= 0) return false;
    gtk_window_move(window(), r.x, r.y);
    gtk_window_resize(window(), r.width, r.height);
    known = r;
    return true;
  }

  // Only the minimum size is hinted, and it applies to the window itself.
  void set_minimum_size(int width, int height) override {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // Starts from the page's press point when one is given, else from the pointer's current
  // position; with neither, no drag starts. known is dropped because the window system now sets
  // the size. The 1 is the primary button.
  bool begin_resize_drag(ResizeEdge edge, std::optional<ScreenPoint> press) override {
    if (!press && !(press = pointer())) return false;
    known.reset();
    gtk_window_begin_resize_drag(window(), gdk_edge(edge), 1, press->x, press->y, GDK_CURRENT_TIME);
    return true;
  }

  bool begin_move_drag(std::optional<ScreenPoint> press) override {
    if (!press && !(press = pointer())) return false;
    known.reset();
    gtk_window_begin_move_drag(window(), 1, press->x, press->y, GDK_CURRENT_TIME);
    return true;
  }

  void choose_save_path(const std::string& name, const DownloadFilter& filter, SaveChoice done) override {
    run_save_dialog(window(), name, filter, std::move(done));
  }

 private:
  // The pointer position in screen coordinates, or empty when there is no default display, seat or
  // pointer device.
  std::optional<ScreenPoint> pointer() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device) return std::nullopt;
    ScreenPoint p;
    gdk_device_get_position(device, nullptr, &p.x, &p.y);
    return p;
  }
};

// Touched only on the main thread; other threads reach it through
// g_idle_add.
struct WindowState {
  // on_destroy sets window and view to null together.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string app_url;
  std::string origin;  // http://127.0.0.1:<port>
  fs::path icon_path;
  fs::path test_hook_dir;
  // Counts finished loads: 1 is the bootstrap page and 2 the application page. The handlers ignore
  // later loads.
  int loads = 0;
  // Set when the application page first shows the window; show requests made before that are
  // dropped.
  bool shown = false;
  // Set at most once, by fail_page_load; open_desktop_window throws after gtk_main when it is set.
  bool load_failed = false;
  GtkNativeWindow native;
  std::unique_ptr<DesktopWindowApi> api;
  std::unique_ptr<DesktopTrayController> tray;
};

// Non-null only while gtk_main runs in open_desktop_window; the idle callbacks check it for null.
WindowState* g_state = nullptr;
// Atomic because request_exit may run on any thread. Once set it stays true, and on_delete then
// lets every close go through.
std::atomic<bool> g_exit_requested{false};

void close_window(WindowState& s) {
  if (s.window) gtk_widget_destroy(s.window);
}

// Only the first failure is logged and closes the window.
void fail_page_load(WindowState& s, const std::string& error_type) {
  if (s.load_failed) return;
  s.load_failed = true;
  logger()->error("Formal desktop page load failed error_type={}", error_type);
  close_window(s);
}

// Formed as the error domain's name, a dot, and the numeric code.
std::string error_type_of(const GError* error) {
  if (!error) return "unknown";
  return std::string(g_quark_to_string(error->domain)) + "." + std::to_string(error->code);
}

// "http://127.0.0.1:8000" of "http://127.0.0.1:8000/v4#/login".
std::string origin_of(const std::string& url) {
  // Without a scheme the whole string counts as the origin, and so does a URL with no path, query
  // or fragment.
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

bool same_origin(const WindowState& s, const std::string& uri) {
  return uri == s.origin || starts_with(uri, s.origin + "/") || starts_with(uri, s.origin + "?") ||
         starts_with(uri, s.origin + "#");
}

// Pages the view may show: the local service's, the blank start page, and
// the page's own object URLs (downloads).
bool navigation_allowed(const WindowState& s, const std::string& uri) {
  return same_origin(s, uri) || uri == "about:blank" || starts_with(uri, "blob:" + s.origin + "/");
}

void open_in_browser(const std::string& uri) {
  GError* error = nullptr;
  // A failure to launch is only logged.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    logger()->warn("Could not open a link in the browser: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // Decisions about a received response are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation inside this view may stay there; a new-window request fails this test even
  // for an allowed URL.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(*s, uri)) return FALSE;
  // Another site, or a new window: never inside this window. Links the
  // user followed open in the browser; anything else is refused.
  bool web_link = starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
  // A link to the local service itself, or a link followed without a user gesture, is refused
  // instead of going to the browser.
  if (web_link && !same_origin(*s, uri) && webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
  else logger()->warn("Formal desktop refused a navigation away from the local service");
  // Ignoring the decision and returning TRUE tells WebKit that the decision was made here.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One call of window.pywebview.api from the page.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // Checks the URL the view shows now. A call is refused while the view is away from the service's
  // origin, or once the api is gone.
  const char* uri = s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  if (!uri || !same_origin(*s, uri) || !s->api) {
    webkit_script_message_reply_return_error_message(reply, BRIDGE_REFUSED_MESSAGE);
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // A null string is parsed as empty text, which fails the check below.
  JsonParse message = parse_json(text ? text : "");
  g_free(text);
  // The message must be an object whose op is a string; args defaults to an empty array when it is
  // missing.
  if (!message.ok() || !message.value.is_object() || !message.value.value("op", Json()).is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid desktop bridge call");
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  // The reply and the JavaScript context each get an extra reference, because dispatch may answer
  // later, for example after a save dialog; the answer callback drops both.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  s->api->dispatch(message.value["op"].get<std::string>(), message.value.value("args", Json::array()),
                   [reply, context](const Json& answer, const std::string& error) {
                     if (!error.empty()) {
                       webkit_script_message_reply_return_error_message(reply, error.c_str());
                     } else {
                       // A successful answer reaches the page by serialising it to JSON text and
                       // parsing that text in the page's context.
                       JSCValue* result = jsc_value_new_from_json(context, answer.dump().c_str());
                       webkit_script_message_reply_return_value(reply, result);
                       g_object_unref(result);
                     }
                     g_object_unref(context);
                     webkit_script_message_reply_unref(reply);
                   });
  // TRUE tells WebKit that a reply will be given, possibly after this handler returns.
  return TRUE;
}

// A download the page started (an export): the user picks the file with the
// same dialog, name cleaning and extension rule as choose_download_path.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // A null suggestion is cleaned as an empty name.
  std::string name = clean_download_name(suggested ? suggested : "");
  // Held until the dialog answers, since the destination is decided later.
  g_object_ref(download);
  run_save_dialog(GTK_WINDOW(s->window), name, download_filter_for(name),
                  [download, name](std::optional<fs::path> chosen, std::string) {
                    if (chosen) {
                      // The chosen path gets the extension that with_proposed_extension decides,
                      // is made absolute and normal, and becomes a file URI. Overwriting is
                      // allowed because the dialog has already confirmed it.
                      std::string target = "file://" + absolute_normal(with_proposed_extension(*chosen, name)).string();
                      webkit_download_set_allow_overwrite(download, TRUE);
                      webkit_download_set_destination(download, target.c_str());
                    } else {
                      // A cancelled dialog, or a choice with no local path, cancels the download.
                      webkit_download_cancel(download);
                    }
                    g_object_unref(download);
                  });
  // TRUE means this handler decides the destination.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// Returns G_SOURCE_REMOVE so that the timer fires once.
gboolean navigate_to_app(gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  if (s->view) webkit_web_view_load_uri(s->view, s->app_url.c_str());
  return G_SOURCE_REMOVE;
}

// Shows, un-minimises and raises the window, so a window hidden to the tray comes back too.
void show_window(WindowState& s) {
  gtk_widget_show(s.window);
  gtk_window_deiconify(GTK_WINDOW(s.window));
  gtk_window_present(GTK_WINDOW(s.window));
}

// The callbacks capture s by reference; open_desktop_window resets the tray before s leaves scope.
// The api learns whether hiding to the tray is possible.
void create_tray(WindowState& s) {
  s.tray = std::make_unique<DesktopTrayController>(
      s.icon_path, [&s] { if (s.window) show_window(s); }, [&s] { if (s.api) s.api->request_exit(); });
  s.api->set_tray_available(s.tray->enabled());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // A failed load also ends with a finished event, which is why load_failed is checked below.
  if (event != WEBKIT_LOAD_FINISHED) return;
  ++s->loads;
  // The bootstrap page is done; the application URL loads after APP_LOAD_DELAY_MILLISECONDS.
  if (s->loads == 1) {
    g_timeout_add(APP_LOAD_DELAY_MILLISECONDS, navigate_to_app, s);
    return;
  }
  // Only the second finished load, the application page, shows the window, and not after a
  // failure.
  if (s->loads != 2 || s->load_failed) return;
  // An error page is a failed load too.
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  // Without a main resource or a response, the status reads 0 and counts as success.
  guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  // A 404, for example, gives error type HTTPStatus.404 and closes the window.
  if (status >= 400) {
    fail_page_load(*s, "HTTPStatus." + std::to_string(status));
    return;
  }
  // The mode is set before the window is first shown.
  s->api->set_window_mode(WINDOW_MODE_AUTH);
  // Taskbar styling has no equivalent here: the window manager gives an
  // undecorated window its taskbar entry.
  create_tray(*s);
  gtk_widget_show_all(s->window);
  gtk_window_present(GTK_WINDOW(s->window));
  s->shown = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // Only the application page counts; a load replaced by another is no failure.
  if (s->loads != 1) return FALSE;
  // Returning FALSE leaves these two cases to WebKit's default handling without marking a failure.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  if (error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  fail_page_load(*s, error_type_of(error));
  // TRUE stops further handling, so WebKit shows no error page of its own.
  return TRUE;
}

// A close asked for by the window system: the bridge decides between
// hiding to the tray and closing.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  // FALSE lets GTK destroy the window. When handle_native_closing returns false, the event is
  // stopped and the window stays.
  if (!s->api || g_exit_requested.load()) return FALSE;
  return s->api->handle_native_closing() ? FALSE : TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  // The window system has reported a real geometry, so frame() reads it from GTK again.
  static_cast<WindowState*>(data)->native.known.reset();
  return FALSE;
}

// The api is detached so that it stops using the destroyed window; gtk_main_quit then lets
// open_desktop_window return.
void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  s->window = nullptr;
  s->view = nullptr;
  if (s->api) s->api->attach(nullptr);
  gtk_main_quit();
}

// Uses the api's exit path when there is one, else destroys the window directly; with g_state null
// it does nothing.
gboolean exit_on_main_thread(gpointer) {
  if (g_state && g_state->api) g_state->api->request_exit();
  else if (g_state) close_window(*g_state);
  return G_SOURCE_REMOVE;
}

gboolean show_on_main_thread(gpointer) {
  // Dropped unless the application page has already shown the window.
  if (g_state && g_state->window && g_state->shown) show_window(*g_state);
  return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer) {
  request_exit();
  // Keeping the source means a later signal asks again.
  return G_SOURCE_CONTINUE;
}

// Returns the first of the PNG and ICO paths that is a regular file. When neither exists, the PNG
// path is still returned, and the tray then reports itself unavailable.
fs::path find_icon(const fs::path& base_dir) {
  for (const char* rel : {APP_ICON_PNG_RELATIVE_PATH, APP_ICON_ICO_RELATIVE_PATH}) {
    std::error_code ec;
    if (fs::is_regular_file(base_dir / rel, ec)) return base_dir / rel;
  }
  return base_dir / APP_ICON_PNG_RELATIVE_PATH;
}

void install_bridge(WindowState& s, WebKitUserContentManager* content) {
  // URL patterns carry no port: the host is matched here, the port by the
  // origin check of every call.
  std::string host_origin = s.origin.substr(0, s.origin.rfind(':'));
  std::string allowed = host_origin + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  // Injected into the top frame at document start, so the API exists before the page's own scripts
  // run and not in subframes.
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The handler's name is the signal detail, so only messages sent to this handler reach
  // on_bridge_message.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_bridge_message), &s);
  // Registered in the default script world, where the injected script runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);
}

// ---- test hook -------------------------------------------------------------

void finish_test_script(GObject* view, GAsyncResult* result, gpointer data) {
  // Writes the script's return value as JSON, or an object with an error message when the call
  // fails, to result.json in the hook directory. A conversion that yields null is written as null.
  auto* s = static_cast<WindowState*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string answer;
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    answer = json ? json : "null";
    g_free(json);
    g_object_unref(value);
  } else {
    answer = Json{{"error", error ? error->message : "unknown"}}.dump();
    if (error) g_error_free(error);
  }
  atomic_write_file(s->test_hook_dir / "result.json", answer);
}

// Each poll runs at most one script. eval.js is read and then deleted before it runs, so the same
// file does not run twice. The timer keeps running until open_desktop_window removes it.
gboolean poll_test_hook(gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  fs::path script = s->test_hook_dir / "eval.js";
  std::error_code ec;
  if (!s->view || !fs::exists(script, ec)) return G_SOURCE_CONTINUE;
  std::string body = read_file(script);
  fs::remove(script, ec);
  // The body may await; what it returns is the result.
  webkit_web_view_call_async_javascript_function(s->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 finish_test_script, s);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The flag is set at once, so exit_requested() and on_delete see it before the queued callback
// reaches the main thread.
void request_exit() {
  g_exit_requested = true;
  g_idle_add(exit_on_main_thread, nullptr);
}

bool exit_requested() { return g_exit_requested.load(); }

void show_main_window() { g_idle_add(show_on_main_thread, nullptr); }

void install_stop_signals() {
  // GLib delivers these signals as main-loop callbacks, so on_stop_signal runs on the main thread
  // rather than in signal context.
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
}

// Runs every ready event of the default context without blocking. main's stop check calls it while
// gtk_main is not running.
void dispatch_pending_events() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void open_desktop_window(const std::string& url, const WindowOptions& options) {
  // Fails with the WebView-missing message when GTK cannot start, for example with no display.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error(WEBVIEW_MISSING_MESSAGE);

  std::error_code ec;
  fs::create_directories(options.webview_storage_dir, ec);
  std::string data_dir = options.webview_storage_dir.string();
  std::string cache_dir = (options.webview_storage_dir / "cache").string();
  // Site data, the cache in a cache subfolder, and cookies in cookies.sqlite all live under the
  // storage directory, so they last between runs.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (options.webview_storage_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  // Every signal handler gets the address of this stack object; gtk_main returns only after the
  // window is destroyed.
  WindowState state;
  state.app_url = url;
  state.origin = origin_of(url);
  state.icon_path = find_icon(options.base_dir);
  state.api = std::make_unique<DesktopWindowApi>(CredentialStore(options.credential_path));
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.native.widget = state.window;
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, app_name().c_str());
  // Undecorated: the page draws its own title bar, which the bridge script turns into move drags.
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_keep_above(window, FALSE);
  gtk_window_set_default_size(window, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  gtk_window_set_icon_from_file(window, state.icon_path.c_str(), nullptr);
  state.api->attach(&state.native);
  state.native.set_minimum_size(AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
  // Centres the auth-sized window on the primary monitor by adding the monitor's origin to the
  // offset inside it.
  if (auto screen = state.native.primary_screen()) {
    Position p = centred_position(screen->width, screen->height, AUTH_WINDOW_WIDTH, AUTH_WINDOW_HEIGHT);
    gtk_window_move(window, screen->x + p.x, screen->y + p.y);
  }

  // The bridge goes on the content manager before the view is created with it.
  install_bridge(state, content);
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GdkRGBA background;
  gdk_rgba_parse(&background, AUTH_WINDOW_BACKGROUND);
  webkit_web_view_set_background_color(state.view, &background);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  // on_load_changed shows the window once the application page has loaded.
  gtk_widget_show(GTK_WIDGET(state.view));  // the window itself stays hidden

  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), &state);
  g_signal_connect(state.window, "configure-event", G_CALLBACK(on_configure), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);
  g_signal_connect(state.view, "load-failed", G_CALLBACK(on_load_failed), &state);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &state);

  guint hook = 0;
  // The hook runs only when the variable is set and is not blank after trimming.
  if (auto dir = process_env()(TEST_HOOK_ENV); dir && !trim(*dir).empty()) {
    state.test_hook_dir = fs::path(trim(*dir));
    hook = g_timeout_add(TEST_HOOK_POLL_MILLISECONDS, poll_test_hook, &state);
  }

  // Set before loading starts, so the queued callbacks can find the state.
  g_state = &state;
  // The bootstrap page loads with base URI about:blank, which navigation_allowed accepts; its end
  // counts as load 1.
  webkit_web_view_load_html(state.view, BOOTSTRAP_HTML, "about:blank");
  // An exit asked for while the window was being made closes it at once.
  if (g_exit_requested.load()) g_idle_add(exit_on_main_thread, nullptr);
  gtk_main();
  // Cleared as soon as the loop ends, so later idle callbacks find no state.
  g_state = nullptr;
  if (hook) g_source_remove(hook);

  // The tray first, then the rest.
  if (state.tray) state.tray->close();
  state.tray.reset();
  // The references made above are released only after gtk_main returns, once the window and view
  // are gone.
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data);
  // The failure is reported after every resource above has been released.
  if (state.load_failed) throw std::runtime_error(PAGE_LOAD_FAILED_MESSAGE);
}

}  // namespace app::desktop
