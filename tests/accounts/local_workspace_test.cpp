// The company administrator's local data before entering the company:
// databases of older versions found on this computer, linking one, and
// restoring an uploaded database file; every refusal leaves the data as it
// was.
#include <filesystem>

#include "app/core/paths.h"
#include "app/db/database.h"
#include "app/db/initialize.h"
#include "app/services/company_workspaces/company_workspaces.h"
#include "app/services/storage/sqlite_files.h"
#include "app/services/workspace/workspace.h"
#include "tests/accounts/fixture.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

// Opens the file read-only, so a check cannot change the database it inspects. The query must name
// its single result column "n", which is read back as an integer, and it must return a row,
// because the first row is dereferenced without a test.
int64_t count(const fs::path& database, const std::string& sql, const db::Params& params = {}) {
  db::Connection conn = db::Connection::open_read_only(database);
  return conn.fetch_one(sql, params)->get_int("n");
}

// A project written straight into a database, without the default archive
// and exception rows that the service adds to every project.
int64_t add_bare_project(const fs::path& database, int64_t company_id, const std::string& name) {
  // The owner unit goes in first because the project row refers to it through owner_unit_id; the
  // value execute returns for the unit insert is passed on as that id.
  db::Connection conn(database);
  int64_t unit = conn.execute(
      "INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, ?, '业主单位')",
      {company_id, name + "业主"});
  return conn.execute("INSERT INTO projects (customer_company_id, project_name, owner_unit_id) VALUES (?, ?, ?)",
                      {company_id, name, unit});
}

// Sums a project's archive rows and exception rows in one query, with ?1 binding the same project
// id in both subqueries. A result of 0 means the project has none of the rows the service adds, as
// right after add_bare_project.
int64_t default_rows(const fs::path& database, int64_t project_id) {
  return count(database,
               "SELECT (SELECT COUNT(*) FROM archive_records WHERE project_id = ?1) + "
               "(SELECT COUNT(*) FROM project_exceptions WHERE project_id = ?1) AS n",
               {project_id});
}

// Seeds the company "甲公司" for each test and works out where its data lives, without creating that
// data.
class LocalWorkspaceTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // At this point the workspace has no database file; LinkRefusalsLeaveNoWorkspace relies on
    // that. database_ is where the data will be put, and root_ is two folders above it, the folder
    // in which legacy_database places older databases as root_/folder/project_settlement.db.
    workspace_ = seed_company();
    database_ = services::workspace::workspace_database_path(workspace_);
    root_ = database_.parent_path().parent_path();
  }

  // Signs the administrator in; the identity token.
  std::string identity(const std::string& phone = "13800000001", const std::string& password = "secret1") {
    // Only signs in; no data is connected. The identity token is what the local-workspace routes
    // take before the company is entered. A missing token comes back as an empty string, so later
    // calls fail on the route instead of throwing here.
    auto res = login(phone, password);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("identity_token", "");
  }

  // A database of an older version in folder `folder` holding one company
  // of `company_name` with one bare project; the project id.
  int64_t legacy_database(const std::string& folder, const std::string& company_name) {
    fs::path file = root_ / folder / "project_settlement.db";
    // Builds a fresh schema in the folder and inserts the company row with empty contact fields;
    // the name is stored exactly as given, padding included.
    db::initialize_database(file);
    db::Connection conn(file);
    int64_t company = conn.execute(
        "INSERT INTO customer_companies (company_name, contact_name, contact_phone, status) VALUES (?, '', '', "
        "'active')",
        {company_name});
    // The pool on this file is drained before add_bare_project opens its own connection to the
    // same file.
    db::drain_pool(file);
    return add_bare_project(file, company, company_name + "旧项目");
  }

  // The identity token travels in a header here, while link and connect-data carry it in the JSON
  // body.
  HttpResult candidates(const std::string& token) {
    return client().get("/api/local-workspace/candidates", {{"X-Identity-Token", token}});
  }
  HttpResult link(const std::string& token, const std::string& code) {
    return client().post("/api/local-workspace/link-existing",
                         Json{{"identity_token", token}, {"candidate_code", code}});
  }
  HttpResult restore(const std::string& token, const std::string& body, const std::string& file_name = "backup.db",
                     std::optional<std::string> size = std::nullopt) {
    // The body goes up raw as application/octet-stream, with the file name in a header
    // (percent-escaped, as the cases show). X-Database-Size defaults to the real body length;
    // passing size overrides it, so a body of N bytes can be declared as N-1 or N+1.
    return client().send("POST", "/api/local-workspace/restore", body, "application/octet-stream",
                         {{"X-Identity-Token", token},
                          {"X-Backup-File-Name", file_name},
                          {"X-Database-Size", size ? *size : std::to_string(body.size())}});
  }

  // Connects the data and answers the business token.
  std::string enter(const std::string& token) {
    // connect-data answers with the business token in "token", which /api/projects then takes;
    // anything other than "connected" is reported, not thrown.
    auto res = client().post("/api/auth/connect-data", Json{{"identity_token", token}});
    EXPECT_EQ(res.json["data_connection"]["status"], "connected") << res.body;
    return res.json.value("token", "");
  }

  std::vector<std::string> project_names(const std::string& business_token) {
    auto res = client_with(business_token).get("/api/projects");
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> names;
    // Takes either a bare array or an object with "items", so this helper keeps working with
    // either answer shape.
    const Json& items = res.json.is_array() ? res.json : res.json["items"];
    for (const auto& p : items) names.push_back(p["project_name"]);
    return names;
  }

  // Files left in the data folder by uploads.
  int upload_leftovers() {
    int n = 0;
    // Walks the whole data folder recursively. Each name containing ".restore-" or
    // "restore-upload" is reported as a failure with its path and counted, so callers both see the
    // file and can assert a count of 0.
    for (const auto& e : fs::recursive_directory_iterator(server_->data_dir())) {
      std::string name = e.path().filename().string();
      if (name.find(".restore-") != std::string::npos || name.find("restore-upload") != std::string::npos) {
        ADD_FAILURE() << "left over: " << e.path();
        ++n;
      }
    }
    return n;
  }

  std::string workspace_;
  fs::path database_;
  fs::path root_;
};

