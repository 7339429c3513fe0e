/*
 * Runs the desktop's start-up apart from the window: it fills in environment defaults and missing
 * standard streams, derives per-user paths, validates and runs the uninstall command, picks a free
 * local port, runs the HTTP service on a LocalServer thread and polls its health address.
 * run_launcher goes in order: take the instance guard, choose a port, build and start the server,
 * wait for readiness and open the window. On every path it then stops the server and releases the
 * guard. LocalServer's thread publishes phase_, failure_ and startup_failed_ under mutex_ and
 * wakes waiters through changed_, which stop_and_wait uses; wait_until_ready reads the phase
 * through a function.
 */
#include "desktop/launcher.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "app/core/json.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/http/app.h"
#include "app/http/server.h"

namespace app::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Truncates toward zero: 0.2 seconds becomes 200 ms.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

// ---- process start -------------------------------------------------------

void apply_environment_defaults() {
  ::setenv("PROJECT_SETTLEMENT_USE_USER_DATA", "1", 0);
  ::setenv("PROJECT_SETTLEMENT_ACCOUNT_URL", SETTLEMENT_DESKTOP_ACCOUNT_URL, 0);
  ::setenv("PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", SETTLEMENT_DESKTOP_CLOUD_BUSINESS_URL, 0);
}

void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD fails with EBADF only for a closed descriptor; an open stream, or any other error,
    // is left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) continue;
    // open takes the lowest free descriptor, so it may land on the missing one itself; it is then
    // kept open as the stream.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// ---- files of the desktop user ------------------------------------------

fs::path default_credential_path(const EnvLookup& env) {
  auto lookup = [&](const char* name) {
    auto v = env(name);
    return v ? trim(*v) : std::string();
  };
  std::string explicit_path = lookup("PROJECT_SETTLEMENT_CREDENTIAL_PATH");
  // Values are trimmed, so one of only spaces counts as unset, and the explicit path wins over
  // XDG_DATA_HOME.
  if (!explicit_path.empty()) return absolute_normal(expand_user(explicit_path));
  std::string xdg = lookup("XDG_DATA_HOME");
  fs::path root = xdg.empty() ? expand_user("~") / ".local" / "share" : expand_user(xdg);
  return absolute_normal(root / "velmark" / CREDENTIAL_FILE_NAME);
}

fs::path launcher_log_path(const fs::path& credential_path) {
  // The log and the web view storage follow the credential file's folder, so
  // PROJECT_SETTLEMENT_CREDENTIAL_PATH moves them too.
  return credential_path.parent_path() / "logs" / "desktop_launcher.log";
}

fs::path webview_storage_dir(const fs::path& credential_path) {
  return credential_path.parent_path() / WEBVIEW_STORAGE_DIR_NAME;
}

void configure_launcher_logging(const fs::path& log_path) {
  fs::create_directories(log_path.parent_path());
  configure_rotating_log(log_path.string(), spdlog::level::info);
}

std::string startup_failure_message(const std::string& failure_text, const fs::path& log_path) {
  return std::string(PRODUCT_TITLE) + "启动失败：" + failure_text + "\n\n详细日志：" + log_path.string();
}

std::string describe_failure(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Status 0 means success; otherwise the mangled name is kept, and free of a null result does
  // nothing.
  std::string type = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return type + ": " + e.what();
}

Position centred_position(int screen_width, int screen_height, int width, int height) {
  // A window larger than the screen is clamped to the edge: 1280 by 720 on a 1024 by 768 screen
  // gives x = max(-128, 0) = 0 and y = 24.
  return Position{std::max((screen_width - width) / 2, 0), std::max((screen_height - height) / 2, 0)};
}

// ---- uninstall command ---------------------------------------------------

fs::path validate_uninstall_result_path(const std::string& raw, const fs::path& temp_dir) {
  // Normalising first keeps .. components from carrying the result out of the temporary directory
  // past the lexical check.
  fs::path result = absolute_normal(fs::path(raw));
  fs::path temp = absolute_normal(temp_dir);
  if (!path_inside(result, temp)) throw UninstallPathError(RESULT_PATH_OUTSIDE_TEMP_MESSAGE);
  if (result == temp) throw UninstallPathError(RESULT_PATH_INVALID_MESSAGE);
  std::error_code ec;
  fs::path folder = result.parent_path();
  if (!fs::is_directory(folder, ec)) throw UninstallPathError(RESULT_PATH_INVALID_MESSAGE);
  // A link among the folders must not lead out of the temporary directory.
  if (!path_inside(canonical_or_normal(folder), canonical_or_normal(temp)))
    throw UninstallPathError(RESULT_PATH_OUTSIDE_TEMP_MESSAGE);
  fs::file_status st = fs::symlink_status(result, ec);
  // A link as the final component would redirect the write; a missing file passes, since the write
  // creates it.
  if (fs::is_symlink(st) || fs::is_directory(st)) throw UninstallPathError(RESULT_PATH_INVALID_MESSAGE);
  return result;
}

