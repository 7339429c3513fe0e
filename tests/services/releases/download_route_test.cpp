// GET /api/download/project-settlement: the store's current installer, and
// 503 whenever there is none that matches its record.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/paths.h"
#include "app/services/releases/release_store.h"
#include "tests/services/releases/installer_fixture.h"
#include "tests/support/test_server.h"

using namespace app::services::releases;

// The route must answer 503 three times: before any upload, while the only package is still
// pending, and after the stored bytes stop matching the confirmed record.
TEST(InstallerDownloadRoute, ServesTheCurrentPackageOnlyWhileItMatchesItsRecord) {
  app::testing::TestServer server;
  auto none = server.client().get("/api/download/project-settlement");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.json["detail"], "当前还没有可下载的结算安装包");

  ReleaseStore& store = default_release_store();
  // The store the route reads lives under the server's data folder, so packages staged and
  // confirmed through this reference are the ones served over HTTP.
  ASSERT_EQ(store.package_dir(), server.data_dir() / "releases" / PRODUCT_KEY);
  const std::string installer = app::testing::fake_installer(300, 'd');
  bool sent = false;
  // The chunk source hands over the whole installer once and then nullopt to end the stream; the
  // arguments after it are version, release notes, file name and declared size.
  store.stage_stream(
      [&]() -> std::optional<std::string_view> {
        if (sent) return std::nullopt;
        sent = true;
        return std::string_view(installer);
      },
      "1.0.3", "", "结算系统安装包.exe", int64_t(installer.size()));
  // A pending package is not served.
  EXPECT_EQ(server.client().get("/api/download/project-settlement").status, 503);
  // Confirming moves the pending package to current, and the returned state names the stored file
  // that is overwritten below.
  app::Json state = store.confirm();

  auto got = server.client().get("/api/download/project-settlement");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, installer);
  EXPECT_EQ(got.header("Content-Type"), "application/vnd.microsoft.portable-executable");
  EXPECT_EQ(got.header("Cache-Control"), "no-store");
  // The name goes out percent-encoded; the test client decodes header values.
  EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename*=UTF-8''结算系统安装包.exe");

  // The replacement has the same size and only another fill byte, so the route must compare
  // content and not just length.
  app::atomic_write_file(store.package_dir() / state["current"]["storage_name"].get<std::string>(),
                         app::testing::fake_installer(300, 'e'));
  auto altered = server.client().get("/api/download/project-settlement");
  EXPECT_EQ(altered.status, 503);
  EXPECT_EQ(altered.json["detail"], "当前还没有可下载的结算安装包");
}
