/*
 * Shared helpers for the record services: loading a live project's facts with unit defaults
 * resolved, looking up a unit name, requiring an open project, and writing rows from ordered
 * column lists. The three write helpers build SQL from the table and column names they are given
 * and bind only the values as parameters. Update and delete touch only live rows and report a
 * missing one as a 404 with the caller's message.
 */
#include "app/services/records/support.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/projects/guards.h"

namespace app::services::records {

ProjectFacts load_project_facts(db::Connection& conn, int64_t project_id) {
  auto row = conn.fetch_one(
      "SELECT id, customer_company_id, project_no, owner_unit_id, default_settlement_unit_id, "
      "default_invoice_unit_id, default_payer_unit_id, vat_tax_method FROM projects WHERE id = ? AND is_deleted = 0",
      {project_id});
  if (!row) throw ValidationError("项目不存在");
  ProjectFacts p;
  p.id = row->get_int("id");
  if (!row->is_null("customer_company_id")) p.customer_company_id = row->get_int("customer_company_id");
  p.project_no = trim(row->get_text("project_no"));
  p.owner_unit_id = row->get_int("owner_unit_id");
  // A null or zero default counts as unset. Defaults cascade owner → settlement → invoice → payer,
  // so a project whose only default is invoice unit 7 gets the owner as its settlement unit and 7
  // as its payer.
  auto unit_or = [&](const char* col, int64_t fallback) {
    return row->is_null(col) || row->get_int(col) == 0 ? fallback : row->get_int(col);
  };
  p.settlement_unit_id = unit_or("default_settlement_unit_id", p.owner_unit_id);
  p.invoice_unit_id = unit_or("default_invoice_unit_id", p.settlement_unit_id);
  p.payer_unit_id = unit_or("default_payer_unit_id", p.invoice_unit_id);
  p.vat_tax_method = trim(row->get_text("vat_tax_method"));
  // An empty VAT method defaults to 一般计税.
  if (p.vat_tax_method.empty()) p.vat_tax_method = "一般计税";
  return p;
}

std::string unit_name(db::Connection& conn, int64_t unit_id) {
  auto row = conn.fetch_one("SELECT unit_name FROM units WHERE id = ?", {unit_id});
  // An unknown unit gives an empty name rather than an error.
  return row ? row->get_text("unit_name") : "";
}

int64_t open_project(std::optional<int64_t> project_id, const CurrentUser& user) {
  if (!project_id) throw ValidationError("请先选择项目");
  projects::ensure_project_open(*project_id, user);
  return *project_id;
}

int64_t insert_row(db::Connection& conn, const char* table, const Columns& columns) {
  std::string names, marks;
  db::Params params;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  // Returns conn.execute's result, which do_create uses as the new record's id.
  return conn.execute(std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")", params);
}

void update_row(db::Connection& conn, const char* table, const Columns& columns, int64_t id,
                const std::string& not_found) {
  std::string sql = std::string("UPDATE ") + table + " SET ";
  db::Params params;
  for (const auto& [name, value] : columns) {
    sql += name + " = ?, ";
    params.push_back(value);
  }
  // The updated_at assignment closes the trailing comma left by each column, so even an empty
  // column list yields valid SQL.
  sql += "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND is_deleted = 0";
  params.push_back(id);
  conn.execute(sql, params);
  if (conn.changes() == 0) throw ApiError(404, not_found);
}

void soft_delete_row(db::Connection& conn, const char* table, int64_t id, const std::string& not_found) {
  conn.execute(std::string("UPDATE ") + table +
                   " SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND is_deleted = 0",
               {id});
  if (conn.changes() == 0) throw ApiError(404, not_found);
}

}  // namespace app::services::records