int run_uninstall_command(const std::vector<std::string>& args, const fs::path& temp_dir,
                          const std::function<int()>& ask_instance_to_exit) {
  // args[0] is the command and args[1] the result path.
  if (args.size() != 2) return EXIT_UNINSTALL_FAILED;
  fs::path result_path;
  try {
    result_path = validate_uninstall_result_path(args[1], temp_dir);
  } catch (const UninstallPathError&) {
    return EXIT_UNINSTALL_FAILED;
  }
  int code = EXIT_UNINSTALL_FAILED;
  try {
    // Without an asking function no instance is checked and 0 is written.
    code = ask_instance_to_exit ? ask_instance_to_exit() : EXIT_OK;
  } catch (const std::exception&) {
    code = EXIT_UNINSTALL_FAILED;
  }
  // Any other code, including an unexpected return value, is written as 4.
  if (code != EXIT_OK && code != EXIT_UNINSTALL_TIMEOUT) code = EXIT_UNINSTALL_FAILED;
  try {
    atomic_write_file(result_path, std::to_string(code));
  } catch (const std::exception&) {
    return EXIT_UNINSTALL_FAILED;
  }
  return code;
}

// ---- port choice ---------------------------------------------------------

namespace {

// True when a TCP connection to host:port succeeds within the time-out.
bool port_answers(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Only the first resolved address is tried; a host that does not resolve counts as not
  // answering, so the port looks free.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
  bool answered = false;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // The non-blocking connect normally gives EINPROGRESS; poll waits for writability up to the
    // timeout, and SO_ERROR tells whether the connection succeeded.
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      answered = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return answered;
}

}  // namespace

int find_free_port(const std::string& host, int preferred_port) {
  for (int port = preferred_port; port < preferred_port + PORT_RANGE_SIZE; ++port) {
    // A port that refuses or stays silent within 200 ms is taken; run() binds it later.
    if (!port_answers(host, port, millis(PORT_PROBE_TIMEOUT_SECONDS))) return port;
  }
  throw std::runtime_error(PORTS_TAKEN_MESSAGE);
}

// ---- the local server ----------------------------------------------------

LocalServer::LocalServer(std::unique_ptr<http::App> app, std::string host, int port)
    : app_(std::move(app)), server_(std::make_unique<http::Server>(*app_)), host_(std::move(host)), port_(port) {}

LocalServer::~LocalServer() {
  // A thread still running after the wait is abandoned, since destroying a joinable std::thread
  // calls std::terminate.
  if (thread_.joinable() && !stop_and_wait(millis(SERVER_STOP_WAIT_SECONDS))) abandon();
}

void LocalServer::start() { thread_ = std::thread([this] { run(); }); }

std::string LocalServer::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::string LocalServer::startup_failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A bind failure also sets failure_ but not startup_failed_, so run_launcher reports it with the
  // readiness time-out text.
  return startup_failed_ ? failure_ : std::string();
}

void LocalServer::run() {
  auto finish = [this](const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = failure;
      // phase_ is written under mutex_ although it is atomic, so a waiter on changed_ cannot miss
      // the change between its test and its sleep.
      phase_ = ServerPhase::Ended;
    }
    changed_.notify_all();
  };
  // Bind before the start-up hook, so that a port taken in the meantime ends
  // the thread at once instead of leaving the wait to time out.
  if (server_->bind(host_, port_) < 0) {
    std::string message = "本地服务无法监听 " + host_ + ":" + std::to_string(port_);
    logger()->error(message);
    finish(message);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = ServerPhase::RunningStartup;
  }
  try {
    app_->run_startup();
  } catch (const std::exception& e) {
    std::string message = std::string("本地服务启动失败：") + e.what();
    logger()->error(message);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before finish publishes Ended, so a caller that sees the thread ended also sees the
      // flag.
      startup_failed_ = true;
    }
    finish(message);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = ServerPhase::Serving;
  }
  changed_.notify_all();
  // A stop requested during start-up skips serving, but the shut-down hook still runs because
  // start-up succeeded.
  if (!stop_requested_.load()) server_->listen();
  app_->run_shutdown();
  finish("");
}

bool LocalServer::stop_and_wait(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  stop_requested_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  // The start-up hook may be copying the start-up backup or migrating the
  // database: it is allowed to finish before the server is stopped.
  if (phase_ == ServerPhase::RunningStartup || phase_ == ServerPhase::Starting) {
    // The 100 ms wait only decides whether to log; the second wait has no limit, so a long
    // start-up hook delays stopping by its full length, outside `wait`.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] {
          return phase_ != ServerPhase::RunningStartup && phase_ != ServerPhase::Starting;
        })) {
      logger()->info("Waiting for the local server start-up to finish before stopping");
      changed_.wait(lock, [this] {
        return phase_ != ServerPhase::RunningStartup && phase_ != ServerPhase::Starting;
      });
    }
  }
  auto deadline = Clock::now() + wait;
  bool stop_sent = false;
  while (phase_ != ServerPhase::Ended) {
    // stop() only takes effect once serving has begun, and only once.
    if (!stop_sent && server_->is_running()) {
      server_->stop();
      stop_sent = true;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Wakes at least every 20 ms, since only finish notifies changed_.
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
  }
  lock.unlock();
  thread_.join();
  return true;
}

