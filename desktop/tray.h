#pragma once
// The notification-area icon of the desktop window (Ayatana AppIndicator,
// StatusNotifierItem): the menu "打开主界面" / "退出软件" keeps the program
// reachable while the window is hidden. Available only when a
// StatusNotifierWatcher owns its name on the session bus (stock GNOME has
// none); otherwise the tray stays disabled and closing the window exits.
// Main thread only.
#include <filesystem>
#include <functional>

namespace app::desktop {

inline constexpr const char* TRAY_OPEN_LABEL = "打开主界面";
inline constexpr const char* TRAY_EXIT_LABEL = "退出软件";
inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";

class DesktopTrayController {
 public:
  DesktopTrayController(std::filesystem::path icon_path, std::function<void()> open_window,
                        std::function<void()> exit_program);
  ~DesktopTrayController();
  DesktopTrayController(const DesktopTrayController&) = delete;
  DesktopTrayController& operator=(const DesktopTrayController&) = delete;

  bool enabled() const { return indicator_ != nullptr; }
  // Removes the icon.
  void close();

 private:
  static void on_open(void* item, void* self);
  static void on_exit(void* item, void* self);

  std::function<void()> open_window_;
  std::function<void()> exit_program_;
  void* indicator_ = nullptr;  // AppIndicator
  void* menu_ = nullptr;       // GtkMenu
};

}  // namespace app::desktop
