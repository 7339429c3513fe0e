/*
 * Lists, restores and permanently deletes soft-deleted projects. project_record_counts sums rows
 * over fixed, named table groups and skips tables this schema lacks. deletion_order instead finds
 * every table with a project_id column through sqlite_master and sorts them by their declared
 * foreign keys. binned_project limits restore and delete to deleted projects inside the person's
 * access clause. Each write runs in one unit_of_work, and the audit entry follows only after it.
 */
#include "app/services/lifecycle/recycle_bin.h"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/services/audit/audit.h"
#include "app/services/projects/project_store.h"
#include "app/services/taxes/tax_sync.h"

namespace app::services::lifecycle {

namespace {

// Tables whose counts are summed under one label; 结算, for example, adds upstream and downstream
// settlements.
struct CountGroup {
  const char* label;
  std::vector<const char*> tables;
};

const std::vector<CountGroup>& count_groups() {
  static const std::vector<CountGroup> groups = {
      {"合同", {"contracts"}},
      {"结算", {"upstream_settlements", "downstream_settlements"}},
      {"发票", {"upstream_invoices", "downstream_invoices"}},
      {"回款付款", {"upstream_receipts", "downstream_payments"}},
      {"税费", {"tax_records"}},
      {"管理费", {"management_fee_records"}},
      {"保证金", {"guarantee_records"}},
      {"项目策划",
       {"planning_projects", "planning_schemes", "planning_blocks", "planning_source_items", "planning_material_items",
        "planning_mechanical_items", "v4_planning_projects", "v4_planning_schemes", "v4_planning_blocks",
        "v4_planning_source_items", "v4_planning_material_items"}},
      {"其他记录",
       {"project_partner_transactions", "project_deductions", "project_positive_adjustments", "project_penalties",
        "project_exceptions", "archive_records"}}};
  return groups;
}

std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string> table_names(db::Connection& conn) {
  std::vector<std::string> names;
  conn.for_each("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
                [&](const db::Row& r) { names.push_back(r.get_text("name")); });
  return names;
}

bool has_project_id(db::Connection& conn, const std::string& table) {
  bool found = false;
  conn.for_each("PRAGMA table_info(" + quoted(table) + ")", {},
                [&](const db::Row& r) { found = found || r.get_text("name") == "project_id"; });
  return found;
}

// The tables that hold rows of a project, in the order they are emptied:
// by name, each after every table that declares a foreign key to it.
std::vector<std::string> deletion_order(db::Connection& conn) {
  std::vector<std::string> tables;
  for (const auto& name : table_names(conn))
    if (name != "projects" && has_project_id(conn, name)) tables.push_back(name);
  // Only references between deletable tables become edges; keys pointing at projects or at other
  // tables are ignored.
  const std::set<std::string> known(tables.begin(), tables.end());
  std::map<std::string, std::set<std::string>> children;  // parent -> tables referring to it
  for (const auto& table : tables)
    conn.for_each("PRAGMA foreign_key_list(" + quoted(table) + ")", {}, [&](const db::Row& r) {
      const std::string parent = r.get_text("table");
      // A table referring to itself (a heading under a heading) goes in one
      // statement: SQLite checks the key at the end of it.
      if (parent != table && known.count(parent)) children[parent].insert(table);
    });
  std::vector<std::string> order;
  std::map<std::string, int> state;  // 1 visiting, 2 placed
  // Depth-first placement puts every referring table before the table it refers to. If B
  // references A, place(A) places B first and the order is B, A. Meeting a table still marked 1
  // means a cycle; the exception aborts the caller's transaction, so nothing is deleted.
  std::function<void(const std::string&)> place = [&](const std::string& table) {
    if (state[table] == 2) return;
    if (state[table] == 1) throw std::runtime_error("项目关联表存在循环依赖：" + table);
    state[table] = 1;
    for (const auto& child : children[table]) place(child);
    state[table] = 2;
    order.push_back(table);
  };
  // Starting from tables in name order gives the same result on every call for the same schema.
  for (const auto& table : tables) place(table);
  return order;
}

// The deleted project of the person's view, else 404.
db::Row binned_project(const CurrentUser& user, int64_t project_id) {
  const auto clause = identity::project_access_clause("p", &user);
  db::Params params{project_id};
  // The access-clause parameters follow the project id to match the placeholder order of the
  // query.
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  auto row = db::fetch_one("SELECT p.* FROM projects p WHERE p.id = ? AND p.is_deleted = 1 AND " + clause.sql, params);
  if (!row) throw ApiError(404, "回收站中未找到该项目");
  return *row;
}

// Party units of the project deleted while it was in the bin come back,
// unless a live unit of the same name has taken their place.
void revive_party_units(db::Connection& conn, const db::Row& project) {
  for (const char* column :
       {"owner_unit_id", "default_settlement_unit_id", "default_invoice_unit_id", "default_payer_unit_id"}) {
    // Null references are skipped, and each unit is revived on its own. NOT EXISTS compares
    // companies with IS, so two null company ids match.
    if (project.is_null(column)) continue;
    conn.execute(
        "UPDATE units SET is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND is_deleted = 1 "
        "AND NOT EXISTS (SELECT 1 FROM units live WHERE live.is_deleted = 0 AND live.unit_name = units.unit_name "
        "AND live.customer_company_id IS units.customer_company_id)",
        {project.get_int(column)});
  }
}

}  // namespace

Json project_record_counts(db::Connection& conn, int64_t project_id) {
  const auto names = table_names(conn);
  const std::set<std::string> present(names.begin(), names.end());
  Json counts = Json::object();
  for (const auto& group : count_groups()) {
    int64_t n = 0;
    // Each table is counted without an is_deleted filter. COUNT(*) always returns one row, so the
    // result is read without a check.
    for (const char* table : group.tables)
      if (present.count(table))
        n += conn.fetch_one("SELECT COUNT(*) AS n FROM " + quoted(table) + " WHERE project_id = ?", {project_id})
                 ->get_int("n");
    counts[group.label] = n;
  }
  return counts;
}

Json list_recycle_bin(const CurrentUser& user) {
  const auto clause = identity::project_access_clause("p", &user);
  auto conn = db::get_connection();
  Json items = Json::array();
  for (const auto& r : conn.fetch_all(
           "SELECT p.id, p.project_no, p.project_name, p.project_status, "
           "COALESCE(NULLIF(p.manager_name, ''), p.project_manager_name) AS manager_name, p.updated_at "
           "FROM projects p WHERE p.is_deleted = 1 AND " + clause.sql + " ORDER BY p.updated_at DESC, p.id DESC",
           clause.params)) {
    Json item = r.to_json();
    // Counting runs one query per existing table for each listed project.
    item["record_counts"] = project_record_counts(conn, r.get_int("id"));
    items.push_back(std::move(item));
  }
  return Json{{"items", std::move(items)}};
}

Json restore_project(const CurrentUser& user, int64_t project_id) {
  const db::Row project = binned_project(user, project_id);
  db::unit_of_work([&](db::Connection& conn) {
    // An empty project number skips the uniqueness check; a number already taken aborts the whole
    // restore.
    if (!project.get_text("project_no").empty())
      projects::ensure_number_free(conn, project.get_text("project_no"), project_id);
    conn.execute("UPDATE projects SET is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND is_deleted = 1",
                 {project_id});
    revive_party_units(conn, project);
    taxes::sync_project_system_contract_stamp_taxes(conn, project_id);
  });
  audit::audit_change(user, "PROJECT", "RESTORE", "恢复项目：" + project.get_text("project_name"), "Project",
                      project_id,
                      Json{{"project_no", project["project_no"].to_json()}, {"project_name", project.get_text("project_name")}});
  return Json{{"id", project_id}, {"message", "项目已恢复"}};
}

Json delete_project_permanently(const CurrentUser& user, int64_t project_id) {
  const db::Row project = binned_project(user, project_id);
  const Json counts = db::unit_of_work([&](db::Connection& conn) {
    // Counts are taken inside the transaction before any delete, so they describe the rows as they
    // were when removal began.
    Json taken = project_record_counts(conn, project_id);
    for (const auto& table : deletion_order(conn))
      conn.execute("DELETE FROM " + quoted(table) + " WHERE project_id = ?", {project_id});
    // The project row goes last, after every table that holds its id.
    conn.execute("DELETE FROM projects WHERE id = ?", {project_id});
    return taken;
  });
  audit::audit_change(user, "PROJECT", "PERMANENT_DELETE", "永久删除项目：" + project.get_text("project_name"),
                      "Project", project_id,
                      Json{{"project_no", project["project_no"].to_json()}, {"project_name", project.get_text("project_name")},
                           {"record_counts", counts}});
  return Json{{"id", project_id}, {"message", "项目已永久删除"}, {"record_counts", counts}};
}

}  // namespace app::services::lifecycle