// Three older databases go in. old-b is created before old-a, old-a's company name is padded with
// spaces, and old-c belongs to another company. An empty folder and a folder with a non-database
// file are also present. Only old-a and old-b may come back.
TEST_F(LocalWorkspaceTest, LegacyDatabasesOfTheCompanyAreListedInPathOrderWithoutTheirPaths) {
  legacy_database("old-b", "甲公司");
  legacy_database("old-a", " 甲公司 ");
  legacy_database("old-c", "乙公司");  // another company
  fs::create_directories(root_ / "empty");
  fs::create_directories(root_ / "broken");
  atomic_write_file(root_ / "broken" / "project_settlement.db", "not a database");
  std::string token = identity();

  auto res = candidates(token);
  ASSERT_EQ(res.status, 200) << res.body;
  // Two results, not five: the other company, the empty folder and the broken file are all left
  // out, and the padded name still matched.
  ASSERT_EQ(res.json["candidates"].size(), 2u) << res.body;
  // Codes are the folder names in upper case, listed by path, so OLD-A comes before OLD-B even
  // though old-b was created first.
  EXPECT_EQ(res.json["candidates"][0]["candidate_code"], "OLD-A");
  EXPECT_EQ(res.json["candidates"][1]["candidate_code"], "OLD-B");
  const Json& first = res.json["candidates"][0];
  // The padded name comes back trimmed.
  EXPECT_EQ(first["company_name"], "甲公司");
  EXPECT_EQ(first["file_size"], static_cast<int64_t>(fs::file_size(root_ / "old-a" / "project_settlement.db")));
  // Only checks that updated_at is a current-era timestamp rather than zero or unset.
  EXPECT_GT(first["updated_at"].get<double>(), 1.7e9);
  // Neither the folder path nor the database file name may appear anywhere in the answer.
  EXPECT_EQ(res.body.find(root_.string()), std::string::npos);
  EXPECT_EQ(res.body.find("project_settlement.db"), std::string::npos);
}

