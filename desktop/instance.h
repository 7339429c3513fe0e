#pragma once
// One desktop instance per user on Linux: an exclusive flock on a lock file
// in the user's runtime folder ($XDG_RUNTIME_DIR) stands in for the named
// mutex, and a Unix socket beside it carries the messages that the named
// window lookup and the uninstall event carry elsewhere: "show" (a second
// start brings the first window forward) and "exit" (the uninstaller asks the
// running instance to close). Without a runtime folder there is no guard and
// taking it always succeeds.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/config.h"
#include "desktop/launcher.h"

namespace app::desktop {

inline constexpr const char* INSTANCE_MESSAGE_SHOW = "show";
inline constexpr const char* INSTANCE_MESSAGE_EXIT = "exit";

// $XDG_RUNTIME_DIR when set, not blank and an existing folder; else empty.
std::filesystem::path instance_runtime_dir(const EnvLookup& env);

class InstanceGuard : public InstanceGuardApi {
 public:
  // An empty folder means no guard.
  explicit InstanceGuard(std::filesystem::path runtime_dir);
  ~InstanceGuard() override;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Messages from later processes of the same user; the handler runs on the
  // listener thread. Set it before acquire().
  void set_message_handler(std::function<void(const std::string&)> handler);

  bool acquire() override;
  void release() override;

 private:
  void listen_loop();
  void stop_listener();

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread listener_;
  std::mutex handler_mutex_;
  std::function<void(const std::string&)> handler_;
};

// Delivers one message to the instance that holds the guard in `runtime_dir`.
// True when it was delivered.
bool send_instance_message(const std::filesystem::path& runtime_dir, const std::string& message);

// The uninstaller's side of the handshake: 0 when no instance runs or the
// running one released its guard within `wait`; 3 on time-out; 4 when the
// instance could not be asked or another failure occurred.
int ask_running_instance_to_exit(const std::filesystem::path& runtime_dir, std::chrono::milliseconds wait);

}  // namespace app::desktop
