// Cloud mode at start-up: interrupted restores are marked before the first
// request, and the maintenance loop takes the due backups at once; local
// mode touches no cloud files.
#include <condition_variable>
#include <mutex>

#include "app/core/config.h"
#include "app/services/cloud_store/maintenance.h"
#include "tests/cloud_store/cloud_store_fixture.h"

namespace cloud_store_test {
namespace {

// Switches the server to cloud mode, with loopback service URLs and a test handoff secret.
app::testing::Env cloud_env() {
  return {{"PROJECT_SETTLEMENT_RUNTIME_MODE", "cloud"},
          {"PROJECT_SETTLEMENT_CLOUD_BUSINESS_URL", "http://127.0.0.1:8100"},
          {"PROJECT_SETTLEMENT_CLOUD_HANDOFF_SECRET", "handoff-secret-0123456789abcdef0123"},
          {"PROJECT_SETTLEMENT_ACCOUNT_URL", "http://127.0.0.1:9300"}};
}

// The server is built but not started, so a restore freeze with no audit row can be planted first.
// Start-up must mark it interrupted and take the due daily backup.
TEST(CloudStartup, MarksInterruptedRestoresAndTakesTheDueBackups) {
  app::testing::TestServer server(cloud_env(), /*start=*/false);
  const auto& c = app::config();
  {
    // Scoped so this store is gone before the server opens the same control database.
    CloudWorkspaceStore store(c.cloud_tenant_root, c.cloud_workspace_control_path);
    store.ensure_workspace(WS);
    app::db::execute(
        "UPDATE cloud_workspaces SET write_frozen = 1, freeze_owner_type = 'restore', freeze_owner_id = 'op-1'", {},
        c.cloud_workspace_control_path);
  }
  server.start();
  auto audit = app::db::fetch_one("SELECT status, phase FROM cloud_restore_audit_logs WHERE operation_id = 'op-1'",
                                  {}, c.cloud_workspace_control_path);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->get_text("status"), "interrupted");
  EXPECT_EQ(audit->get_text("phase"), "startup_check");
  server.stop();  // the loop's first pass has ended once it is stopped
  fs::path backups = c.cloud_tenant_root / "workspaces" / WS / "backups";
  int dailies = 0;
  // Counts backup files with "_cloud_daily_" in the name; the first pass takes exactly one.
  for (const auto& e : fs::directory_iterator(backups))
    dailies += e.path().filename().string().find("_cloud_daily_") != std::string::npos;
  EXPECT_EQ(dailies, 1);
}

// A default, local-mode server never creates the cloud control database.
TEST(CloudStartup, LocalModeLeavesTheCloudAlone) {
  app::testing::TestServer server;
  EXPECT_FALSE(fs::exists(app::config().cloud_workspace_control_path));
}

// The pass throws every time and the interval is zero. The loop must keep calling it, and stop
// must end it.
TEST(CloudMaintenanceLoop, AFailingPassDoesNotEndTheLoopAndStopEndsIt) {
  app::services::cloud_store::CloudMaintenanceLoop loop;
  std::mutex mutex;
  std::condition_variable changed;
  int passes = 0;
  loop.start(std::chrono::seconds(0), [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++passes;
    }
    changed.notify_all();
    throw std::runtime_error("backup pass failed");
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Three passes within 20 s show a throwing pass does not end the loop.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return passes >= 3; }));
  }
  loop.stop();
  int after_stop = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    after_stop = passes;
  }
  // A second stop is allowed and changes nothing.
  loop.stop();
  std::lock_guard<std::mutex> lock(mutex);
  // The count is unchanged after stop returned, so no pass ran after it.
  EXPECT_EQ(passes, after_stop);
}

}  // namespace
}  // namespace cloud_store_test
