#pragma once
// The web-view window of the launcher (WebKitGTK 4.1 on GTK 3): a hidden
// frameless 430 × 430 window on a blank page, the application page requested
// 80 ms after that page has loaded, and the window shown once the
// application page has loaded, with the tray icon. The page reaches the
// window through the script bridge `window.pywebview.api` (desktop/
// window_api.h), offered only to pages of the local service's origin; the
// view navigates only within that origin and hands other links to the
// user's browser. Everything here runs on the main thread; request_exit()
// and show_main_window() may be called from any thread.
#include <filesystem>
#include <string>

namespace app::desktop {

struct WindowOptions {
  // Persistent cookies and local storage of the page.
  std::filesystem::path webview_storage_dir;
  // The program's installation folder (for the icon).
  std::filesystem::path base_dir;
  // The remembered sign-in credentials.
  std::filesystem::path credential_path;
};

// Set to a folder, it lets a test drive the page: a script written to
// <folder>/eval.js runs in the page as the body of an async function, and
// its JSON result (or {"error": text}) appears in <folder>/result.json.
inline constexpr const char* TEST_HOOK_ENV = "SETTLEMENT_DESKTOP_TEST_HOOK";

// Opens the window on `url` and runs the event loop until the window has been
// destroyed. Throws std::runtime_error with WEBVIEW_MISSING_MESSAGE when no
// display can be opened, and with PAGE_LOAD_FAILED_MESSAGE when the
// application page failed to load.
void open_desktop_window(const std::string& url, const WindowOptions& options);

// Closes the window as an exit chosen by the user (also before it exists:
// the launcher then stops before opening it). Thread-safe.
void request_exit();
bool exit_requested();
// Shows and raises the window once it has been shown (a second start of the
// program). Thread-safe; ignored before the application page has loaded.
void show_main_window();

// Lets SIGTERM and SIGINT request the exit through the main loop.
void install_stop_signals();
// Dispatches pending main-loop events without blocking (signals and
// requests that arrive before the window exists).
void dispatch_pending_events();

}  // namespace app::desktop
