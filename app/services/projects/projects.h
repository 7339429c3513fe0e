#pragma once
// Projects: create, list, read, change and move to the recycle bin, with
// their parties, classification, management-fee, guarantee, settlement-mode
// and tax settings. Bodies are the JSON objects of the project routes
// (unknown keys ignored; rates as percentages or fractions).
#include <cstdint>
#include <functional>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::projects {

using identity::CurrentUser;

struct CreatedProject {
  int64_t id = 0;
  std::string project_no;
};

// Resolves the party units (units named but not found are created at once and
// stay even when a later check refuses the project), validates, then stores
// the project with its default tax-bearing rules, fee plans, archive and
// exception rows, and the creator's grant, in one immediate transaction.
CreatedProject create_project(const CurrentUser& user, const Json& body);
// The create route: when the person's project creations need company
// approval, the body runs every check first (nothing is written, no unit is
// created), then is filed as a request, with a "SUBMIT_APPROVAL" audit entry,
// and the approval answer ("已提交确认，确认通过后生效") is returned; otherwise
// the project is created ({id, project_no, message "项目保存成功"}).
Json submit_project(const CurrentUser& user, const Json& body);
// Creates the project of an approved request in the requester's name (the
// member recorded on it, else the local account of the request's company:
// 409 "项目提交人账号已不存在"); 403 "确认申请不属于当前公司" when the request
// is not of the reviewer's company. Every check runs again.
Json create_project_from_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request);
// Replaces the project's settings (PUT semantics: absent fields take the
// create defaults, except the number, the fee tax link mode, the two targets,
// the retention and ticket-tax amounts and the inclusion scope, which keep
// their current values when null). Keeps stored custom fee plans when the
// body carries none and the fee method and trigger are unchanged.
// `derived` writes the rows that follow the project's rules (the receipt
// deductions, kept by the records area above this one) in the same
// transaction, so they commit with the change or not at all.
using DerivedRows = std::function<void(db::Connection&, int64_t project_id)>;
void update_project(const CurrentUser& user, int64_t project_id, const Json& body, const DerivedRows& derived = {});
// Live projects visible to the person, by id (one query per table).
Json list_projects(const CurrentUser& user);
// One project: every stored column plus the derived fields.
Json read_project(const CurrentUser& user, int64_t project_id);
// Soft delete ("项目已移入回收站"); the project must be open.
void move_project_to_recycle_bin(const CurrentUser& user, int64_t project_id);

// The single-read form of a project without the access check (callers have
// run ensure_project_exists): the base of rule snapshots and overlays.
Json project_detail(db::Connection& conn, int64_t project_id);
// The same without the VAT-method lock state (the readers of figures, which
// do not need it).
Json project_record(db::Connection& conn, int64_t project_id);

// Whether the project holds live formal records (contracts, invoices,
// receipts, payments, settlements, ledger rows), and the first such table in
// the fixed order ("" when none). A locked project keeps its VAT method.
struct TaxMethodLock {
  bool locked = false;
  std::string first_table;
};
TaxMethodLock get_tax_method_lock_state(db::Connection& conn, int64_t project_id);
// 400 "项目已有正式业务记录，增值税计税方式已锁定" when the methods differ
// and the project is locked.
void ensure_tax_method_change_allowed(db::Connection& conn, int64_t project_id, const std::string& old_method,
                                      const std::string& new_method);

// Tax-bearing rules of a project, on the caller's connection (inside its
// transaction): the five default rules that are missing are inserted; a
// replacement validates the list ("税费承担规则格式无效", "税费承担规则税费大类无效",
// "税费承担规则承担方式无效"), then writes all five categories, reviving
// deleted rows; a category the list lacks becomes "项目承担".
void ensure_default_tax_bearing_rules(db::Connection& conn, int64_t project_id);
void replace_project_tax_bearing_rules(db::Connection& conn, int64_t project_id, const Json& rules);

// Default instalments of the management fee from its trigger text ("前3期扣完"
// -> [30, 30, 40]); the number is made of all digits of the trigger, bounded
// to 1..12.
struct FeePlan {
  int64_t trigger_value = 0;
  std::string deduct_type;  // "比例" or "金额"
  double deduct_value = 0;
};
std::vector<FeePlan> default_fee_plans(const std::string& trigger);

}  // namespace app::services::projects
