// /api/safety: the company administrator's local backups and restore through
// a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/db/database.h"
#include "app/services/storage/backup_names.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;
namespace fs = std::filesystem;

namespace {

// Each test gets its own server and a company administrator whose token the default client
// carries.
class SafetyApi : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    server_.client().set_token(admin_.token);
  }
  app::testing::TestClient& client() { return server_.client(); }
  // Backups are kept under the server's data directory.
  fs::path backups() const { return server_.data_dir() / "backups"; }
  // Returns an empty string when the key has no row.
  std::string setting(const std::string& key) {
    auto row = app::db::fetch_one("SELECT value FROM system_settings WHERE key = ?", {key}, server_.database_path());
    return row ? row->get_text("value") : "";
  }
  void set_setting(const std::string& key, const std::string& value) {
    app::db::execute("INSERT OR REPLACE INTO system_settings (key, value) VALUES (?, ?)", {key, value},
                     server_.database_path());
  }
  // Counts SAFETY audit entries for one action and object id, reading the count from the first
  // column.
  int64_t audit_rows(const std::string& action, const std::string& object_id) {
    return app::db::fetch_one("SELECT count(*) FROM audit_logs WHERE module = 'SAFETY' AND action = ? AND object_id = ?",
                              {action, object_id}, server_.database_path())
        ->operator[](0)
        .as_int();
  }

  TestServer server_;
  app::testing::SeededPerson admin_;
};

}  // namespace

// A member of the same company must get 403 on every route, and a client without a token must get
// 401.
TEST_F(SafetyApi, EveryRouteIsForTheCompanySuperAdministrator) {
  auto staff = app::testing::seed_member(server_, admin_.company_id);
  auto other = server_.new_client();
  other.set_token(staff.token);
  auto anonymous = server_.new_client();
  struct Case {
    std::string method;
    std::string path;
  };
  for (const Case& c : {Case{"GET", "/api/safety/local-info"}, Case{"GET", "/api/safety/backups"},
                        Case{"POST", "/api/safety/backup"}, Case{"POST", "/api/safety/restore/x.db"},
                        Case{"POST", "/api/safety/open-backup-folder"}, Case{"GET", "/api/safety/migration-note"}}) {
    // A password is sent with each POST so that a refusal cannot come from a missing field.
    Json body = {{"password", "whatever"}};
    auto res = c.method == "GET" ? other.get(c.path) : other.post(c.path, body);
    EXPECT_EQ(res.status, 403) << c.path;
    EXPECT_EQ(res.json["detail"], "仅公司超级管理员可操作") << c.path;
    auto anon = c.method == "GET" ? anonymous.get(c.path) : anonymous.post(c.path, body);
    EXPECT_EQ(anon.status, 401) << c.path;
  }
}

TEST_F(SafetyApi, StartupCopyIsTakenOncePerDay) {
  // Counts only the files that startup_copy_day recognises as startup copies.
  auto count = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups(), ec))
      n += app::services::storage::startup_copy_day(e.path().filename().string()) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(), 0);  // the very first start had no database to copy
  // The first restart finds the database and copies it; the second restart, on the same day, adds
  // no further copy.
  server_.stop();
  server_.start();
  EXPECT_EQ(count(), 1);
  server_.stop();
  server_.start();
  EXPECT_EQ(count(), 1);
}

