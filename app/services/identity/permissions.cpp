/*
 * Decides whether a person may perform an action on a module in two stages. role_action_decision
 * applies the ceiling of the management and business roles, and check_module_permission then
 * consults the company's module matrix and customer switches, also reading each module's alias
 * codes. check_permission chains the two and adds the data scope. build_permissions and
 * build_module_permissions turn the same rules into the flag summaries that the sign-in answers
 * carry. Inputs are trimmed and case-folded at each entry point, so callers may pass role and
 * action text as stored or as typed.
 */
#include "app/services/identity/permissions.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "app/core/errors.h"
#include "app/core/strings.h"

namespace app::services::identity {

// This order is shared with ACTION_COLUMNS, MatrixRow::flags and the summary key arrays, so index
// 2 is UPDATE in each of them.
const std::vector<std::string> ACTION_CODES = {"VIEW", "CREATE", "UPDATE", "DELETE", "EXPORT", "APPROVE", "ADMIN"};

namespace {

const std::vector<std::string> BUSINESS_ROLES = {"staff", "viewer", "approver", "staff_approver"};

const std::vector<std::string> DEFAULT_COMPANY_MODULE_CODES = {
    "DASHBOARD", "BALANCE", "BUSINESS_UP", "BUSINESS_DOWN", "LEDGER",   "TAX",       "SIMULATION", "TAX_TOOL",
    "PROJECT",   "REPORT",  "SAFETY",      "BUSINESS",      "SETTLEMENT", "REFERENCE", "ARCHIVE"};

constexpr size_t kActionCount = 7;

// Matrix column of each action, in the order of ACTION_CODES.
const std::array<const char*, kActionCount> ACTION_COLUMNS = {"can_view",   "can_create", "can_update", "can_delete",
                                                              "can_export", "can_approve", "can_admin"};

// Index of an action in ACTION_CODES, or none for an unknown action.
std::optional<size_t> action_index(const std::string& action) {
  // Matches exactly, so callers upper-case first: "export" gives none, while "EXPORT" gives 4.
  auto it = std::find(ACTION_CODES.begin(), ACTION_CODES.end(), action);
  if (it == ACTION_CODES.end()) return std::nullopt;
  return static_cast<size_t>(it - ACTION_CODES.begin());
}

// A module's checks also accept the matrix rows of these codes. A company whose only row is
// DASHBOARD can therefore still be granted PROJECT actions through it.
const std::map<std::string, std::vector<std::string>> TECHNICAL_MODULE_ALIASES = {
    {"PROJECT", {"DASHBOARD", "BALANCE", "PROJECT"}},
    {"BUSINESS", {"BUSINESS_UP", "BUSINESS_DOWN"}},
    {"SETTLEMENT", {"BUSINESS_UP", "BUSINESS_DOWN"}},
    {"REFERENCE", {"PROJECT"}},
    {"ARCHIVE", {"LEDGER"}}};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Only the management roles company_admin and staff have actions; any other combination, such as
// staff with an unknown business role, gets none. A company_admin gains APPROVE only with an
// approving business role.
std::vector<std::string> allowed_actions(const std::string& management, const std::string& business) {
  if (management == "company_admin") {
    if (business == "approver" || business == "staff_approver")
      return {"VIEW", "CREATE", "UPDATE", "DELETE", "EXPORT", "APPROVE", "ADMIN"};
    return {"VIEW", "CREATE", "UPDATE", "DELETE", "EXPORT", "ADMIN"};
  }
  if (management == "staff") {
    if (business == "staff") return {"VIEW", "CREATE", "UPDATE", "EXPORT"};
    if (business == "staff_approver") return {"VIEW", "CREATE", "UPDATE", "EXPORT", "APPROVE"};
    if (business == "approver") return {"VIEW", "EXPORT", "APPROVE"};
    if (business == "viewer") return {"VIEW"};
  }
  return {};
}

Decision refuse(std::string code, std::string reason) {
  Decision d;
  d.allowed = false;
  d.reason_code = std::move(code);
  d.reason = std::move(reason);
  return d;
}

Decision allow() {
  Decision d;
  d.allowed = true;
  return d;
}

// The module itself comes first, then its aliases, and duplicates are dropped. For example,
// PROJECT with APPROVE gives PROJECT, DASHBOARD, BALANCE, APPROVAL.
std::vector<std::string> candidate_codes(const std::string& module, const std::string& action) {
  std::vector<std::string> out{module};
  auto add = [&](const std::string& c) {
    if (!contains(out, c)) out.push_back(c);
  };
  auto it = TECHNICAL_MODULE_ALIASES.find(module);
  if (it != TECHNICAL_MODULE_ALIASES.end())
    for (const auto& c : it->second) add(c);
  if (module == "PROJECT" && action == "APPROVE") add("APPROVAL");
  return out;
}

// The business role the ceiling applies to summaries.
std::string policy_business_role(const std::string& role, const std::string& business_role) {
  // Role "viewer" with an empty business role gives "viewer", and role "company_admin" with an
  // empty business role gives "staff".
  std::string b = to_lower(trim(business_role));
  if (!b.empty()) return b;
  std::string r = to_lower(trim(role));
  if (contains(BUSINESS_ROLES, r)) return r;
  return "staff";
}

struct MatrixRow {
  std::string module_code;
  std::string status;
  std::array<int64_t, kActionCount> flags{};  // in the order of ACTION_CODES
};

// Module codes are trimmed and upper-cased so they compare equal to candidate codes. Status is
// kept as stored, and later only the exact text "active" passes.
MatrixRow matrix_row(const db::Row& r) {
  MatrixRow m;
  m.module_code = to_upper(trim(r.get_text("module_code")));
  m.status = r.get_text("status");
  for (size_t a = 0; a < kActionCount; ++a) m.flags[a] = r.get_int(ACTION_COLUMNS[a]);
  return m;
}

std::vector<MatrixRow> load_matrix(db::Connection& conn, int64_t company_id) {
  std::vector<MatrixRow> rows;
  for (const auto& r : conn.fetch_all(
           "SELECT module_code, status, can_view, can_create, can_update, can_delete, can_export, can_approve, "
           "can_admin FROM customer_module_permissions WHERE customer_company_id = ? ORDER BY id",
           {company_id}))
    rows.push_back(matrix_row(r));
  return rows;
}

struct CompanyModules {
  std::vector<MatrixRow> matrix;
  // The customer's own switch per module code (the first row by id counts).
  std::map<std::string, int64_t> customer_enabled;
};

// The company's matrix rows and the customer's module switches, each in id
// order, in one statement: every permission check reads both.
CompanyModules load_company_modules(int64_t company_id) {
  // Part 0 rows carry the matrix and part 1 rows carry the switches; ORDER BY part, id keeps each
  // part in id order. emplace ignores a later duplicate code, which is why the first switch row
  // wins. enabled is read with a default of 1.
  CompanyModules out;
  for (const auto& r : db::fetch_all(
           "SELECT 0 AS part, id, module_code, status, can_view, can_create, can_update, can_delete, can_export, "
           "can_approve, can_admin, NULL AS enabled FROM customer_module_permissions WHERE customer_company_id = ? "
           "UNION ALL "
           "SELECT 1, id, module_code, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, enabled "
           "FROM customer_module_settings WHERE customer_company_id = ? ORDER BY part, id",
           {company_id, company_id})) {
    if (r.get_int("part") == 0)
      out.matrix.push_back(matrix_row(r));
    else
      out.customer_enabled.emplace(to_upper(trim(r.get_text("module_code"))), r.get_int("enabled", 1));
  }
  return out;
}

}  // namespace

bool is_write_action(const std::string& action) {
  return action == "ADMIN" || action == "CREATE" || action == "DELETE" || action == "UPDATE" || action == "APPROVE";
}

// Any value other than the two administrator roles, including "viewer" or empty text, counts as
// staff.
std::string effective_management_role(const std::string& role) {
  std::string r = trim(role);
  if (r == "company_admin" || r == "platform_admin") return r;
  return "staff";
}

// The role column overrides the business column for approver and viewer, so role "viewer" with
// business role "staff_approver" gives "viewer". An unknown business role falls back to staff.
std::string effective_business_role(const std::string& role, const std::string& business_role) {
  std::string r = trim(role);
  if (r == "approver" || r == "viewer") return r;
  std::string b = trim(business_role);
  if (contains(BUSINESS_ROLES, b)) return b;
  return "staff";
}

// Only company_admin and staff can be assigned; platform_admin is refused here like any unknown
// text.
std::string normalize_management_role(const std::string& value) {
  std::string v = trim(value);
  if (v.empty()) return "staff";
  if (v != "company_admin" && v != "staff") throw ValidationError("管理身份无效");
  return v;
}

std::string normalize_business_role(const std::string& value) {
  std::string v = trim(value);
  if (v.empty()) return "staff";
  if (!contains(BUSINESS_ROLES, v)) throw ValidationError("业务角色无效");
  return v;
}

Decision role_action_decision(const std::string& management_role, const std::string& business_role,
                              const std::string& module, const std::string& action) {
  std::string mgmt = to_lower(trim(management_role));
  std::string biz = to_lower(trim(business_role));
  std::string mod = to_upper(trim(module));
  std::string act = to_upper(trim(action));
  // A business role stored in the management column is read as staff with that business role,
  // unless a business role was given. For example, ("approver", "") acts as staff/approver and may
  // VIEW, EXPORT and APPROVE.
  if (mgmt == "viewer" || mgmt == "approver" || mgmt == "staff_approver") {
    if (biz.empty()) biz = mgmt;
    mgmt = "staff";
  }
  // The unknown-action check comes first, so an unknown action is reported as such even for a
  // platform administrator.
  if (!contains(ACTION_CODES, act)) return refuse("UNKNOWN_ACTION", "未知权限动作：" + action);
  if (mgmt == "platform_admin") return refuse("PLATFORM_CUSTOMER_DATA_DENIED", "平台管理员不能访问客户业务数据");
  if ((mgmt != "staff" && mgmt != "company_admin") || !contains(BUSINESS_ROLES, biz))
    return refuse("ROLE_ACTION_DENIED", "当前业务角色不能执行此操作");
  bool ok = contains(allowed_actions(mgmt, biz), act);
  // Reference data may be viewed, created or exported as the role list allows, but only a
  // company_admin may update or delete it.
  if (ok && mod == "REFERENCE" && (act == "UPDATE" || act == "DELETE")) ok = mgmt == "company_admin";
  if (ok) return allow();
  // Viewer and approver refusals get messages naming the business role. Refusals of a
  // company_admin, such as APPROVE with business role staff, get the general message.
  if (mgmt != "company_admin" && biz == "viewer") return refuse("ROLE_ACTION_DENIED", "只读用户不能执行此操作");
  if (mgmt != "company_admin" && biz == "approver") return refuse("ROLE_ACTION_DENIED", "确认人员不能执行此操作");
  return refuse("ROLE_ACTION_DENIED", "当前业务角色不能执行此操作");
}

Decision check_module_permission(const std::string& role, const std::string& module, const std::string& action,
                                 std::optional<int64_t> company_id, const std::string& business_role) {
  std::string mod = to_upper(trim(module));
  std::string act = to_upper(trim(action));
  auto act_index = action_index(act);
  if (!act_index) return refuse("MODULE_ACTION_DENIED", "未知权限动作：" + action);
  if (to_lower(trim(role)) == "platform_admin")
    return refuse("MODULE_ACTION_DENIED", "平台管理员不能访问客户业务数据");
  // A person without a company is refused before any query runs.
  if (!company_id) return refuse("MODULE_ACTION_DENIED", "无权限执行此操作");

  auto [rows, customer_enabled] = load_company_modules(*company_id);
  // A company with no matrix rows at all is unrestricted at this stage, so only the role ceiling
  // limits it.
  if (rows.empty()) return allow();
  std::vector<std::string> candidates = candidate_codes(mod, act);

  bool any_row = false;
  std::string first_refusal;
  // Rows are examined in candidate order: the module itself first, then its aliases.
  for (const auto& code : candidates) {
    // The first row that passes allows the action. Otherwise the refusal reported is the first one
    // met: a switched-off PROJECT row is reported even when a later DASHBOARD row lacks the flag.
    for (const auto& row : rows) {
      if (row.module_code != code) continue;
      any_row = true;
      std::string refusal;
      auto setting = customer_enabled.find(row.module_code);
      // Row status is checked before the customer's switch, and the switch before the action flag.
      // A stopped module therefore reports that before any missing flag.
      if (row.status != "active")
        refusal = "模块已停用：" + row.module_code;
      else if (setting != customer_enabled.end() && setting->second != 1)
        refusal = "模块已由客户关闭：" + row.module_code;
      else if (row.flags[*act_index] != 1)
        refusal = "未授权模块操作：" + row.module_code + "/" + act;
      if (refusal.empty()) return allow();
      if (first_refusal.empty()) first_refusal = refusal;
    }
  }
  // When no row exists for any candidate code, the message names the module as requested.
  if (!any_row) return refuse("MODULE_ACTION_DENIED", "未开通模块：" + mod);
  return refuse("MODULE_ACTION_DENIED", first_refusal);
}

Decision check_permission(const std::string& role, const std::string& module, const std::string& action,
                          std::optional<int64_t> company_id, const std::string& business_role,
                          const std::string& data_scope, bool include_context) {
  std::string act = to_upper(trim(action));
  std::string r = to_lower(trim(role));
  std::string scope;
  if (include_context) {
    // The scope is filled only when context is asked for. Any data scope other than "company",
    // including empty text, gives "assigned" for anyone but an administrator.
    if (r == "platform_admin")
      scope = "none";
    else if (r == "company_admin" || data_scope == "company")
      scope = "company";
    else
      scope = "assigned";
  }
  auto with_scope = [&](Decision d) {
    d.effective_scope = scope;
    return d;
  };
  // BACKUP is not one of ACTION_CODES, so it must be decided here, because the ceiling below would
  // refuse it as unknown. It needs no matrix row.
  if (act == "BACKUP") {
    if (r == "company_admin") return with_scope(allow());
    return with_scope(refuse("ROLE_ACTION_DENIED", "仅公司超级管理员可以执行此操作"));
  }
  Decision ceiling = role_action_decision(role, business_role, module, act);
  if (!ceiling.allowed) return with_scope(ceiling);
  Decision matrix = check_module_permission(role, module, act, company_id, business_role);
  if (!matrix.allowed) return with_scope(refuse("MODULE_ACTION_DENIED", matrix.reason));
  return with_scope(allow());
}

Json build_permissions(const std::string& role, std::optional<int64_t> company_id, const std::string& business_role) {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"can_view", "VIEW"},     {"can_create", "CREATE"},   {"can_edit", "UPDATE"}, {"can_delete", "DELETE"},
      {"can_export", "EXPORT"}, {"can_approve", "APPROVE"}, {"can_admin", "ADMIN"}};
  Json out = Json::object();
  // Without a company, or for a platform administrator, every flag is false. The ceiling is judged
  // for the module BUSINESS, so the reference-data rule never applies to these flags, and the
  // matrix is not consulted.
  bool none = !company_id || to_lower(trim(role)) == "platform_admin";
  for (const auto& [key, action] : keys)
    out[key] = !none && role_action_decision(role, business_role, "BUSINESS", action).allowed;
  return out;
}