TEST_F(LocalWorkspaceTest, ALinkedLegacyDatabaseBecomesTheCompanysDataAndTheOriginalStaysAsItWas) {
  int64_t project = legacy_database("old-a", "甲公司");
  fs::path source = root_ / "old-a" / "project_settlement.db";
  std::string before = read_file(source);
  std::string token = identity();

  // Linked by the lower-case folder name while the answer gives "OLD-A", so the candidate code is
  // matched without regard to case.
  auto res = link(token, "old-a");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["success"], true);
  EXPECT_EQ(res.json["message"], "已连接检测到的本地数据");
  EXPECT_EQ(res.json["workspace_code"], services::workspace::safe_workspace_code(workspace_));
  EXPECT_EQ(res.json["candidate_code"], "OLD-A");
  EXPECT_EQ(res.json["source_preserved"], true);
  // The source file is byte-for-byte unchanged, so linking copies the data and leaves the original
  // in place.
  EXPECT_EQ(read_file(source), before);
  ASSERT_TRUE(fs::exists(database_));
  // The linked copy needs no further upgrade, and the older project gained default rows during the
  // link.
  EXPECT_FALSE(services::company_workspaces::needs_compatibility_upgrade(database_));
  // The older project got its default rows on the way in.
  EXPECT_GT(default_rows(database_, project), 0);
  // The company row is the identity's now.
  EXPECT_EQ(count(database_, "SELECT COUNT(*) AS n FROM customer_companies WHERE company_code = ? AND workspace_id = ?",
                  {services::workspace::safe_workspace_code(workspace_), services::workspace::safe_workspace_code(workspace_)}),
            1);
  // No staging file is left beside it.
  for (const auto& e : fs::directory_iterator(database_.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".link-"), std::string::npos) << e.path();

  std::string business = enter(token);
  EXPECT_EQ(project_names(business), std::vector<std::string>{"甲公司旧项目"});
  // With the company's own data in place nothing more is offered or linked.
  EXPECT_EQ(candidates(token).json["candidates"].size(), 0u);
  // Once the company has its own data, the same code is refused with 409.
  auto again = link(token, "old-a");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json["detail"], "当前公司的本地数据已经存在");
}

TEST_F(LocalWorkspaceTest, LinkRefusalsLeaveNoWorkspace) {
  legacy_database("old-c", "乙公司");
  std::string token = identity();
  // In turn: another company's folder, a folder that does not exist, an empty code, and a relative
  // path that climbs out of the folder. All four get the same 409 detail, so the answer does not
  // say which check failed.
  for (const char* code : {"old-c", "nothing-here", "", "../old-c"}) {
    auto res = link(token, code);
    EXPECT_EQ(res.status, 409) << code << res.body;
    EXPECT_EQ(res.json["detail"], "未找到可连接的当前公司本地数据") << code;
  }
  // No database and no compatibility marker may be left behind by any refusal.
  EXPECT_FALSE(fs::exists(database_));
  EXPECT_FALSE(fs::exists(services::company_workspaces::compatibility_marker(database_)));
}

// Who may use the local-workspace routes: the session must resolve, the
// company keep its data locally and the person be its administrator.
TEST_F(LocalWorkspaceTest, OnlyTheAdministratorOfALocalCompanyMayUseTheRoutes) {
  std::string viewer = identity("13800000002", "secret2");
  // A well-formed-looking but unknown token of 43 characters, which must resolve to 401 rather
  // than be rejected earlier.
  std::string bogus(43, 'x');
  struct Case {
    std::string token;
    int status;
    const char* detail;
  };
  for (const Case& c : {Case{bogus, 401, "登录状态已失效，请重新登录"},
                        Case{viewer, 403, "仅公司管理员可以创建或恢复本地数据库"}}) {
    EXPECT_EQ(candidates(c.token).status, c.status);
    // Only the detail of link is compared here; candidates and restore are compared on status as
    // well.
    EXPECT_EQ(link(c.token, "x").json["detail"], c.detail);
    // A one-byte body with a matching size header: the permission refusal comes before any upload
    // check could give 400.
    auto restored = restore(c.token, "x");
    EXPECT_EQ(restored.status, c.status);
    EXPECT_EQ(restored.json["detail"], c.detail);
  }
  // A second company whose data is kept in the cloud; even its super administrator is refused with
  // 409 on these routes.
  service().seed(Json{{"accounts", {{{"phone", "13800000009"}, {"name", "云管理员"}, {"password", "secret9"}}}},
                      {"workspaces", {{{"company_name", "云公司"}, {"data_location", "cloud"}}}},
                      {"memberships",
                       {{{"company_name", "云公司"}, {"phone", "13800000009"}, {"management_role", "super_admin"}}}}});
  auto cloud = candidates(identity("13800000009", "secret9"));
  EXPECT_EQ(cloud.status, 409);
  EXPECT_EQ(cloud.json["detail"], "当前公司不是本地版");
}