TEST_F(SafetyApi, ListTakesTodaysDailyBackupOnceAndManualBackupIsAudited) {
  // Listing takes today's daily backup if it is missing, so the list starts with one daily entry.
  auto first = client().get("/api/safety/backups");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.json.size(), 1u);
  EXPECT_EQ(first.json[0]["backup_type"], "daily");
  EXPECT_EQ(first.json[0]["source"], "系统自动");
  // A second listing on the same day adds no new backup.
  EXPECT_EQ(client().get("/api/safety/backups").json.size(), 1u);

  auto made = client().post("/api/safety/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json["backup_id"];
  // The backup id is built from the company id, the company name and the manual-backup suffix.
  EXPECT_TRUE(id.starts_with("COMPANY-" + std::to_string(admin_.company_id) + "_测试建设有限公司_")) << id;
  EXPECT_TRUE(id.ends_with("_手动备份.db")) << id;
  EXPECT_EQ(made.json["message"], "本机数据库备份完成");
  EXPECT_EQ(made.json["backup_directory"], backups().string());
  EXPECT_EQ(made.json["integrity_text"], "校验通过");
  EXPECT_EQ(audit_rows("BACKUP", id), 1);

  auto info = client().get("/api/safety/local-info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json["mode"], "单机模式");
  EXPECT_EQ(info.json["database"]["path"], server_.database_path().string());
  EXPECT_EQ(info.json["database"]["exists"], true);
  EXPECT_EQ(info.json["backup_dir"]["exists"], true);
  EXPECT_EQ(info.json["data_dir"]["size"], 0);
  // The daily backup plus the manual one; their sizes add up to backup_size.
  EXPECT_EQ(info.json["backup_count"], 2);
  EXPECT_EQ(info.json["backup_size"].get<int64_t>(),
            static_cast<int64_t>(fs::file_size(backups() / id)) + first.json[0]["size"].get<int64_t>());
}

TEST_F(SafetyApi, RestoreChecksThePasswordThenRestoresAndAudits) {
  // The probe setting shows which database is live: the one in the backup, or the state after it.
  set_setting("SAFETY_PROBE", "at backup");
  std::string id = client().post("/api/safety/backup").json["backup_id"];
  set_setting("SAFETY_PROBE", "after backup");

  // A missing password gives 422 and a wrong one 400, and in both cases the probe shows nothing
  // was restored.
  auto missing = client().post("/api/safety/restore/" + id, Json::object());
  EXPECT_EQ(missing.status, 422);
  auto wrong = client().post("/api/safety/restore/" + id, {{"password", "not-the-password"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json["detail"], "公司超级管理员密码不正确");
  EXPECT_EQ(setting("SAFETY_PROBE"), "after backup");

  auto res = client().post("/api/safety/restore/" + id, {{"password", admin_.password}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["restored_from"], id);
  EXPECT_EQ(res.json["message"], "本机数据库已恢复，请重新进入系统");
  // A protected copy of the current database is taken before it is overwritten.
  ASSERT_TRUE(res.json["protected_backup"].is_object());
  EXPECT_EQ(res.json["protected_backup"]["backup_type_text"], "恢复前备份");
  // The probe value is back to the one saved in the backup.
  EXPECT_EQ(setting("SAFETY_PROBE"), "at backup");
  EXPECT_EQ(audit_rows("RESTORE", id), 1);
  // The restored database serves the next request.
  EXPECT_EQ(client().get("/api/safety/local-info").status, 200);
}

TEST_F(SafetyApi, RestoreRefusalsAnswer400WithTheCatalogueMessage) {
  fs::create_directories(backups());
  // The name ends in .db, but the content is not a database.
  std::ofstream(backups() / "garbage.db") << "not a database";
  struct Case {
    std::string file;
    std::string message;
  };
  // A file that is not a .db is answered as if it did not exist.
  for (const Case& c : {Case{"missing.db", "备份文件不存在"}, Case{"garbage.db", "数据库备份文件无效"},
                        Case{"notes.txt", "备份文件不存在"}}) {
    auto res = client().post("/api/safety/restore/" + c.file, {{"password", admin_.password}});
    EXPECT_EQ(res.status, 400) << c.file;
    EXPECT_EQ(res.json["detail"], c.message) << c.file;
  }
}

TEST_F(SafetyApi, CloudModeCompanyNeitherRestoresNorBacksUpLocally) {
  // Switching the company to cloud mode blocks restore with 409, and listing and creating backups
  // with 503.
  app::db::execute("UPDATE customer_companies SET data_mode = 'cloud' WHERE id = ?", {admin_.company_id},
                   server_.database_path());
  auto restore = client().post("/api/safety/restore/x.db", {{"password", admin_.password}});
  EXPECT_EQ(restore.status, 409);
  EXPECT_EQ(restore.json["detail"], "云端模式不能覆盖本机正式数据库");
  for (const auto& res : {client().get("/api/safety/backups"), client().post("/api/safety/backup")}) {
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.json["detail"], "暂时无法确认云端状态，本机备份操作已暂停");
  }
  EXPECT_EQ(client().get("/api/safety/local-info").json["mode"], "云端模式");
}

TEST_F(SafetyApi, BackupFolderAndMigrationNote) {
  // The backup folder is removed first, so opening it must recreate it.
  fs::remove_all(backups());
  auto opened = client().post("/api/safety/open-backup-folder");
  ASSERT_EQ(opened.status, 200);
  EXPECT_EQ(opened.json, Json::parse(R"({"success":true,"message":"备份文件夹已打开"})"));
  EXPECT_TRUE(fs::is_directory(backups()));
  auto note = client().get("/api/safety/migration-note");
  ASSERT_EQ(note.status, 200);
  ASSERT_EQ(note.json["steps"].size(), 4u);
  EXPECT_EQ(note.json["steps"][0], "迁移前先点击立即备份生成最新本机备份");
  EXPECT_EQ(note.json["steps"][3], "如需回滚，在数据备份与恢复列表选择确定记录恢复");
}