void LocalServer::abandon() {
  if (!thread_.joinable()) return;
  thread_.detach();
  // The thread still uses them; the process ends without destroying them.
  (void)app_.release();
  (void)server_.release();
}

// ---- readiness -----------------------------------------------------------

namespace {

bool is_our_health_answer(const std::string& body) {
  // Parses without exceptions; a body that is not an object, or lacks the expected string app,
  // means another program owns the port.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("app");
  return it != j.end() && it->is_string() && it->get<std::string>() == app_name();
}

}  // namespace

bool wait_until_ready(const std::string& url, const std::function<ServerPhase()>& phase,
                      const ReadinessOptions& options, const std::function<bool()>& cancelled) {
  size_t scheme_end = url.find("://");
  size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string origin = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  auto start = Clock::now();
  auto deadline = start + millis(options.timeout_seconds);
  // max keeps the hook limit no earlier than the deadline; with the defaults the wait is 15 s,
  // stretched toward 600 s only while the phase stays RunningStartup.
  auto hook_limit = start + millis(std::max(options.startup_hook_limit_seconds, options.timeout_seconds));
  auto probe = millis(options.probe_timeout_seconds);
  bool extension_logged = false;
  for (;;) {
    if (cancelled && cancelled()) return false;
    ServerPhase current = phase();
    if (current == ServerPhase::Ended) return false;
    auto now = Clock::now();
    if (now >= deadline) {
      if (current != ServerPhase::RunningStartup || now >= hook_limit) return false;
      if (!extension_logged) {
        logger()->info("Local server start-up is still running; waiting longer");
        extension_logged = true;
      }
    }
    // A fresh client per attempt, each call bounded by the probe timeout, so a hung connection
    // costs about one probe period.
    httplib::Client client(origin);
    client.set_connection_timeout(probe);
    client.set_read_timeout(probe);
    client.set_write_timeout(probe);
    auto res = client.Get(path);
    // The phase is read again after the answer, so a server that ended during the request is not
    // reported ready.
    if (res && res->status == 200 && is_our_health_answer(res->body) && phase() != ServerPhase::Ended) return true;
    std::this_thread::sleep_for(millis(options.pause_seconds));
  }
}

// ---- the launcher sequence ----------------------------------------------

LauncherOutcome run_launcher(const LauncherHooks& hooks) {
  LauncherOutcome outcome;
  auto log = logger();
  std::unique_ptr<LocalServer> server;
  try {
    log->info("Formal desktop launcher starting");
    // A refused guard means another instance was asked to show itself; this process then exits
    // with 0 without a server.
    if (hooks.guard && !hooks.guard->acquire()) {
      log->info("An existing formal desktop instance handled the request");
    } else {
      int port = find_free_port(LOCAL_HOST, hooks.preferred_port);
      // build_app runs inside the try, so a configuration error it throws is shown like any
      // start-up failure.
      server = std::make_unique<LocalServer>(hooks.build_app(), LOCAL_HOST, port);
      server->start();
      std::string base_url = std::string("http://") + LOCAL_HOST + ":" + std::to_string(port);
      LocalServer* s = server.get();
      bool ready = wait_until_ready(
          base_url + HEALTH_PATH, [s] { return s->phase(); }, hooks.readiness, hooks.stop_requested);
      // A stop request before readiness is a normal exit, not a failure.
      if (!ready && hooks.stop_requested && hooks.stop_requested()) {
        log->info("Formal desktop launcher stopped before the window opened");
      } else if (!ready) {
        // A start-up hook that failed names its reason (for example a
        // database file that cannot be brought forward); anything else that
        // keeps the service from answering is the time-out.
        std::string failure = server->startup_failure();
        throw std::runtime_error(failure.empty() ? READINESS_TIMEOUT_MESSAGE : failure);
      } else {
        log->info("Local server is ready at {}", base_url);
        hooks.open_window(base_url + APP_PAGE_PATH);
        log->info("Formal desktop window closed normally");
      }
    }
  } catch (const std::exception& e) {
    log->error("Formal desktop launcher failed\n{}", describe_failure(e));
    // The user sees the bare what() text; the log above also names the type.
    if (hooks.show_failure) hooks.show_failure(startup_failure_message(e.what(), hooks.log_path));
    outcome.exit_code = EXIT_STARTUP_FAILED;
  }
  // Reached on every path, after exceptions too, so the server is stopped and the guard released
  // before returning.
  if (server) {
    outcome.server_thread_ended = server->stop_and_wait(hooks.server_stop_wait);
    if (!outcome.server_thread_ended) server->abandon();
    log->info("Local server stopped");
  }
  if (hooks.guard) hooks.guard->release();
  log->flush();
  return outcome;
}

}  // namespace app::desktop
