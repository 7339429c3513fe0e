/*
 * Implements the reference registers: tenant-filtered lists, creates that reuse or revive a
 * same-name row, and updates and deletes for the company administrator only. Every write runs
 * inside db::unit_of_work with immediate set, so a name look-up and the insert or update that
 * depends on it share one transaction. Name look-ups fold names in C++ through find_by_name.
 * map_name_conflict turns a unique-index clash on the name column into the register's validation
 * message. visible_row gates updates and deletes by company, and audit entries are written after
 * the transaction returns, only for rows that were really inserted.
 */
#include "app/services/reference/reference.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/numbering/numbering.h"

namespace app::services::reference {

namespace {

constexpr const char* kAdminOnly = "仅公司超级管理员可修改或删除基础资料";

// The role must equal "company_admin" exactly, so a platform administrator is refused here too.
void require_company_admin(const CurrentUser& user) {
  if (user.role != "company_admin") throw ApiError(403, kAdminOnly);
}

bool is_platform_admin(const CurrentUser& user) { return user.role == "platform_admin"; }

// Listing filter on a `customer_company_id` column: platform administrators
// see everything, a person without company sees nothing.
std::string tenant_filter(const CurrentUser& user, const std::string& column, db::Params& params) {
  // Returns a WHERE fragment and appends a parameter only in the last case, so the placeholder
  // count always matches; for a person of company 7 it gives "customer_company_id = ?" with params
  // [7].
  if (is_platform_admin(user)) return "1 = 1";
  if (!user.customer_company_id) return "1 = 0";
  params.push_back(*user.customer_company_id);
  return column + " = ?";
}

// Row of `table` (fixed names only) that is live and visible to the person.
std::optional<db::Row> visible_row(db::Connection& conn, const std::string& table, int64_t id,
                                   const CurrentUser& user) {
  // The table name is pasted into the SQL, so callers pass fixed names only; soft-deleted rows are
  // treated as absent.
  auto row = conn.fetch_one("SELECT * FROM " + table + " WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return std::nullopt;
  if (is_platform_admin(user)) return row;
  // A row with a null company is visible only to a platform administrator; otherwise the row's
  // company must equal the person's.
  if (!user.customer_company_id || row->is_null("customer_company_id") ||
      row->get_int("customer_company_id") != *user.customer_company_id)
    return std::nullopt;
  return row;
}

// Same-name look-up over `table`.`column` (fixed names only).
std::optional<NameMatch> find_by_name(db::Connection& conn, const std::string& table, const std::string& column,
                                      const std::optional<int64_t>& tenant, const std::string& name) {
  std::string folded = fold_name(name);
  // With a tenant only that company's rows are searched, without one only rows whose company is
  // null, so a platform administrator's entries form their own name space; every candidate row is
  // fetched because folding happens in C++, not in SQL.
  std::string sql = "SELECT id, " + column + ", is_deleted FROM " + table + " WHERE " +
                    (tenant ? "customer_company_id = ?" : "customer_company_id IS NULL") +
                    " ORDER BY CASE WHEN is_deleted = 0 THEN 0 ELSE 1 END, id";
  db::Params params;
  if (tenant) params.push_back(*tenant);
  std::optional<NameMatch> found;
  conn.for_each(sql, params, [&](const db::Row& row) {
    // Rows come live first, then by id, so the first folded match wins: with id 3 deleted "ACME "
    // and id 5 live "acme", the look-up "Acme" yields {5, live}.
    if (found) return;
    if (fold_name(row[1].as_text()) == folded) found = NameMatch{row[0].as_int(), row[2].as_int() != 0};
  });
  return found;
}

// True when `e` is the unique-index conflict on the name of `table`.
bool is_name_conflict(const db::DbError& e, const std::string& table, const std::string& column) {
  // Recognised by the error text naming UNIQUE and "table.column", for example "units.unit_name";
  // any other constraint error is not treated as a name conflict.
  if (!e.is_constraint()) return false;
  std::string msg = e.what();
  return msg.find("UNIQUE") != std::string::npos && msg.find(table + "." + column) != std::string::npos;
}

// Returns f's result unchanged; a duplicate-name insert that slips past the look-up, for example
// from a concurrent request, becomes a ValidationError with `message`, and every other DbError is
// rethrown as it is.
template <class F>
auto map_name_conflict(const std::string& table, const std::string& column, const std::string& message, F&& f) {
  try {
    return f();
  } catch (const db::DbError& e) {
    if (is_name_conflict(e, table, column)) throw ValidationError(message);
    throw;
  }
}

// Copies only the seven listed columns, each through to_json.
Json unit_json(const db::Row& r) {
  Json j = Json::object();
  for (const char* k : {"id", "unit_code", "unit_name", "unit_type", "contact_name", "phone", "remark"})
    j[k] = r[k].to_json();
  return j;
}

// Checks the trimmed values, so whitespace-only names fail; an explicitly empty unit_type fails
// here even though an absent one defaults to "资源方".
void validate_unit(const UnitInput& in) {
  if (trim_unicode(in.unit_name).empty()) throw ValidationError("单位名称不能为空");
  if (trim_unicode(in.unit_type).empty()) throw ValidationError("单位类型不能为空");
}

void validate_manager(const ManagerInput& in) {
  if (trim_unicode(in.manager_name).empty()) throw ValidationError("负责人姓名不能为空");
}

}  // namespace

// A missing unit_name becomes "", which validate_unit then rejects.
UnitInput unit_input_from_json(const Json& body) {
  const http::BodyReader in_body(body);
  UnitInput in;
  in.unit_name = in_body.text_or("unit_name", "");
  in.unit_type = in_body.text_or("unit_type", "资源方");
  in.contact_name = in_body.text("contact_name");
  in.phone = in_body.text("phone");
  in.remark = in_body.text("remark");
  return in;
}

ManagerInput manager_input_from_json(const Json& body) {
  const http::BodyReader in_body(body);
  ManagerInput in;
  in.manager_name = in_body.text_or("manager_name", "");
  in.phone = in_body.text("phone");
  in.department = in_body.text("department");
  in.remark = in_body.text("remark");
  return in;
}

// unit_id stays 0 when absent, which validate_account rejects; any nonzero is_default is later
// stored as 1.
AccountInput account_input_from_json(const Json& body) {
  const http::BodyReader in_body(body);
  AccountInput in;
  if (auto id = in_body.integer("unit_id")) in.unit_id = *id;
  in.account_name = in_body.text_or("account_name", "");
  in.bank_name = in_body.text("bank_name");
  in.account_no = in_body.text("account_no");
  in.remark = in_body.text("remark");
  if (auto d = in_body.integer("is_default")) in.is_default = *d;
  return in;
}

// A platform administrator gets no tenant even when they have a company, and a person without a
// company also gets none; both create rows with a null company.
std::optional<int64_t> tenant_of(const CurrentUser& user) {
  if (is_platform_admin(user)) return std::nullopt;
  return user.customer_company_id;
}

// Trims before lower-casing, so " Acme" and "acme " fold to the same text.
std::string fold_name(const std::string& name) { return to_lower(trim_unicode(name)); }

std::optional<NameMatch> find_unit_by_name(db::Connection& conn, const std::optional<int64_t>& tenant,
                                           const std::string& name) {
  return find_by_name(conn, "units", "unit_name", tenant, name);
}

// The immediate transaction serialises the look-up and the insert; a live match is returned
// unchanged whatever its type, and only a deleted match is forced back to "业主单位" and "有效".
int64_t resolve_unit_by_name(const CurrentUser& user, const std::string& name) {
  std::string trimmed = trim_unicode(name);
  auto tenant = tenant_of(user);
  return map_name_conflict("units", "unit_name", "单位名称已存在", [&] {
    return db::unit_of_work(
        [&](db::Connection& conn) -> int64_t {
          if (auto m = find_unit_by_name(conn, tenant, trimmed)) {
            if (m->deleted)
              conn.execute(
                  "UPDATE units SET is_deleted = 0, status = '有效', unit_type = '业主单位', "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {m->id});
            return m->id;
          }
          std::string code = numbering::next_unit_code(conn);
          // execute's result is returned as the new unit id; the unit code is drawn in the same
          // transaction, so the number and the row commit together.
          return conn.execute(
              "INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type) VALUES (?, ?, ?, '业主单位')",
              {tenant, code, trimmed});
        },
        /*immediate=*/true);
  });
}

// ---- units ----

Json list_units(const CurrentUser& user) {
  db::Params params;
  std::string where = tenant_filter(user, "customer_company_id", params);
  Json out = Json::array();
  for (const auto& r : db::fetch_all("SELECT id, unit_code, unit_name, unit_type, contact_name, phone, remark "
                                     "FROM units WHERE is_deleted = 0 AND " +
                                         where + " ORDER BY unit_type, unit_name, id",
                                     params))
    out.push_back(unit_json(r));
  return out;
}

// Open to any role; a live same-name unit is returned untouched, while a deleted one is revived
// with the input's type, contact, phone and remark but keeps its stored name and code.
SaveResult create_unit(const CurrentUser& user, const UnitInput& in) {
  validate_unit(in);
  std::string name = trim_unicode(in.unit_name);
  std::string type = trim_unicode(in.unit_type);
  auto tenant = tenant_of(user);
  SaveResult res = map_name_conflict("units", "unit_name", "单位名称已存在", [&] {
    return db::unit_of_work(
        [&](db::Connection& conn) {
          if (auto m = find_unit_by_name(conn, tenant, name)) {
            if (m->deleted)
              conn.execute(
                  "UPDATE units SET unit_type = ?, contact_name = ?, phone = ?, remark = ?, status = '有效', "
                  "is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {type, in.contact_name, in.phone, in.remark, m->id});
            // existing is true for both the live and the revived case, so neither is audited
            // below.
            return SaveResult{m->id, true, "单位已存在，已使用已有单位"};
          }
          std::string code = numbering::next_unit_code(conn);
          int64_t id = conn.execute(
              "INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type, contact_name, phone, remark) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              {tenant, code, name, type, in.contact_name, in.phone, in.remark});
          return SaveResult{id, false, "单位保存成功"};
        },
        /*immediate=*/true);
  });
  // Audited after the transaction has committed, only for a freshly inserted unit.
  if (!res.existing) audit::audit_change(user, "REFERENCE", "CREATE", "新增单位：" + name, "Unit", res.id);
  return res;
}

// The uniqueness check uses the row's own company rather than the person's, and a deleted unit
// holding the name also blocks the rename; a case-only change of its own name passes because the
// match is the unit itself.
void update_unit(const CurrentUser& user, int64_t unit_id, const UnitInput& in) {
  require_company_admin(user);
  validate_unit(in);
  std::string name = trim_unicode(in.unit_name);
  map_name_conflict("units", "unit_name", "单位名称已存在", [&] {
    db::unit_of_work(
        [&](db::Connection& conn) {
          auto row = visible_row(conn, "units", unit_id, user);
          if (!row) throw ApiError(404, "单位不存在");
          std::optional<int64_t> tenant;
          if (!row->is_null("customer_company_id")) tenant = row->get_int("customer_company_id");
          auto m = find_unit_by_name(conn, tenant, name);
          if (m && m->id != unit_id) throw ValidationError("单位名称已存在，请使用已有单位");
          conn.execute(
              "UPDATE units SET unit_name = ?, unit_type = ?, contact_name = ?, phone = ?, remark = ?, "
              "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {name, trim_unicode(in.unit_type), in.contact_name, in.phone, in.remark, unit_id});
        },
        /*immediate=*/true);
    return 0;
  });
}

// Soft-deletes a visible unit only when no live row in any listed table points at it.
void delete_unit(const CurrentUser& user, int64_t unit_id) {
  require_company_admin(user);
  // Every kind of row that names a unit, in the order the refusal lists them.
  struct Ref {
    const char* label;
    const char* sql;
  };
  static const Ref kRefs[] = {
      {"项目", "SELECT 1 FROM projects WHERE owner_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"项目默认结算单位", "SELECT 1 FROM projects WHERE default_settlement_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"项目默认受票单位", "SELECT 1 FROM projects WHERE default_invoice_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"项目默认付款单位", "SELECT 1 FROM projects WHERE default_payer_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"合同", "SELECT 1 FROM contracts WHERE counterparty_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"对上发票", "SELECT 1 FROM upstream_invoices WHERE owner_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"对上收款", "SELECT 1 FROM upstream_receipts WHERE payer_unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"对下发票", "SELECT 1 FROM downstream_invoices WHERE unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"对下付款", "SELECT 1 FROM downstream_payments WHERE unit_id = ? AND is_deleted = 0 LIMIT 1"},
      {"付款账户", "SELECT 1 FROM payment_accounts WHERE unit_id = ? AND is_deleted = 0 LIMIT 1"},
  };
  db::unit_of_work(
      [&](db::Connection& conn) {
        // Visibility is checked first, so another company's unit answers 404 before any reference
        // is looked up.
        if (!visible_row(conn, "units", unit_id, user)) throw ApiError(404, "单位不存在");
        std::vector<std::string> labels;
        // Every reference kind is checked, not just the first one found, so the refusal names them
        // all; a unit used by a contract and a payment account gives "该单位已被合同、付款账户引用，不能删除。".
        for (const Ref& ref : kRefs)
          if (conn.fetch_one(ref.sql, {unit_id})) labels.emplace_back(ref.label);
        if (!labels.empty()) throw ValidationError("该单位已被" + join(labels, "、") + "引用，不能删除。");
        conn.execute("UPDATE units SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {unit_id});
      },
      /*immediate=*/true);
}

// ---- managers ----

Json list_managers(const CurrentUser& user) {
  db::Params params;
  std::string where = tenant_filter(user, "customer_company_id", params);
  Json out = Json::array();
  for (const auto& r : db::fetch_all("SELECT id, manager_name, phone, department, remark FROM project_managers "
                                     "WHERE is_deleted = 0 AND " +
                                         where + " ORDER BY manager_name, id",
                                     params))
    out.push_back(r.to_json());
  return out;
}

// Same reuse-or-revive flow as create_unit; a revived manager keeps its stored name and takes the
// input's phone, department and remark.
SaveResult create_manager(const CurrentUser& user, const ManagerInput& in) {
  validate_manager(in);
  std::string name = trim_unicode(in.manager_name);
  auto tenant = tenant_of(user);
  SaveResult res = map_name_conflict("project_managers", "manager_name", "负责人已存在", [&] {
    return db::unit_of_work(
        [&](db::Connection& conn) {
          if (auto m = find_by_name(conn, "project_managers", "manager_name", tenant, name)) {
            if (m->deleted)
              conn.execute(
                  "UPDATE project_managers SET phone = ?, department = ?, remark = ?, status = '有效', "
                  "is_deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                  {in.phone, in.department, in.remark, m->id});
            return SaveResult{m->id, true, "负责人已存在，已使用已有负责人"};
          }
          int64_t id = conn.execute(
              "INSERT INTO project_managers (customer_company_id, manager_name, phone, department, remark) "
              "VALUES (?, ?, ?, ?, ?)",
              {tenant, name, in.phone, in.department, in.remark});
          return SaveResult{id, false, "负责人保存成功"};
        },
        /*immediate=*/true);
  });
  if (!res.existing)
    audit::audit_change(user, "REFERENCE", "CREATE", "新增负责人：" + name, "ProjectManager", res.id);
  return res;
}

// Like update_unit: the name must be free within the row's own company, deleted managers included,
// unless the match is this manager.
void update_manager(const CurrentUser& user, int64_t manager_id, const ManagerInput& in) {
  require_company_admin(user);
  validate_manager(in);
  std::string name = trim_unicode(in.manager_name);
  map_name_conflict("project_managers", "manager_name", "负责人已存在", [&] {
    db::unit_of_work(
        [&](db::Connection& conn) {
          auto row = visible_row(conn, "project_managers", manager_id, user);
          if (!row) throw ApiError(404, "负责人不存在");
          std::optional<int64_t> tenant;
          if (!row->is_null("customer_company_id")) tenant = row->get_int("customer_company_id");
          auto m = find_by_name(conn, "project_managers", "manager_name", tenant, name);
          if (m && m->id != manager_id) throw ValidationError("负责人已存在，请使用已有负责人");
          conn.execute(
              "UPDATE project_managers SET manager_name = ?, phone = ?, department = ?, remark = ?, "
              "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {name, in.phone, in.department, in.remark, manager_id});
        },
        /*immediate=*/true);
    return 0;
  });
}

void delete_manager(const CurrentUser& user, int64_t manager_id) {
  require_company_admin(user);
  db::unit_of_work(
      [&](db::Connection& conn) {
        auto row = visible_row(conn, "project_managers", manager_id, user);
        if (!row) throw ApiError(404, "负责人不存在");
        std::string name = row->get_text("manager_name");
        // References are by name, not id: any live project of the same company (IS also matches
        // null to null) whose manager_name or project_manager_name equals the stored name exactly
        // blocks the delete.
        auto used = conn.fetch_one(
            "SELECT 1 FROM projects WHERE is_deleted = 0 AND customer_company_id IS ? "
            "AND (manager_name = ? OR project_manager_name = ?) LIMIT 1",
            {(*row)["customer_company_id"], name, name});
        if (used) throw ValidationError("该负责人已被项目引用，不能删除。");
        conn.execute("UPDATE project_managers SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                     {manager_id});
      },
      /*immediate=*/true);
}

// ---- payment accounts ----

Json list_payment_accounts(const CurrentUser& user) {
  db::Params params;
  std::string where = tenant_filter(user, "a.customer_company_id", params);
  Json out = Json::array();
  // The LEFT JOIN keeps accounts whose unit row is missing, with a null unit_name; each unit's
  // default account is listed first.
  for (const auto& r : db::fetch_all(
           "SELECT a.id, a.unit_id, u.unit_name, a.account_name, a.bank_name, a.account_no, a.is_default, a.remark "
           "FROM payment_accounts a LEFT JOIN units u ON u.id = a.unit_id WHERE a.is_deleted = 0 AND " +
               where + " ORDER BY u.unit_name, a.is_default DESC, a.account_name, a.id",
           params))
    out.push_back(r.to_json());
  return out;
}

namespace {

void validate_account(const AccountInput& in) {
  if (in.unit_id == 0) throw ValidationError("账户所属单位不能为空");
  if (trim_unicode(in.account_name).empty()) throw ValidationError("账户名称不能为空");
}

// The unit's company (the account's tenant); 400 when the unit is not visible.
db::Value account_unit_company(db::Connection& conn, const CurrentUser& user, int64_t unit_id) {
  auto unit = visible_row(conn, "units", unit_id, user);
  if (!unit) throw ValidationError("账户所属单位不存在");
  return (*unit)["customer_company_id"];
}

// Keeps at most one live default per unit and company by clearing the flag on every other account;
// keep_id excludes the account being saved.
void clear_other_defaults(db::Connection& conn, int64_t unit_id, const db::Value& company, int64_t keep_id) {
  conn.execute(
      "UPDATE payment_accounts SET is_default = 0, updated_at = CURRENT_TIMESTAMP "
      "WHERE unit_id = ? AND customer_company_id IS ? AND is_deleted = 0 AND is_default <> 0 AND id <> ?",
      {unit_id, company, keep_id});
}

}  // namespace

int64_t create_payment_account(const CurrentUser& user, const AccountInput& in) {
  validate_account(in);
  std::string name = trim_unicode(in.account_name);
  int64_t id = db::unit_of_work(
      [&](db::Connection& conn) {
        db::Value company = account_unit_company(conn, user, in.unit_id);
        int is_default = in.is_default != 0 ? 1 : 0;
        // Other defaults are cleared before the insert, so the new account ends up as the only
        // default; create passes 0 because the new row does not exist yet.
        if (is_default) clear_other_defaults(conn, in.unit_id, company, 0);
        return conn.execute(
            "INSERT INTO payment_accounts (customer_company_id, unit_id, account_name, bank_name, account_no, "
            "is_default, remark) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {company, in.unit_id, name, in.bank_name, in.account_no, is_default, in.remark});
      },
      /*immediate=*/true);
  audit::audit_change(user, "REFERENCE", "CREATE", "新增付款账户：" + name, "PaymentAccount", id);
  return id;
}

// The account's company is derived again from the given unit, so moving an account to another unit
// also moves it to that unit's company.
void update_payment_account(const CurrentUser& user, int64_t account_id, const AccountInput& in) {
  require_company_admin(user);
  validate_account(in);
  std::string name = trim_unicode(in.account_name);
  db::unit_of_work(
      [&](db::Connection& conn) {
        if (!visible_row(conn, "payment_accounts", account_id, user)) throw ApiError(404, "付款账户不存在");
        db::Value company = account_unit_company(conn, user, in.unit_id);
        int is_default = in.is_default != 0 ? 1 : 0;
        if (is_default) clear_other_defaults(conn, in.unit_id, company, account_id);
        conn.execute(
            "UPDATE payment_accounts SET customer_company_id = ?, unit_id = ?, account_name = ?, bank_name = ?, "
            "account_no = ?, is_default = ?, remark = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
            {company, in.unit_id, name, in.bank_name, in.account_no, is_default, in.remark, account_id});
      },
      /*immediate=*/true);
}

}  // namespace app::services::reference
