#pragma once
// The cloud maintenance loop: one background thread that runs the due
// backups of every cloud workspace at once and then after every interval,
// until it is stopped. A failing pass is logged and the loop goes on.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace app::services::cloud_store {

class CloudMaintenanceLoop {
 public:
  ~CloudMaintenanceLoop() { stop(); }
  // Starts the thread unless it runs; `pass` is one round of maintenance.
  void start(std::chrono::seconds interval, std::function<void()> pass);
  // Wakes the thread and waits until it has ended. Harmless when not running.
  void stop();

 private:
  void run(std::chrono::seconds interval, const std::function<void()>& pass);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's loop over cloud_workspace_store().run_due_backups().
void start_cloud_maintenance();
void stop_cloud_maintenance();

}  // namespace app::services::cloud_store