// A workspace file of an older program build (no compatibility marker) is
// upgraded once when the company's data is connected: its projects get their
// default rows; the next connection upgrades and writes nothing.
TEST_F(LocalWorkspaceTest, AnOlderWorkspaceGetsTheStartUpRepairsOnceWhenOpened) {
  std::string token = identity();
  // Creates the company's empty data through the route. A bare project is then added straight into
  // the file, and the compatibility marker is removed, so the file looks like one written by an
  // older build.
  ASSERT_EQ(client().post("/api/local-workspace/create-empty", Json{{"identity_token", token}}).status, 200);
  int64_t company = count(database_, "SELECT MIN(id) AS n FROM customer_companies");
  int64_t project = add_bare_project(database_, company, "旧版项目");
  // Drained before the marker is removed and the count is asserted on a read-only connection.
  db::drain_pool(database_);
  fs::remove(services::company_workspaces::compatibility_marker(database_));
  ASSERT_EQ(default_rows(database_, project), 0);

  // Counts the pre-upgrade copies, whose names contain ".before-compat-", written beside the
  // database.
  auto pre_upgrade_copies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(database_.parent_path()))
      if (e.path().filename().string().find(".before-compat-") != std::string::npos) ++n;
    return n;
  };
  // The first entry upgrades the file: the bare project gains default rows, and exactly one
  // pre-upgrade copy appears.
  enter(token);
  int64_t rows = default_rows(database_, project);
  EXPECT_GT(rows, 0);
  EXPECT_EQ(pre_upgrade_copies(), 1);
  // The second entry finds the marker again; the row count stays the same and no second copy is
  // made.
  enter(token);
  EXPECT_EQ(default_rows(database_, project), rows);
  EXPECT_EQ(pre_upgrade_copies(), 1);
}

class RestoreTest : public LocalWorkspaceTest {
 protected:
  // The company's own database with one bare project, taken as a file (the
  // workspace itself is then removed or kept as asked); the file's bytes.
  std::string backup_of_company(const std::string& project_name, bool keep_workspace) {
    // Creates the company's empty data, copies it to copy.db and adds the project only to the
    // copy. The returned bytes therefore differ from the current data by exactly that one project.
    std::string token = identity();
    EXPECT_EQ(client().post("/api/local-workspace/create-empty", Json{{"identity_token", token}}).status, 200);
    fs::path copy = server_->data_dir() / "copy.db";
    // The company id is read from the live database, which copy.db duplicates, so the project is
    // attached to the same company.
    int64_t company = count(database_, "SELECT MIN(id) AS n FROM customer_companies");
    services::storage::backup_to_new_file(database_, copy);
    add_bare_project(copy, company, project_name);
    std::string bytes = read_file(copy);
    services::storage::remove_database_file(copy);
    // Without keep_workspace, both the database and its marker are removed, so a later restore
    // meets a company with no local data.
    if (!keep_workspace) {
      services::storage::remove_database_file(database_);
      fs::remove(services::company_workspaces::compatibility_marker(database_));
    }
    return bytes;
  }
  int before_restore_backups() {
    int n = 0;
    // With an error_code, a missing backups folder gives an empty loop and a count of 0 instead of
    // an exception. Names with either the English or the Chinese label are counted.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(database_.parent_path() / "backups", ec))
      if (e.path().filename().string().find("before_restore") != std::string::npos ||
          e.path().filename().string().find("恢复前") != std::string::npos)
        ++n;
    return n;
  }
};

TEST_F(RestoreTest, AnUploadedDatabaseBecomesTheCompanysDataAndTheOldOneIsKept) {
  std::string backup = backup_of_company("恢复项目", /*keep_workspace=*/true);
  std::string token = identity();
  std::string business = enter(token);
  // Before the restore, the company's current data has no projects.
  EXPECT_TRUE(project_names(business).empty());

  // The name is sent percent-escaped with an upper-case extension; the answer gives it back
  // decoded, so the extension check ignores case.
  auto res = restore(token, backup, "%E5%A4%87%E4%BB%BD.DB");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["success"], true);
  EXPECT_EQ(res.json["message"], "备份已恢复到本机");
  EXPECT_EQ(res.json["file_name"], "备份.DB");
  EXPECT_EQ(res.json["workspace_code"], services::workspace::safe_workspace_code(workspace_));
  ASSERT_TRUE(res.json["protected_backup"].is_object()) << res.body;
  EXPECT_EQ(res.json["protected_backup"]["backup_type"], "before_restore");
  // Exactly one before-restore backup of the replaced data, and no upload files left in the data
  // folder.
  EXPECT_EQ(before_restore_backups(), 1);
  EXPECT_EQ(upload_leftovers(), 0);

  std::string again = enter(token);
  auto names = project_names(again);
  ASSERT_EQ(names, std::vector<std::string>{"恢复项目"});
  // The restored project came in bare; it gets its default rows when the company is entered.
  int64_t project = count(database_, "SELECT id AS n FROM projects WHERE project_name = '恢复项目'");
  int64_t rows = default_rows(database_, project);
  EXPECT_GT(rows, 0);
  // Entering again upgrades nothing and writes no more default rows.
  enter(token);
  EXPECT_EQ(default_rows(database_, project), rows);
}

