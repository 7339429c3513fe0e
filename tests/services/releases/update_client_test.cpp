// The update client end to end against the release-service stand-in, run as
// its own process: newer version found, installer downloaded and verified,
// and every broken answer refused with its message and nothing left behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/releases/update_client.h"
#include "tests/services/releases/installer_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_server.h"

namespace fs = std::filesystem;
using app::Json;
using app::testing::fake_installer;
using app::testing::TestClient;
using namespace app::services::releases;

namespace {

const std::string UPLOAD = "/api/releases/project-settlement/packages";

class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary installers land here, so that a test sees every one it left.
    downloads_dir = tmp.path() / "downloads";
    fs::create_directories(downloads_dir);
    // The previous TMPDIR is kept so TearDown can restore it or unset it, leaving later tests in
    // the same process unaffected.
    const char* old = std::getenv("TMPDIR");
    old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", downloads_dir.c_str(), 1);
    service = std::make_unique<app::testing::ChildProcess>(
        RELEASE_SERVICE_BINARY,
        std::vector<std::string>{"--port", "0", "--data", (tmp.path() / "service").string(), "--test-control"});
    port = service->listening_port();
    ASSERT_GT(port, 0);
    // Plain http to the loopback address is accepted here, while the last test shows http to other
    // hosts refused.
    base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
  void TearDown() override {
    // The child process is stopped before TMPDIR is restored.
    service.reset();
    if (old_tmpdir) setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  TestClient publisher() const { return TestClient("127.0.0.1", port); }

  // The local service, pointed at the stand-in, asked once.
  app::testing::HttpResult ask_local_service(const std::string& path) const {
    // A fresh local server per call, with the release URL set in its environment, so each request
    // sees that configuration.
    app::testing::TestServer server(app::testing::Env{{"PROJECT_SETTLEMENT_SOFTWARE_RELEASE_URL", base_url}});
    return server.client().get(path);
  }

  // Uploads and confirms a release through the stand-in's own routes.
  void publish(const std::string& bytes, const std::string& version) {
    TestClient c = publisher();
    // The query is not percent-encoded, so versions passed here must not need encoding; the digest
    // is that of the bytes sent.
    auto up = c.send("POST", UPLOAD + "?version=" + version + "&filename=Setup.exe&release_notes=fixes&sha256=" +
                                 app::sha256_hex(bytes),
                     bytes, "application/octet-stream");
    ASSERT_EQ(up.status, 200) << up.body;
    // The upload stays pending until this confirm; only a confirmed package is offered as the
    // current release.
    ASSERT_EQ(c.post("/api/releases/project-settlement/confirm").status, 200);
  }

  void force(const std::string& path, int status, const std::string& body) {
    TestClient c = publisher();
    auto r = c.put("/test/forced-answer", Json{{"path", path}, {"status", status}, {"body", body}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Temporary installers still there (test servers keep their own folders
  // here too).
  size_t leftover_downloads() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(downloads_dir))
      if (e.path().filename().string().rfind("tlv-software-release-", 0) == 0) ++n;
    return n;
  }

  template <class F>
  std::string failure_of(F&& f) {
    try {
      f();
    } catch (const app::ApiError& e) {
      EXPECT_EQ(e.status(), 503);
      return e.detail().get<std::string>();
    }
    return "(succeeded)";
  }

  app::testing::TempDir tmp;
  fs::path downloads_dir;
  std::optional<std::string> old_tmpdir;
  std::unique_ptr<app::testing::ChildProcess> service;
  int port = 0;
  std::string base_url;
};

TEST_F(UpdateClientTest, FindsTheNewerReleaseAndDownloadsItVerified) {
  // Before anything is published the status call fails rather than reporting no update.
  EXPECT_EQ(failure_of([&] { update_status(base_url); }), "当前没有可下载的正式安装包");
  const std::string installer = fake_installer(3000, 'n');
  publish(installer, "V1.0.10");

  Json status = update_status(base_url);
  EXPECT_EQ(status["current_version"], "V1.0.2");
  EXPECT_EQ(status["version"], "V1.0.10");
  EXPECT_EQ(status["update_available"], true);  // 10 > 2 as numbers
  EXPECT_EQ(status["size_bytes"], 3000);
  EXPECT_EQ(status["sha256"], app::sha256_hex(installer));
  EXPECT_EQ(status["filename"], "Setup.exe");
  EXPECT_EQ(status["release_notes"], "fixes");
  EXPECT_EQ(status["download_path"], "/api/software-update/download");

  {
    DownloadedInstaller d = download_installer(base_url);
    EXPECT_EQ(app::read_file(d.path()), installer);
    EXPECT_EQ(d.path().filename().string().rfind("tlv-software-release-", 0), 0u);
    EXPECT_EQ(d.path().extension(), ".exe");
  }
  EXPECT_EQ(leftover_downloads(), 0u);

  // The same through the local service's routes.
  auto current = ask_local_service("/api/software-update/current");
  EXPECT_EQ(current.status, 200);
  EXPECT_EQ(current.json["update_available"], true);
  auto got = ask_local_service("/api/software-update/download");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, installer);
  EXPECT_EQ(got.header("Content-Type"), "application/vnd.microsoft.portable-executable");
  // This route quotes a plain file name, unlike the percent-encoded form used by the settlement
  // download route.
  EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename=\"Setup.exe\"");
  EXPECT_EQ(got.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(got.header("X-TLV-Release-Version"), "V1.0.10");
  EXPECT_EQ(got.header("X-TLV-Release-SHA256"), app::sha256_hex(installer));
  // The local route also leaves no temporary installer after sending one.
  EXPECT_EQ(leftover_downloads(), 0u);
}

TEST_F(UpdateClientTest, AnEqualOrOlderReleaseIsNoUpdate) {
  publish(fake_installer(100), "1.0.2");
  EXPECT_EQ(update_status(base_url)["update_available"], false);
}

// Each case forces one broken answer on the metadata or download path, expects its message and no
// leftover file, then clears the forced answer.
TEST_F(UpdateClientTest, BrokenAnswersAreRefusedAndLeaveNoFile) {
  const std::string installer = fake_installer(500, 'q');
  publish(installer, "V1.0.3");
  const Json real = Json{{"version", "V1.0.3"}, {"filename", "Setup.exe"}, {"size_bytes", 500},
                         {"sha256", app::sha256_hex(installer)}, {"release_notes", ""}};
  auto metadata_with = [&](const char* key, Json value) {
    Json m = real;
    m[key] = std::move(value);
    return m.dump();
  };
  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string body;
    const char* message;
  };
  // A digest or size in the metadata that disagrees with the real bytes is caught as well as wrong
  // bytes delivered; a short download reports size, and same-size other bytes report integrity.
  const std::vector<Case> cases = {
      {"digest of other bytes", CURRENT_RELEASE_PATH, 200, metadata_with("sha256", app::sha256_hex("other")),
       "安装包完整性校验失败，已停止保存"},
      {"one byte more promised", CURRENT_RELEASE_PATH, 200, metadata_with("size_bytes", 501),
       "安装包大小校验失败，已停止保存"},
      {"one byte fewer delivered", INSTALLER_DOWNLOAD_PATH, 200, installer.substr(0, 499),
       "安装包大小校验失败，已停止保存"},
      {"other bytes delivered", INSTALLER_DOWNLOAD_PATH, 200, fake_installer(500, 'r'),
       "安装包完整性校验失败，已停止保存"},
      {"metadata that is not JSON", CURRENT_RELEASE_PATH, 200, "<html>maintenance</html>",
       "软件发布信息格式异常，请联系发行方"},
      {"metadata with an unsafe name", CURRENT_RELEASE_PATH, 200, metadata_with("filename", "../Setup.exe"),
       "软件安装包文件名不安全"},
      {"metadata service failing", CURRENT_RELEASE_PATH, 500, "{}", "软件发布服务暂时不可用，请稍后重试"},
      {"metadata not found", CURRENT_RELEASE_PATH, 404, "{}", "当前没有可下载的正式安装包"},
      {"download not found", INSTALLER_DOWNLOAD_PATH, 404, "{}", "当前没有可下载的正式安装包"},
      {"download failing", INSTALLER_DOWNLOAD_PATH, 502, "bad gateway", "安装包下载服务暂时不可用，请稍后重试"},
  };
  for (const auto& c : cases) {
    force(c.path, c.status, c.body);
    EXPECT_EQ(failure_of([&] { download_installer(base_url); }), c.message) << c.name;
    EXPECT_EQ(leftover_downloads(), 0u) << c.name;
    // Asserted so that a forced answer left behind cannot spill into the next case.
    ASSERT_EQ(publisher().del("/test/forced-answer").status, 200);
  }

  // The local route answers 503 with the message and sends no installer.
  force(INSTALLER_DOWNLOAD_PATH, 200, installer.substr(0, 499));
  auto got = ask_local_service("/api/software-update/download");
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.json["detail"], "安装包大小校验失败，已停止保存");
  EXPECT_EQ(leftover_downloads(), 0u);
}

