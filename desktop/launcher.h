#pragma once
// The desktop launcher without the window system: environment defaults, the
// launcher's files, the uninstall command, port choice, the local server on
// its own thread, the readiness wait and the start-up sequence of `main`.
// The window itself is handed in as a function (desktop/window.h), so all of
// this builds and runs without GTK.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/config.h"

namespace app::http {
class App;
class Server;
}  // namespace app::http

namespace app::desktop {

inline constexpr const char* INSTANCE_MUTEX_NAME = "Local\\TalvenorProjectSettlementFormalV4";
inline constexpr const char* UNINSTALL_EXIT_EVENT_NAME = "Local\\TalvenorProjectSettlementUninstallExitV4";
// Per-user stand-ins for the named kernel objects on Linux.
inline constexpr const char* INSTANCE_LOCK_FILE_NAME = "TalvenorProjectSettlementFormalV4.lock";
inline constexpr const char* INSTANCE_SOCKET_FILE_NAME = "TalvenorProjectSettlementFormalV4.sock";

inline constexpr int AUTH_WINDOW_WIDTH = 430;
inline constexpr int AUTH_WINDOW_HEIGHT = 430;
inline constexpr int DESKTOP_WINDOW_WIDTH = 1280;
inline constexpr int DESKTOP_WINDOW_HEIGHT = 720;
inline constexpr int DESKTOP_WINDOW_MIN_WIDTH = 1180;
inline constexpr int DESKTOP_WINDOW_MIN_HEIGHT = 720;

inline constexpr const char* LOCAL_HOST = app::DEFAULT_HOST;
inline constexpr int PORT_RANGE_SIZE = 30;
inline constexpr double PORT_PROBE_TIMEOUT_SECONDS = 0.2;
inline constexpr double READINESS_TIMEOUT_SECONDS = 15.0;
inline constexpr double READINESS_PROBE_TIMEOUT_SECONDS = 1.0;
inline constexpr double READINESS_PAUSE_SECONDS = 0.25;
// A start-up hook that is still running (migrations, the start-up backup of
// a large database) extends the readiness wait up to this bound.
inline constexpr double STARTUP_HOOK_LIMIT_SECONDS = 600.0;
inline constexpr double SERVER_STOP_WAIT_SECONDS = 5.0;
inline constexpr int UNINSTALL_WAIT_MILLISECONDS = 15000;
inline constexpr int APP_LOAD_DELAY_MILLISECONDS = 80;

inline constexpr const char* UNINSTALL_COMMAND = "--shutdown-for-uninstall";
inline constexpr const char* WEBVIEW_STORAGE_DIR_NAME = "formal_v4_webview";
inline constexpr const char* CREDENTIAL_FILE_NAME = "desktop_credentials.dat";
inline constexpr const char* APP_ICON_ICO_RELATIVE_PATH = "assets/settlement-app-icon.ico";
inline constexpr const char* APP_ICON_PNG_RELATIVE_PATH = "assets/settlement-app-icon.png";
inline constexpr const char* APP_PAGE_PATH = "/v4#/login";
inline constexpr const char* HEALTH_PATH = "/api/health";
inline constexpr const char* AUTH_WINDOW_BACKGROUND = "#f8fafc";

inline constexpr const char* BOOTSTRAP_HTML =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">"
    "<title>Talvenor项目经营结算系统</title></head><body></body></html>";

// Deployment addresses preset for the desktop when the environment has none
// (the build may override them).
#ifndef SETTLEMENT_DESKTOP_ACCOUNT_URL
#define SETTLEMENT_DESKTOP_ACCOUNT_URL "http://127.0.0.1:9300"
#endif
#ifndef SETTLEMENT_DESKTOP_CLOUD_BUSINESS_URL
#define SETTLEMENT_DESKTOP_CLOUD_BUSINESS_URL "http://127.0.0.1:8100"
#endif

// Texts shown to the user.
inline constexpr const char* PORTS_TAKEN_MESSAGE = "8000-8029 端口都被占用，请关闭其他本地服务后重试。";
inline constexpr const char* READINESS_TIMEOUT_MESSAGE = "本地服务启动超时，请稍后重试。";
inline constexpr const char* PAGE_LOAD_FAILED_MESSAGE = "本机系统页面加载失败，请重新启动软件。";
inline constexpr const char* WEBVIEW_MISSING_MESSAGE =
    "缺少桌面窗口组件（WebKitGTK），请先安装桌面运行依赖后再启动。";
inline constexpr const char* RESULT_PATH_OUTSIDE_TEMP_MESSAGE = "卸载结果文件必须位于系统临时目录";
inline constexpr const char* RESULT_PATH_INVALID_MESSAGE = "卸载结果文件路径无效";

// Exit codes of the process.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_STARTUP_FAILED = 1;
inline constexpr int EXIT_UNINSTALL_TIMEOUT = 3;
inline constexpr int EXIT_UNINSTALL_FAILED = 4;

// ---- process start -------------------------------------------------------

// Sets each default only when the variable is not present at all (an empty
// value counts as present).
void apply_environment_defaults();
// Attaches standard output or error to the null device when it is missing.
void ensure_standard_streams();

// ---- files of the desktop user ------------------------------------------

// PROJECT_SETTLEMENT_CREDENTIAL_PATH when set and not blank ("~" expands);
// otherwise desktop_credentials.dat in the per-user data folder
// ($XDG_DATA_HOME/velmark, else ~/.local/share/velmark).
std::filesystem::path default_credential_path(const EnvLookup& env);
// <credential folder>/logs/desktop_launcher.log
std::filesystem::path launcher_log_path(const std::filesystem::path& credential_path);
// <credential folder>/formal_v4_webview
std::filesystem::path webview_storage_dir(const std::filesystem::path& credential_path);

// Creates the log folder and points the process logger at the rotating file
// with the minimum level INFO. Safe to call again.
void configure_launcher_logging(const std::filesystem::path& log_path);

// "Talvenor项目经营结算系统启动失败：<text>\n\n详细日志：<log path>"
std::string startup_failure_message(const std::string& failure_text, const std::filesystem::path& log_path);
// The text logged under "Formal desktop launcher failed": the failure's type
// name and message.
std::string describe_failure(const std::exception& e);

// Top-left corner that centres a window on a screen: max((screen − size)
// div 2, 0) on each axis.
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
Position centred_position(int screen_width, int screen_height, int width, int height);

// ---- uninstall command ---------------------------------------------------

class UninstallPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result path made absolute and lexically normal. It must lie below
// `temp_dir` (whole components compared, also after resolving the links of
// its folder), must not be `temp_dir` itself, its folder must exist, and an
// existing final component must be neither a link nor a folder. Throws
// UninstallPathError with the user-facing message.
std::filesystem::path validate_uninstall_result_path(const std::string& raw, const std::filesystem::path& temp_dir);

// `args` are the command-line arguments without the program name, starting
// with UNINSTALL_COMMAND. Validates, asks the running instance to exit
// (`ask_instance_to_exit` returns 0, 3 or 4), writes the result digit into
// the result file through a temporary file and a rename, and returns it.
// Wrong arguments or an invalid path return 4 and write nothing.
int run_uninstall_command(const std::vector<std::string>& args, const std::filesystem::path& temp_dir,
                          const std::function<int()>& ask_instance_to_exit);

// ---- port, server, readiness ---------------------------------------------

// The first port from `preferred_port` to 29 above it on which a TCP
// connection with a 0.2-second time-out fails. Throws std::runtime_error
// with PORTS_TAKEN_MESSAGE when all 30 answer.
int find_free_port(const std::string& host, int preferred_port = DEFAULT_PORT);

enum class ServerPhase { Starting, RunningStartup, Serving, Ended };

// The HTTP service on a background thread: binds first (a failed bind ends
// the thread at once), then runs the start-up hook, then serves until
// stop(); after serving it runs the shut-down hook.
class LocalServer {
 public:
  LocalServer(std::unique_ptr<http::App> app, std::string host, int port);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void start();
  ServerPhase phase() const { return phase_.load(); }
  // The failure that ended the thread (bind or start-up), empty otherwise.
  std::string failure() const;
  // The failure of the start-up hook alone (a database that cannot be
  // opened, a configuration refused), empty otherwise.
  std::string startup_failure() const;
  // Asks the server to stop and waits at most `wait` for its thread; a
  // start-up hook that is still running is first allowed to finish. Returns
  // true when the thread has ended (and was joined).
  bool stop_and_wait(std::chrono::milliseconds wait);
  // Leaves a thread that did not end to the end of the process.
  void abandon();

