/*
 * One background thread runs pass(), then waits on the condition variable for the interval, then
 * runs it again, until stop sets stopping_ and wakes it. start, stop and the waiting thread share
 * mutex_, which guards stopping_ and thread_.
 */
#include "app/services/cloud_store/maintenance.h"

#include "app/core/config.h"
#include "app/core/logging.h"
#include "app/services/cloud_store/store.h"

namespace app::services::cloud_store {

void CloudMaintenanceLoop::start(std::chrono::seconds interval, std::function<void()> pass) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start while the thread runs is ignored, and its interval and pass are dropped.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, interval, pass = std::move(pass)] { run(interval, pass); });
}

void CloudMaintenanceLoop::stop() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The thread is moved out under the lock and joined outside it, because the waiting thread
    // needs mutex_ to see stopping_ and return.
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
}

void CloudMaintenanceLoop::run(std::chrono::seconds interval, const std::function<void()>& pass) {
  while (true) {
    try {
      pass();
    } catch (const std::exception& e) {
      logger()->error("云端备份或汇总状态维护失败: {}", e.what());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also catches a stop requested while pass was running, so the loop ends
    // without waiting a full interval.
    if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
  }
}

namespace {
CloudMaintenanceLoop& process_loop() {
  // This function-local static is built on first use, and its destructor stops the thread at exit.
  static CloudMaintenanceLoop loop;
  return loop;
}
}  // namespace

void start_cloud_maintenance() {
  process_loop().start(std::chrono::seconds(config().cloud_maintenance_interval_seconds),
                       [] { cloud_workspace_store().run_due_backups(); });
}

void stop_cloud_maintenance() { process_loop().stop(); }

}  // namespace app::services::cloud_store
