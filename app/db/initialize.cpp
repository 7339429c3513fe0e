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

bool is_bootstrap_error(const std::string& msg) {
  for (const char* col : {"no such column: customer_company_id", "no such column: member_id",
                          "no such column: workspace_id"})
    if (msg.find(col) != std::string::npos) return true;
  return false;
}

void rollback_if_open(Connection& conn) {
  if (conn.in_transaction()) sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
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
  // The script runs in one transaction: one sync to disk instead of one per
  // statement, and a failed run leaves nothing half-applied.
  auto run_script = [&] {
    Transaction tx(conn);
    conn.exec_script(script);
    tx.commit();
  };
  try {
    run_script();
  } catch (const DbError& e) {
    if (!is_bootstrap_error(e.what())) throw;
    rollback_if_open(conn);
    apply_lightweight_migrations(conn);
    apply_workspace_identity_projection(conn);
    run_script();
  }
  apply_lightweight_migrations(conn);
  apply_workspace_identity_projection(conn);
  apply_planning_migrations(conn);

  {
    Transaction tx(conn);
    for (const char* key : {"AUTH_ENABLED", "SINGLE_COMPANY_COMPAT_MODE"})
      conn.execute("INSERT OR IGNORE INTO system_settings (key, value) VALUES (?, '1')", {key});
    tx.commit();
  }
  {
    Transaction tx(conn);
    for (const auto& m : kModules)
      conn.execute(
          "INSERT OR IGNORE INTO system_modules (module_code, module_name, module_group, sort_order) "
          "VALUES (?, ?, ?, ?)",
          {m.code, m.name, m.group, m.sort});
    tx.commit();
  }
}

}  // namespace app::db