TEST_F(RestoreTest, ARestoreWithoutLocalDataCreatesItWithoutAProtectiveBackup) {
  std::string backup = backup_of_company("新机项目", /*keep_workspace=*/false);
  ASSERT_FALSE(fs::exists(database_));
  std::string token = identity();
  auto res = restore(token, backup);
  ASSERT_EQ(res.status, 200) << res.body;
  // No data existed to protect, so protected_backup is JSON null rather than an object.
  EXPECT_TRUE(res.json["protected_backup"].is_null());
  EXPECT_EQ(project_names(enter(token)), std::vector<std::string>{"新机项目"});
}

// The upload checks answer 400 before anything is read or changed; the
// company check 409 without a protective backup.
TEST_F(RestoreTest, RefusedUploadsChangeNothing) {
  std::string backup = backup_of_company("不应出现", /*keep_workspace=*/true);
  std::string token = identity();
  std::string business = enter(token);
  // A snapshot of the stored bytes, compared after every refusal; the business token is also kept
  // to confirm that the data seen through it is unchanged.
  std::string stored = read_file(database_);
  // One byte past the route's upload limit.
  const std::string too_large = std::to_string(services::company_workspaces::MAX_RESTORE_UPLOAD_BYTES + 1);

  // Another company's database: the same file with another company code.
  fs::path other = server_->data_dir() / "other.db";
  // The other company's database is the same backup with company_code and workspace_id both
  // rewritten. It is drained and copied through backup_to_new_file, and the bytes of that copy are
  // what gets uploaded.
  atomic_write_file(other, backup);
  {
    db::Connection conn(other);
    conn.execute("UPDATE customer_companies SET company_code = 'OTHER-CO', workspace_id = 'OTHER-CO'");
  }
  db::drain_pool(other);
  services::storage::backup_to_new_file(other, server_->data_dir() / "other-copy.db");
  std::string foreign = read_file(server_->data_dir() / "other-copy.db");
  services::storage::remove_database_file(other);
  services::storage::remove_database_file(server_->data_dir() / "other-copy.db");

  struct Case {
    const char* name;
    std::string body;
    std::string file_name;
    std::optional<std::string> size;
    int status;
    const char* detail;
  };
  // Name checks (folder separators in escaped form, a .sqlite extension, an empty name, a broken
  // escape) and size checks answer 400. The declared size is compared with the bytes received in
  // both directions: a declared N-1 means one byte too many arrives, and N+1 means one too few.
  // Only well-formed uploads reach the content checks, which answer 409.
  const Case cases[] = {
      {"folder in name", backup, "dir%2Fbackup.db", std::nullopt, 400, "请选择有效的数据库备份文件"},
      {"backslash folder", backup, "dir%5Cbackup.db", std::nullopt, 400, "请选择有效的数据库备份文件"},
      {"sqlite extension", backup, "backup.sqlite", std::nullopt, 400, "请选择有效的数据库备份文件"},
      {"no name", backup, "", std::nullopt, 400, "请选择有效的数据库备份文件"},
      {"bad escape", backup, "back%zzup.db", std::nullopt, 400, "请选择有效的数据库备份文件"},
      {"size 0", backup, "backup.db", "0", 400, "恢复数据库大小不符合要求"},
      {"size too large", backup, "backup.db", too_large, 400, "恢复数据库大小不符合要求"},
      {"size not a number", backup, "backup.db", "12abc", 400, "恢复数据库大小不符合要求"},
      {"one byte too many", backup, "backup.db", std::to_string(backup.size() - 1), 400, "恢复数据库大小校验失败"},
      {"fewer bytes", backup, "backup.db", std::to_string(backup.size() + 1), 400, "恢复数据库大小校验失败"},
      {"not a database", std::string(4096, 'x'), "backup.db", std::nullopt, 409, "本地数据完整性检查未通过"},
      {"another company", foreign, "backup.db", std::nullopt, 409, "不能恢复其他公司的备份"},
  };
  for (const auto& c : cases) {
    auto res = restore(token, c.body, c.file_name, c.size);
    EXPECT_EQ(res.status, c.status) << c.name << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.name;
    EXPECT_EQ(upload_leftovers(), 0) << c.name;
  }
  // No refusal made a protective backup or changed the database. The session opened before the
  // refusals still sees no projects.
  EXPECT_EQ(before_restore_backups(), 0);
  EXPECT_EQ(read_file(database_), stored);
  EXPECT_TRUE(project_names(business).empty());
}

}  // namespace
}  // namespace app::testing