 private:
  void run();

  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::string host_;
  int port_;
  std::thread thread_;
  std::atomic<ServerPhase> phase_{ServerPhase::Starting};
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string failure_;
  bool startup_failed_ = false;
};

struct ReadinessOptions {
  double timeout_seconds = READINESS_TIMEOUT_SECONDS;
  double probe_timeout_seconds = READINESS_PROBE_TIMEOUT_SECONDS;
  double pause_seconds = READINESS_PAUSE_SECONDS;
  double startup_hook_limit_seconds = STARTUP_HOOK_LIMIT_SECONDS;
};

// Polls `url` (plain HTTP) until an answer with status 200 whose JSON `app`
// equals app_name() arrives while `phase` is not Ended. Stops at once when
// `phase` reports Ended or `cancelled` returns true. A start-up hook still
// running at the deadline extends the wait up to the hook limit.
bool wait_until_ready(const std::string& url, const std::function<ServerPhase()>& phase,
                      const ReadinessOptions& options = {}, const std::function<bool()>& cancelled = {});

// ---- the launcher sequence ----------------------------------------------

// The single-instance guard as the sequence sees it.
class InstanceGuardApi {
 public:
  virtual ~InstanceGuardApi() = default;
  // True when this process now holds the guard (or runs without one); false
  // when another instance holds it (that instance has been asked to show
  // its window).
  virtual bool acquire() = 0;
  virtual void release() = 0;
};

struct LauncherHooks {
  std::filesystem::path log_path;
  int preferred_port = DEFAULT_PORT;
  InstanceGuardApi* guard = nullptr;
  // Reads the configuration (may throw ConfigError) and builds the service.
  std::function<std::unique_ptr<http::App>()> build_app;
  // Opens the window on the URL and returns when it has been closed.
  std::function<void(const std::string& url)> open_window;
  // True once the process has been asked to stop (signal) before the window
  // opened.
  std::function<bool()> stop_requested;
  // Receives the start-up failure message (standard output).
  std::function<void(const std::string& message)> show_failure;
  ReadinessOptions readiness;
  std::chrono::milliseconds server_stop_wait{static_cast<int>(SERVER_STOP_WAIT_SECONDS * 1000)};
};

struct LauncherOutcome {
  int exit_code = EXIT_OK;
  // False when the server thread did not end within its wait: the caller
  // must then end the process without running static destructors.
  bool server_thread_ended = true;
};

// Steps 3 to 10 of `main` with their failure handling and clean-up. Logging
// must already be configured at hooks.log_path.
LauncherOutcome run_launcher(const LauncherHooks& hooks);

}  // namespace app::desktop
