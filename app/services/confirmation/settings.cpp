/*
 * Keeps a company-wide approval switch in company_approval_settings and a mode per kind of data in
 * data_confirmation_settings. Writes are upserts keyed by company (and kind code) that record the
 * writer's ids. Each save writes and reads back in one unit of work, then writes an audit entry
 * after commit. Read-back records list every kind of the fixed catalogue, with defaults for kinds
 * that have no row.
 */
#include "app/services/confirmation/settings.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/confirmation/people.h"
#include "app/services/confirmation/roles.h"

namespace app::services::confirmation {

namespace {

constexpr const char* BASE_GROUP = "base_business";
constexpr const char* SPECIAL_GROUP = "special_ledgers";

// Any group code other than BASE_GROUP gets the special-ledger name.
const char* group_name(const std::string& group) { return group == BASE_GROUP ? "基础业务台账" : "专项台账"; }

Json id_or_null(std::optional<int64_t> id) { return id ? Json(*id) : Json(nullptr); }

std::optional<int64_t> optional_int(const db::Row& row, std::string_view column) {
  if (row.is_null(column)) return std::nullopt;
  return row.get_int(column);
}

// Pairs a local account column with a member column, so shown() picks the member id first.
StoredIds row_ids(const db::Row& row, std::string_view local_column, std::string_view member_column) {
  return {optional_int(row, local_column), optional_int(row, member_column)};
}

// With no row: approval_enabled false, updated_by null, updated_at "". platform_enabled is always
// true.
Json approval_record(db::Connection& conn, int64_t company_id) {
  auto row = conn.fetch_one(
      "SELECT approval_enabled, updated_by, updated_by_member_id, updated_at FROM company_approval_settings "
      "WHERE customer_company_id = ?",
      {company_id});
  Json r = Json::object();
  r["customer_company_id"] = company_id;
  r["platform_enabled"] = true;
  r["approval_enabled"] = row && row->get_int("approval_enabled") != 0;
  r["updated_by"] = row ? id_or_null(row_ids(*row, "updated_by", "updated_by_member_id").shown()) : Json(nullptr);
  r["updated_at"] = row ? row->get_text("updated_at") : "";
  return r;
}

// Items follow the catalogue, so rows whose codes are outside it are never shown. If codes repeat,
// emplace keeps the first row fetched.
Json confirmation_record(db::Connection& conn, int64_t company_id) {
  const bool enabled = company_approval_enabled(conn, company_id);
  std::map<std::string, db::Row> rows;
  for (auto& row : conn.fetch_all("SELECT * FROM data_confirmation_settings WHERE customer_company_id = ?", {company_id}))
    rows.emplace(row.get_text("module_code"), row);

  Json r = Json::object();
  r["customer_company_id"] = company_id;
  r["mode_options"] = Json::array({"off", "admin_self", "assigned_user"});
  r["reserved_modes"] = Json::array({"module_rule"});
  Json groups = Json::array();
  for (const char* g : {BASE_GROUP, SPECIAL_GROUP}) {
    Json codes = Json::array();
    for (const auto& m : confirmation_modules())
      if (m.group == std::string(g)) codes.push_back(m.code);
    groups.push_back(Json{{"group_code", g}, {"group_name", group_name(g)}, {"module_codes", codes}});
  }
  r["groups"] = groups;
  Json items = Json::array();
  for (const auto& m : confirmation_modules()) {
    auto it = rows.find(m.code);
    const db::Row* row = it == rows.end() ? nullptr : &it->second;
    // A kind with no row reads as "off" with a null assignee.
    const std::string mode = row ? row->get_text("confirm_mode", "off") : "off";
    const StoredIds assigned = row ? row_ids(*row, "assigned_user_id", "assigned_member_id") : StoredIds{};
    Json item = Json::object();
    item["module_code"] = m.code;
    item["module_name"] = m.name;
    item["group_code"] = m.group;
    item["group_name"] = group_name(m.group);
    item["confirm_mode"] = mode;
    item["assigned_user_id"] = id_or_null(assigned.shown());
    item["assigned_user_name"] = row ? person_name(conn, assigned) : "";
    item["remark"] = row ? row->get_text("remark") : "";
    // Enforced only when the mode is not "off" and the company switch is on. For example,
    // "admin_self" with the switch off gives false.
    item["is_enforced"] = mode != "off" && enabled;
    item["updated_by"] = row ? id_or_null(row_ids(*row, "updated_by", "updated_by_member_id").shown()) : Json(nullptr);
    item["updated_at"] = row ? row->get_text("updated_at") : "";
    items.push_back(item);
  }
  r["items"] = items;
  return r;
}

// One checked item of a settings write.
struct SettingItem {
  std::string module;
  std::string mode;
  // Left empty unless the mode is "assigned_user", so saving any other mode clears a previous
  // assignee.
  StoredIds assignee;
  std::string remark;
};

// The person must exist in this company, be "active" and hold a reviewing business role. For
// example, id 31 of an active "staff" member is refused. The stored pair of ids is returned, not
// the id given.
StoredIds checked_assignee(db::Connection& conn, int64_t company_id, const http::BodyReader& in) {
  const auto id = in.integer("assigned_user_id");
  if (!id) throw ValidationError("指定确认人不能为空");
  auto person = find_company_person(conn, company_id, *id);
  if (!person || person->status != "active") throw ValidationError("指定确认人不存在或不属于本公司");
  if (!is_reviewing_role(person->business_role)) throw ValidationError("指定数据确认人员必须为数据确认人员角色");
  return person->ids;
}

SettingItem checked_item(db::Connection& conn, int64_t company_id, const Json& raw) {
  // A non-object item is read as empty, so it fails on its blank module code.
  const Json body = raw.is_object() ? raw : Json::object();
  const http::BodyReader in(body);
  SettingItem item;
  item.module = in.trimmed("module_code");
  if (!is_confirmation_module(item.module)) throw ValidationError("数据确认模块无效");
  item.mode = in.trimmed("confirm_mode");
  // A blank mode means "off".
  if (item.mode.empty()) item.mode = "off";
  // "module_rule" gets its own reserved message before the general check of the mode.
  if (item.mode == "module_rule") throw ValidationError(item.mode + " 仅预留，暂未启用");
  if (item.mode != "off" && item.mode != "admin_self" && item.mode != "assigned_user")
    throw ValidationError("数据确认模式无效");
  if (item.mode == "assigned_user") item.assignee = checked_assignee(conn, company_id, in);
  item.remark = in.trimmed("remark");
  return item;
}

// The audit entry carries the submitted values, not the stored record.
void audit_settings_change(const CurrentUser& user, const Json& after) {
  audit::audit_change(user, "COMPANY", "UPDATE", "修改公司确认设置", "CompanyConfirmationSettings", user.company_id(),
                      after);
}

}  // namespace

// Built once on first use. Its order sets the order of each group's codes and of the items in
// confirmation_record.
const std::vector<ConfirmationModule>& confirmation_modules() {
  static const std::vector<ConfirmationModule> modules = {
      {"contracts", "合同数据确认", BASE_GROUP},
      {"settlements", "结算数据确认", BASE_GROUP},
      {"receipts", "回款数据确认", BASE_GROUP},
      {"payments", "付款数据确认", BASE_GROUP},
      {"invoices", "发票数据确认", BASE_GROUP},
      {"tax_records", "税费补录确认", BASE_GROUP},
      {"partner_transactions", "项目往来确认", SPECIAL_GROUP},
      {"deductions", "其他项目扣减确认", SPECIAL_GROUP},
      {"positive_adjustments", "项目正向调整确认", SPECIAL_GROUP},
      {"penalties", "项目罚款确认", SPECIAL_GROUP},
      {"management_fees", "管理费台账确认", SPECIAL_GROUP},
      {"guarantees", "保证金台账确认", SPECIAL_GROUP},
      {"archives", "资料归档确认", SPECIAL_GROUP},
      {"exceptions", "项目异常确认", SPECIAL_GROUP},
  };
  return modules;
}

// Exact, case-sensitive match against the catalogue codes.
bool is_confirmation_module(const std::string& code) {
  for (const auto& m : confirmation_modules())
    if (code == m.code) return true;
  return false;
}

bool company_approval_enabled(db::Connection& conn, std::optional<int64_t> company_id) {
  // No company gives false without a query; a company without a settings row also gives false.
  if (!company_id) return false;
  auto row = conn.fetch_one("SELECT approval_enabled FROM company_approval_settings WHERE customer_company_id = ?",
                            {*company_id});
  return row && row->get_int("approval_enabled") != 0;
}

bool company_approval_enabled(std::optional<int64_t> company_id) {
  auto conn = db::get_connection();
  return company_approval_enabled(conn, company_id);
}

Json get_company_approval_settings(int64_t company_id) {
  auto conn = db::get_connection();
  return approval_record(conn, company_id);
}

void write_company_approval_enabled(db::Connection& conn, const CurrentUser& user, bool enabled) {
  const StoredIds me = stored_ids(conn, user);
  // The upsert records the writer on both insert and update.
  conn.execute(
      "INSERT INTO company_approval_settings (customer_company_id, approval_enabled, updated_by, "
      "updated_by_member_id, updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT (customer_company_id) DO UPDATE SET approval_enabled = excluded.approval_enabled, "
      "updated_by = excluded.updated_by, updated_by_member_id = excluded.updated_by_member_id, "
      "updated_at = CURRENT_TIMESTAMP",
      {user.company_id(), enabled, me.local_account_id, me.member_id});
}

Json set_company_approval_enabled(const CurrentUser& user, bool enabled) {
  Json out = db::unit_of_work([&](db::Connection& conn) {
    write_company_approval_enabled(conn, user, enabled);
    return approval_record(conn, user.company_id());
  });
  // Runs after the unit of work commits, so a failed write leaves no audit entry.
  audit_settings_change(user, Json{{"approval_enabled", enabled}});
  return out;
}

std::optional<ModuleSetting> module_setting(db::Connection& conn, int64_t company_id, const std::string& module) {
  auto row = conn.fetch_one(
      "SELECT confirm_mode, assigned_user_id, assigned_member_id FROM data_confirmation_settings "
      "WHERE customer_company_id = ? AND module_code = ?",
      {company_id, module});
  if (!row) return std::nullopt;
  // Returns nullopt when there is no row, which callers treat differently from a stored "off".
  return ModuleSetting{row->get_text("confirm_mode", "off"),
                       row_ids(*row, "assigned_user_id", "assigned_member_id").shown()};
}

Json list_data_confirmation_settings(int64_t company_id) {
  auto conn = db::get_connection();
  return confirmation_record(conn, company_id);
}

void write_data_confirmation_settings(db::Connection& conn, const CurrentUser& user, const Json& items) {
  // A non-array value writes nothing and raises no error.
  if (!items.is_array()) return;
  std::vector<SettingItem> checked;
  // Every item is checked before the first write, so one bad item throws before anything is
  // written. Kinds left out of the list keep their rows; a code given twice ends with its later
  // item.
  for (const Json& raw : items) checked.push_back(checked_item(conn, user.company_id(), raw));
  const StoredIds me = stored_ids(conn, user);
  for (const SettingItem& item : checked)
    conn.execute(
        "INSERT INTO data_confirmation_settings (customer_company_id, module_code, confirm_mode, assigned_user_id, "
        "assigned_member_id, remark, updated_by, updated_by_member_id, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT (customer_company_id, module_code) DO UPDATE SET confirm_mode = excluded.confirm_mode, "
        "assigned_user_id = excluded.assigned_user_id, assigned_member_id = excluded.assigned_member_id, "
        "remark = excluded.remark, updated_by = excluded.updated_by, "
        "updated_by_member_id = excluded.updated_by_member_id, updated_at = CURRENT_TIMESTAMP",
        {user.company_id(), item.module, item.mode, item.assignee.local_account_id, item.assignee.member_id,
         item.remark, me.local_account_id, me.member_id});
}

Json save_data_confirmation_settings(const CurrentUser& user, const Json& items) {
  Json out = db::unit_of_work([&](db::Connection& conn) {
    write_data_confirmation_settings(conn, user, items);
    return confirmation_record(conn, user.company_id());
  });
  audit_settings_change(user, Json{{"items", items}});
  return out;
}

Json save_confirmation_settings(const CurrentUser& user, bool approval_enabled, const Json& items) {
  Json out = db::unit_of_work([&](db::Connection& conn) {
    // The kinds are written before the switch, in the same transaction, so a bad item leaves the
    // switch unchanged too.
    write_data_confirmation_settings(conn, user, items);
    write_company_approval_enabled(conn, user, approval_enabled);
    Json r = Json::object();
    r["approval"] = approval_record(conn, user.company_id());
    r["data_confirmation"] = confirmation_record(conn, user.company_id());
    return r;
  });
  audit_settings_change(user, Json{{"approval_enabled", approval_enabled}, {"items", items}});
  return out;
}

}  // namespace app::services::confirmation
