#pragma once
// The script bridge of the desktop window (`DesktopWindowApi`): the
// operations the frameless page calls to minimise, maximise, close, resize
// and size the window, remember sign-in credentials and save exported files
// where the user chooses. The rules live here; the window system is reached
// through NativeWindow (GTK in desktop/window.cpp, a fake in the tests).
// Everything runs on the window system's main thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "desktop/credential_store.h"

namespace app::desktop {

inline constexpr const char* WINDOW_MODE_AUTH = "auth";
inline constexpr const char* WINDOW_MODE_WORKBENCH = "workbench";
inline constexpr const char* UNSUPPORTED_WINDOW_MODE_MESSAGE = "不支持的窗口模式";
inline constexpr const char* DEFAULT_DOWNLOAD_NAME = "导出文件";
inline constexpr const char* SAVE_WINDOW_NOT_READY_MESSAGE = "桌面保存窗口尚未就绪";
inline constexpr const char* CHOOSE_FAILED_PREFIX = "无法打开另存为窗口：";
inline constexpr const char* SAVE_FAILED_PREFIX = "文件保存失败：";
inline constexpr const char* EXPORT_EMPTY_MESSAGE = "导出内容为空";
inline constexpr const char* SAVE_PATH_MISSING_MESSAGE = "尚未选择文件保存位置";
inline constexpr const char* SAVE_PATH_NOT_CHOSEN_MESSAGE = "尚未通过另存为窗口选择文件保存位置";

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

enum class ResizeEdge { North, NorthEast, East, SouthEast, South, SouthWest, West, NorthWest };
// "n", "ne", … compared in lower case; nothing for an unknown direction.
std::optional<ResizeEdge> parse_resize_direction(std::string_view direction);

struct DownloadFilter {
  std::string label;
  std::string pattern;
  bool operator==(const DownloadFilter&) const = default;
};
// The proposed name of an export made safe as a file name.
std::string clean_download_name(std::string_view proposed);
// The save dialog's one filter, by the name's extension (any letter case).
DownloadFilter download_filter_for(const std::string& name);
// The chosen path with the proposed name's extension, when it has one and
// the chosen extension differs (ignoring case).
std::filesystem::path with_proposed_extension(const std::filesystem::path& chosen, const std::string& proposed);

// The window as the bridge needs it.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // False before the native window exists.
  virtual bool realized() const = 0;
  virtual void hide() = 0;
  virtual void iconify() = 0;
  // Destroys the window, which ends the event loop.
  virtual void destroy() = 0;
  virtual std::optional<Rect> frame() const = 0;
  // The work area of the monitor nearest to the window.
  virtual std::optional<Rect> work_area() const = 0;
  // The whole primary screen.
  virtual std::optional<Rect> primary_screen() const = 0;
  virtual bool move_resize(const Rect& rect) = 0;
  virtual void set_minimum_size(int width, int height) = 0;
  // Lets the window system follow the pointer until the button is released,
  // from the screen point where the button was pressed (the pointer's
  // current position when not known).
  virtual bool begin_resize_drag(ResizeEdge edge, std::optional<ScreenPoint> press) = 0;
  virtual bool begin_move_drag(std::optional<ScreenPoint> press) = 0;
  // Opens the save dialog; `done` receives the chosen path, nothing when
  // cancelled, or throws-free failure text in `error`.
  using SaveChoice = std::function<void(std::optional<std::filesystem::path> path, std::string error)>;
  virtual void choose_save_path(const std::string& proposed_name, const DownloadFilter& filter, SaveChoice done) = 0;
};

class DesktopWindowApi {
 public:
  explicit DesktopWindowApi(CredentialStore credentials = CredentialStore());

  void attach(NativeWindow* window) { window_ = window; }
  void set_tray_available(bool available) { tray_available_ = available; }
  bool tray_available() const { return tray_available_; }
  bool exit_requested() const { return exit_requested_.load(); }

  // True to let a close asked for by the system go ahead; otherwise the
  // window is hidden to the tray.
  bool handle_native_closing();
  void minimize();
  void close();
  // Only the first call destroys the window.
  void request_exit();
  Json toggle_maximize();
  bool begin_resize(std::string_view direction, std::optional<ScreenPoint> press = std::nullopt);
  bool begin_move(std::optional<ScreenPoint> press = std::nullopt);
  // Throws std::invalid_argument with UNSUPPORTED_WINDOW_MODE_MESSAGE.
  Json set_window_mode(const std::string& mode);
  Json load_credentials(std::string_view phone);
  bool save_credentials(std::string_view phone, const std::string& password);
  bool clear_credentials(std::string_view phone);
  void choose_download_path(const std::string& proposed, std::function<void(Json)> reply);
  Json save_download(const Json& path, const Json& content);

  // One bridge call from the page: `args` is the JSON array of arguments.
  // `reply` receives the answer, or an error text for a rejected call.
  using Reply = std::function<void(const Json& value, const std::string& error)>;
  void dispatch(const std::string& op, const Json& args, Reply reply);

  const std::string& window_mode() const { return window_mode_; }
  bool maximized() const { return maximized_; }

 private:
  Json mode_answer() const;
  void centre_window();

  NativeWindow* window_ = nullptr;
  CredentialStore credentials_;
  bool maximized_ = false;
  std::optional<Rect> restore_rect_;
  std::string window_mode_ = WINDOW_MODE_AUTH;
  bool mode_applied_ = false;
  std::optional<std::filesystem::path> pending_download_;
  bool tray_available_ = false;
  std::atomic<bool> exit_requested_{false};
};

}  // namespace app::desktop