Json build_module_permissions(const std::string& role, std::optional<int64_t> company_id,
                              const std::string& business_role) {
  static const std::array<const char*, kActionCount> keys = {"view",   "create",  "update", "delete",
                                                             "export", "approve", "admin"};
  auto conn = db::get_connection();
  Json out = Json::object();
  bool none = !company_id || to_lower(trim(role)) == "platform_admin";
  std::vector<MatrixRow> rows;
  if (!none) rows = load_matrix(conn, *company_id);
  // Using the normalized business role lets a person stored with an empty business role still get
  // the staff ceiling.
  std::string biz = policy_business_role(role, business_role);
  // The role's ceiling depends on the module only for the reference data:
  // decided once per action for it and once for every other module.
  std::array<bool, kActionCount> role_allows{}, role_allows_reference{};
  for (size_t a = 0; a < kActionCount; ++a) {
    role_allows[a] = role_action_decision(role, biz, "", ACTION_CODES[a]).allowed;
    role_allows_reference[a] = role_action_decision(role, biz, "REFERENCE", ACTION_CODES[a]).allowed;
  }
  // A matrix row grants an action to a module when it is one of the module's
  // candidate codes, active, and has the action's flag.
  auto matrix_grants = [&](const std::vector<std::string>& candidates, size_t a) {
    // With no matrix rows, the matrix side grants every action, as check_module_permission does.
    if (rows.empty()) return true;
    for (const auto& row : rows)
      if (row.status == "active" && row.flags[a] == 1 && contains(candidates, row.module_code)) return true;
    return false;
  };
  auto& modules = out.get_ref<Json::object_t&>();
  // Only modules marked active in system_modules appear, ordered by sort_order and then code.
  for (const auto& m : conn.fetch_all(
           "SELECT module_code FROM system_modules WHERE status = 'active' ORDER BY sort_order, module_code")) {
    std::string code = m.get_text("module_code");
    bool is_reference = to_upper(trim(code)) == "REFERENCE";
    // Candidate codes differ between actions only for approving projects.
    std::vector<std::string> candidates = candidate_codes(code, "VIEW");
    std::vector<std::string> approve_candidates = candidate_codes(code, "APPROVE");
    Json entry = Json::object();
    auto& flags = entry.get_ref<Json::object_t&>();
    flags.reserve(kActionCount);
    for (size_t a = 0; a < kActionCount; ++a) {
      bool value = false;
      if (!none) {
        bool role_side = is_reference ? role_allows_reference[a] : role_allows[a];
        value = role_side && matrix_grants(ACTION_CODES[a] == "APPROVE" ? approve_candidates : candidates, a);
      }
      // Appends straight to the underlying container without a key search. The seven keys are
      // distinct, so the flags keep action order.
      flags.Container::emplace_back(keys[a], value);
    }
    // A code listed twice keeps one entry, the last, as assignment does.
    modules[code] = std::move(entry);
  }
  return out;
}

void ensure_default_module_permissions(db::Connection& conn, int64_t company_id) {
  // An existing row is brought back to active with VIEW through EXPORT granted, while can_approve
  // and can_admin keep their stored values. A new row starts with both at 0.
  for (const auto& code : DEFAULT_COMPANY_MODULE_CODES)
    conn.execute(
        "INSERT INTO customer_module_permissions (customer_company_id, module_code, can_view, can_create, "
        "can_update, can_delete, can_export, can_approve, can_admin, status, remark) "
        "VALUES (?, ?, 1, 1, 1, 1, 1, 0, 0, 'active', '公司默认模块权限') "
        "ON CONFLICT (customer_company_id, module_code) DO UPDATE SET can_view = 1, can_create = 1, "
        "can_update = 1, can_delete = 1, can_export = 1, status = 'active', remark = '公司默认模块权限', "
        "updated_at = CURRENT_TIMESTAMP",
        {company_id, code});
}

}  // namespace app::services::identity
