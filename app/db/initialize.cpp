#include "app/db/initialize.h"

#include <mutex>

#include "app/core/config.h"
#include "app/core/paths.h"
#include "app/db/database.h"
#include "app/db/migrations.h"

namespace app::db {

namespace fs = std::filesystem;

namespace {

std::mutex g_preparer_mutex;
StoragePreparer g_preparer;

struct ModuleSeed {
  const char* code;
  const char* name;
  const char* group;
  int sort;
};

const ModuleSeed kModules[] = {
    {"DASHBOARD", "项目看板", "业务入口", 10},    {"BALANCE", "项目余额", "业务入口", 20},
    {"BUSINESS_UP", "对上台账", "业务入口", 30},  {"BUSINESS_DOWN", "对下台账", "业务入口", 40},
    {"LEDGER", "专项台账", "业务入口", 50},       {"TAX", "税费台账", "业务入口", 60},
    {"SIMULATION", "模拟测算", "业务入口", 70},   {"TAX_TOOL", "票税工具", "业务入口", 80},
    {"PROJECT", "项目管理", "业务入口", 90},      {"REPORT", "报表导出", "业务入口", 100},
    {"SAFETY", "数据安全", "业务入口", 110},      {"BUSINESS", "业务台账", "技术模块", 200},
    {"SETTLEMENT", "结算管理", "技术模块", 210},  {"REFERENCE", "基础资料", "技术模块", 220},
    {"ARCHIVE", "资料归档", "技术模块", 230},     {"DESIGN", "界面配置", "技术模块", 240},
    {"APPROVAL", "审核流程", "预留模块", 250},    {"ADMIN", "后台管理", "技术模块", 260},
};

// The schema script's tables come before its first index statement. The
// indexes run only after the migrations, so that an index on a column that
// older files gain through a migration never meets a file without it.
constexpr const char* kIndexSection = "-- ===== indexes";

std::pair<std::string, std::string> split_schema(const std::string& script) {
  size_t at = script.find(kIndexSection);
  if (at == std::string::npos) return {script, ""};
  return {script.substr(0, at), script.substr(at)};
}

// Everything, seeds included, in one transaction with foreign keys off (the
// table rebuilds need them off, and the pragma has no effect inside a
// transaction): a file that cannot be brought forward is left as it was.
// Seeds are inserted only when absent (without touching the id sequence), so
// a second run changes nothing.
void bring_forward(Connection& conn, const std::string& script) {
  auto [tables, indexes] = split_schema(script);
  conn.exec_script("PRAGMA foreign_keys = OFF");
  try {
    Transaction tx(conn, true);
    conn.exec_script(tables);
    apply_lightweight_migrations(conn);
    apply_workspace_identity_projection(conn);
    conn.exec_script(indexes);
    apply_planning_migrations(conn);
    for (const char* key : {"AUTH_ENABLED", "SINGLE_COMPANY_COMPAT_MODE"})
      conn.execute(
          "INSERT INTO system_settings (key, value) SELECT ?1, '1' "
          "WHERE NOT EXISTS (SELECT 1 FROM system_settings WHERE key = ?1)",
          {key});
    for (const auto& m : kModules)
      conn.execute(
          "INSERT INTO system_modules (module_code, module_name, module_group, sort_order) SELECT ?1, ?2, ?3, ?4 "
          "WHERE NOT EXISTS (SELECT 1 FROM system_modules WHERE module_code = ?1)",
          {m.code, m.name, m.group, m.sort});
    tx.commit();
  } catch (...) {
    conn.exec_script("PRAGMA foreign_keys = ON");
    throw;
  }
  conn.exec_script("PRAGMA foreign_keys = ON");
}

}  // namespace

void set_storage_preparer(StoragePreparer preparer) {
  std::lock_guard<std::mutex> lock(g_preparer_mutex);
  g_preparer = std::move(preparer);
}

fs::path schema_script_path() { return config().base_dir / "app" / "db" / "schema.sql"; }

void initialize_database(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : config().database_path;
  if (!path) {
    StoragePreparer prep;
    {
      std::lock_guard<std::mutex> lock(g_preparer_mutex);
      prep = g_preparer;
    }
    if (prep) prep(file.parent_path(), config().legacy_data_dir, file.filename().string());
  }
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);

  std::string script = read_file(schema_script_path());
  Connection conn(file);
  try {
    bring_forward(conn, script);
  } catch (const DbError& e) {
    throw DbError(e.code(), "数据库文件无法升级到当前版本（原文件未改动）：" + file.string() + "：" + e.what());
  }
}

}  // namespace app::db