TEST_F(UpdateClientTest, AServiceThatIsDownOrNotHttpsIsNeverASuccess) {
  publish(fake_installer(100), "V1.0.3");
  service->stop();
  EXPECT_EQ(failure_of([&] { update_status(base_url); }), "暂时无法连接软件发布服务，请稍后重试");
  EXPECT_EQ(failure_of([&] { download_installer(base_url); }), "暂时无法连接软件发布服务，请稍后重试");
  // The list includes an empty URL and one whose loopback address sits in the user-info part, so
  // its host is not loopback.
  for (const char* url : {"http://releases.example.com", "ftp://127.0.0.1:1", "http://127.0.0.1@example.com/", ""})
    EXPECT_EQ(failure_of([&] { update_status(url); }), "软件发布服务地址必须使用HTTPS") << url;

  // The local status route relays the connection failure as 503 with the same detail.
  auto current = ask_local_service("/api/software-update/current");
  EXPECT_EQ(current.status, 503);
  EXPECT_EQ(current.json["detail"], "暂时无法连接软件发布服务，请稍后重试");
  EXPECT_EQ(leftover_downloads(), 0u);
}

TEST_F(UpdateClientTest, TheServiceRefusesBadUploadsAndKeepsItsState) {
  TestClient c = publisher();
  const std::string installer = fake_installer(200);
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"digest differs", "version=1.0.3&filename=a.exe&sha256=" + app::sha256_hex("x"), installer, 400,
       "安装包校验值与声明不一致。"},
      {"not a PE file", "version=1.0.3&filename=a.exe", std::string(200, 'x'), 400,
       "安装包不是有效的 Windows PE 文件。"},
      {"bad version", "version=1.0%203&filename=a.exe", installer, 400,
       "版本号只能包含字母、数字、点、短横线和下划线。"},
      {"empty body", "version=1.0.3&filename=a.exe", "", 400, "安装包不能为空且不能超过 500 MB。"},
  };
  for (const auto& k : cases) {
    auto r = c.send("POST", UPLOAD + "?" + k.query, k.body, "application/octet-stream");
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.json["detail"], k.message) << k.name;
  }
  // With every upload refused, confirm finds nothing pending.
  EXPECT_EQ(c.post("/api/releases/project-settlement/confirm").json["detail"], "当前没有等待确认的结算安装包。");
  auto state = c.get("/api/releases/project-settlement/state");
  EXPECT_TRUE(state.json["pending"].is_null());
  EXPECT_TRUE(state.json["current"].is_null());
  EXPECT_EQ(c.get(CURRENT_RELEASE_PATH).status, 404);
  EXPECT_EQ(c.get(INSTALLER_DOWNLOAD_PATH).status, 404);
}

}  // namespace
