// settlement-desktop: the desktop program. Without arguments it starts the
// local service and its window; `--shutdown-for-uninstall FILE` asks a
// running instance to exit and writes the outcome digit into FILE.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/api/application.h"
#include "app/core/config.h"
#include "app/core/logging.h"
#include "app/http/app.h"
#include "desktop/instance.h"
#include "desktop/launcher.h"
#include "desktop/window.h"

namespace desktop = app::desktop;

namespace {

int run_uninstall(const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return desktop::EXIT_UNINSTALL_FAILED;
  std::filesystem::path runtime_dir = desktop::instance_runtime_dir(app::process_env());
  return desktop::run_uninstall_command(args, temp, [&] {
    return desktop::ask_running_instance_to_exit(runtime_dir,
                                                 std::chrono::milliseconds(desktop::UNINSTALL_WAIT_MILLISECONDS));
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  desktop::ensure_standard_streams();
  desktop::apply_environment_defaults();

  // The uninstall command needs neither the configuration nor the log.
  if (!args.empty() && args[0] == desktop::UNINSTALL_COMMAND) return run_uninstall(args);

  std::filesystem::path credential_path = desktop::default_credential_path(app::process_env());
  std::filesystem::path log_path = desktop::launcher_log_path(credential_path);
  try {
    desktop::configure_launcher_logging(log_path);
  } catch (const std::exception& e) {
    std::cout << desktop::startup_failure_message(e.what(), log_path) << std::endl;
    return desktop::EXIT_STARTUP_FAILED;
  }

  desktop::install_stop_signals();
  desktop::InstanceGuard guard(desktop::instance_runtime_dir(app::process_env()));
  guard.set_message_handler([](const std::string& message) {
    if (message == desktop::INSTANCE_MESSAGE_EXIT) {
      app::logger()->info("Safe uninstall exit requested");
      desktop::request_exit();
    } else {
      desktop::show_main_window();
    }
  });

  desktop::LauncherHooks hooks;
  hooks.log_path = log_path;
  hooks.guard = &guard;
  hooks.build_app = [] {
    app::config();  // the configuration is read once, here
    return app::api::build_application();
  };
  hooks.open_window = [&](const std::string& url) {
    desktop::open_desktop_window(url, {desktop::webview_storage_dir(credential_path), app::config().base_dir, credential_path});
  };
  hooks.stop_requested = [] {
    desktop::dispatch_pending_events();
    return desktop::exit_requested();
  };
  hooks.show_failure = [](const std::string& message) {
    std::cout << message << std::endl;  // failures to write are ignored
  };

  desktop::LauncherOutcome outcome = desktop::run_launcher(hooks);
  if (!outcome.server_thread_ended) {
    // The server thread still runs: end the process without the static
    // destructors that it could race with.
    app::logger()->flush();
    std::fflush(nullptr);
    std::_Exit(outcome.exit_code);
  }
  return outcome.exit_code;
}
