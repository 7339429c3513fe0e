/*
 * Decides whether a project may be closed, and closes or reopens it. read_facts loads the project
 * row and the data behind four checks through one connection. closure_checks turns those facts
 * into a keyed object of pass/fail results. closure_status reports them, and
 * submit_project_closure and close_project enforce them through ensure_checks_passed. Closing
 * stores a JSON snapshot of the checks and the recomputed operating figures on the project row;
 * reopening restores the open status and records a remark. Each submission either acts at once or
 * files an approval request, and the apply functions later run the same close or reopen step in
 * the reviewer's name.
 */
#include "app/services/lifecycle/closure.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/money.h"
#include "app/services/confirmation/requests.h"
#include "app/services/projects/archives.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/burden_risk.h"
#include "app/services/taxes/tax_service.h"

namespace app::services::lifecycle {

namespace {

// Used both as the approval object type when a request is filed or looked up and as the audit
// object type, so one name ties the pending-request lookup to what submit creates.
constexpr const char* kClosureType = "ProjectClosure";
constexpr const char* kReopenType = "ProjectReopen";
// Status written by a successful reopen; closing writes projects::CLOSED_STATUS instead.
constexpr const char* kOpenStatus = "在建";

// One account's signed running total; the balance is rounded with calc::rf2 only when it is copied
// into the unsettled list.
struct PartnerBalance {
  std::string account_name;
  double balance = 0;
};

// What the checks are made of, read once.
struct ClosureFacts {
  db::Row project;
  Json final_settlement;  // the latest live upstream final settlement, or null
  Json archives;          // normalised rows
  Json exceptions;        // with business_status and registered_at
  // Holds only accounts whose summed balance is 0.01 or more in absolute value, with balances
  // rounded to two places.
  std::vector<PartnerBalance> unsettled_partners;
};

// settlement_node is trimmed before the comparison, so padded values still count; equal dates fall
// back to the highest id. No row gives JSON null, which final_settlement_check treats as a
// failure.
Json latest_final_settlement(db::Connection& conn, int64_t project_id) {
  auto row = conn.fetch_one(
      "SELECT id, settlement_date, settlement_amount, settlement_period FROM upstream_settlements "
      "WHERE project_id = ? AND is_deleted = 0 AND TRIM(settlement_node) = '最终结算' "
      "ORDER BY settlement_date DESC, id DESC LIMIT 1",
      {project_id});
  return row ? row->to_json() : Json(nullptr);
}

// Adds two derived fields to each exception row. business_status comes from the occurred and
// handled flags, with missing flags read as empty text. registered_at is the first 10 characters
// of created_at.
Json exceptions_with_status(db::Connection& conn, int64_t project_id) {
  Json rows = projects::exception_rows(conn, project_id);
  for (auto& r : rows) {
    const http::BodyReader in(r);
    r["business_status"] =
        projects::exception_business_status(in.text_or("is_occurred", ""), in.text_or("is_handled", ""));
    r["registered_at"] = utf8_prefix(in.text_or("created_at", ""), 10);
  }
  return rows;
}

// Partners whose balance is not settled (0.01 or more either way), in the
// order they first appear; a transaction counts by its direction or effect.
std::vector<PartnerBalance> unsettled_partner_balances(db::Connection& conn, int64_t project_id) {
  std::vector<PartnerBalance> all;
  conn.for_each(
      "SELECT id, account_name, direction, direction_effect, amount FROM project_partner_transactions "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        calc::PartnerTransactionRow t;
        t.id = r.get_int("id");
        t.direction = r.get_optional_text("direction");
        t.direction_effect = r.get_optional_text("direction_effect");
        // A transaction whose direction and effect yield sign 0 is skipped before any name is
        // chosen, so it never adds an account to the list.
        const int sign = calc::partner_sign_for_balance(t);
        if (sign == 0) return;
        std::string name = trim_unicode(r.get_text("account_name"));
        // All blank account names are pooled under one placeholder account.
        if (name.empty()) name = "未填写往来对象";
        // Linear search keeps accounts in first-appearance order, and the query's ORDER BY id
        // makes that order stable.
        auto it = std::find_if(all.begin(), all.end(), [&](const PartnerBalance& p) { return p.account_name == name; });
        if (it == all.end()) it = all.insert(all.end(), PartnerBalance{name, 0});
        // Example: +1000.00 and then −999.995 for the same account sum to 0.005, which is below
        // the 0.01 threshold, so the account counts as settled.
        it->balance += sign * r.get_double("amount");
      });
  std::vector<PartnerBalance> unsettled;
  // The threshold applies to the unrounded sum; only accounts that pass it are rounded.
  for (auto& p : all)
    if (std::fabs(p.balance) >= 0.01) unsettled.push_back({p.account_name, calc::rf2(p.balance)});
  return unsettled;
}

// Throws 404 when the project is missing or soft-deleted; otherwise every fact is read from the
// same connection.
ClosureFacts read_facts(int64_t project_id) {
  auto conn = db::get_connection();
  auto project = conn.fetch_one("SELECT * FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
  if (!project) throw ApiError(404, "项目不存在");
  return ClosureFacts{*project, latest_final_settlement(conn, project_id), projects::archive_rows(conn, project_id),
                      exceptions_with_status(conn, project_id), unsettled_partner_balances(conn, project_id)};
}

// Common shape of every check. ensure_checks_passed and closure_status read passed as a bool and
// detail as text, so each check goes through this helper.
Json check(bool passed, const char* label, const std::string& detail) {
  Json c = Json::object();
  c["passed"] = passed;
  c["label"] = label;
  c["detail"] = detail;
  return c;
}

Json final_settlement_check(const ClosureFacts& f) {
  const bool passed = !f.final_settlement.is_null();
  Json c = check(passed, "对上最终结算", passed ? "已存在已生效的对上最终结算" : "尚无已生效的对上最终结算");
  c["record"] = f.final_settlement;
  return c;
}

// Only rows whose archive_status is exactly 未交回 block. An empty archive list also fails, with the
// detail 尚有0项资料未交回, because passing needs at least one row.
Json archives_check(const ClosureFacts& f) {
  Json pending = Json::array();
  for (const auto& r : f.archives)
    if (r["archive_status"] == "未交回") pending.push_back(r["document_name"]);
  const bool passed = !f.archives.empty() && pending.empty();
  Json c = check(passed, "资料交回",
                 passed ? "资料已齐全" : "尚有" + std::to_string(pending.size()) + "项资料未交回");
  c["pending_names"] = std::move(pending);
  return c;
}

// Only business_status 已发生未处理 blocks; a project with no exceptions passes.
Json exceptions_check(const ClosureFacts& f) {
  Json pending = Json::array();
  for (const auto& r : f.exceptions)
    if (r["business_status"] == "已发生未处理") pending.push_back(r["exception_type"]);
  const bool passed = pending.empty();
  Json c = check(passed, "异常事项", passed ? "无未处理异常" : "尚有" + std::to_string(pending.size()) + "项异常未处理");
  c["pending_names"] = std::move(pending);
  return c;
}

// Fails when any account is left in unsettled_partners, and lists their names in first-appearance
// order.
Json partners_check(const ClosureFacts& f) {
  Json pending = Json::array();
  for (const auto& p : f.unsettled_partners) pending.push_back(p.account_name);
  const bool passed = pending.empty();
  Json c = check(passed, "项目往来",
                 passed ? "各往来对象余额均已结清"
                        : "尚有" + std::to_string(pending.size()) + "个往来对象余额未结清");
  c["pending_names"] = std::move(pending);
  return c;
}

// These four keys are what closure_status, the snapshot and ensure_checks_passed see. A check
// added here both blocks closing and appears in all three.
Json closure_checks(const ClosureFacts& f) {
  Json checks = Json::object();
  checks["final_settlement"] = final_settlement_check(f);
  checks["archives"] = archives_check(f);
  checks["exceptions"] = exceptions_check(f);
  checks["partner_transactions"] = partners_check(f);
  return checks;
}

// 400 "项目暂不能收口：" with the details of the failed checks.
void ensure_checks_passed(const Json& checks) {
  std::vector<std::string> failed;
  for (const auto& [key, c] : checks.items())
    if (!c["passed"].get<bool>()) failed.push_back(c["detail"].get<std::string>());
  if (!failed.empty()) throw ValidationError("项目暂不能收口：" + join(failed, "；"));
}

struct OperatingResults {
  double available_balance = 0;
  double guarantee_balance = 0;  // the balance item "guarantee_balance"
};

OperatingResults operating_results(const taxes::ProjectFigures& f) {
  const Json balance = calc::calculate_project_balance(f.data, f.summary, f.package);
  OperatingResults out;
  out.available_balance = balance.value("available_balance", 0.0);
  // guarantee_balance is the decrease_amount of the item coded guarantee_balance. With several
  // such items the last one wins; with none it stays 0.
  for (const auto& item : balance["items"])
    if (item.value("code", "") == "guarantee_balance") out.guarantee_balance = item.value("decrease_amount", 0.0);
  return out;
}

// The VAT and total entries of the project's tax-burden target.
std::pair<Json, Json> tax_burden_target_entries(const taxes::ProjectFigures& f) {
  const Json risk = taxes::tax_burden_risk_of(f);
  const Json& target = risk["tax_burden_target"];
  return {target["vat"], target["total"]};
}

// Figures are recomputed from the project id at the time of closing rather than taken from the
// facts. The version V4 labels the layout stored in closure_snapshot_json.
Json closure_snapshot(const ClosureFacts& f, const Json& checks) {
  const int64_t id = f.project.get_int("id");
  const taxes::ProjectFigures figures = taxes::compute_project_figures(id);
  const OperatingResults results = operating_results(figures);
  const auto [vat, total] = tax_burden_target_entries(figures);
  Json snapshot = Json::object();
  snapshot["version"] = "V4";
  snapshot["project"] = Json{{"id", id},
                             {"project_no", f.project["project_no"].to_json()},
                             {"project_name", f.project.get_text("project_name")}};
  snapshot["checks"] = checks;
  snapshot["operating_results"] = Json{{"available_balance", results.available_balance},
                                       {"guarantee_balance", results.guarantee_balance},
                                       {"vat_tax_burden", vat},
                                       {"comprehensive_tax_burden", total}};
  return snapshot;
}

// A missing column value and unparseable text both become null, so a damaged stored snapshot does
// not make the status read or the reopen audit fail.
Json parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  JsonParse p = parse_json(*text);
  return p.ok() ? p.value : Json(nullptr);
}

// object_id is matched as text, so the project id is converted with std::to_string, the same form
// submit uses when it files a request. The newest pending id is returned.
std::optional<int64_t> latest_pending_request(int64_t company_id, const char* object_type, int64_t project_id) {
  auto row = db::fetch_one(
      "SELECT id FROM approval_requests WHERE customer_company_id = ? AND object_type = ? AND object_id = ? "
      "AND status = 'pending' ORDER BY id DESC LIMIT 1",
      {company_id, object_type, std::to_string(project_id)});
  if (!row) return std::nullopt;
  return row->get_int("id");
}

Json id_or_null(const std::optional<int64_t>& id) { return id ? Json(*id) : Json(nullptr); }

Json approval_answer(const Json& request, const char* message) {
  Json out = Json::object();
  out["approval_required"] = true;
  out["approval_request_id"] = request["id"];
  out["status"] = "pending";
  out["message"] = message;
  return out;
}

// The same answer serves a project already closed on entry and a close whose guarded update found
// no row left to change.
Json already_closed(int64_t project_id) {
  return Json{{"id", project_id}, {"project_status", projects::CLOSED_STATUS}, {"message", "项目已经收口"}};
}

// The checks again, the snapshot, the closed state; answers the close answer.
Json close_project(const CurrentUser& user, int64_t project_id) {
  // Facts are read again here, so a request approved later is checked against the data as it
  // stands then, not as it stood at submission.
  const ClosureFacts facts = read_facts(project_id);
  if (facts.project.get_text("project_status") == projects::CLOSED_STATUS) return already_closed(project_id);
  const Json checks = closure_checks(facts);
  ensure_checks_passed(checks);
  const Json snapshot = closure_snapshot(facts, checks);
  // The status guard in the WHERE clause makes closing happen once. Of two concurrent closes, only
  // one changes a row; the other sees changes() 0 and returns already_closed without writing an
  // audit entry.
  const bool closed = db::unit_of_work([&](db::Connection& conn) {
    conn.execute(
        "UPDATE projects SET project_status = ?, closed_at = CURRENT_TIMESTAMP, closed_by_user_id = ?, "
        "closed_by_name = ?, closure_snapshot_json = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND is_deleted = 0 AND project_status <> ?",
        {projects::CLOSED_STATUS, user.user_id, user.name, snapshot.dump(), project_id, projects::CLOSED_STATUS});
    return conn.changes() > 0;
  });
  if (!closed) return already_closed(project_id);
  // The audit entry is written only after the update has committed.
  audit::AuditEntry entry =
      audit::audit_entry_for(user, "PROJECT", "CLOSE", "项目确认收口：" + facts.project.get_text("project_name"));
  entry.object_type = kClosureType;
  entry.object_id = std::to_string(project_id);
  entry.after_data = Json{{"project_status", projects::CLOSED_STATUS}, {"closure_snapshot", snapshot}};
  audit::write_audit_log(entry);
  return Json{{"id", project_id},
              {"project_status", projects::CLOSED_STATUS},
              {"closure_snapshot", snapshot},
              {"message", "项目收口成功"}};
}

// The before-state is read outside the transaction and is used only for the audit entry. The
// update clears neither closed_at nor the snapshot, so closure_status keeps showing the last
// closure after a reopen.
Json reopen_project(const CurrentUser& user, int64_t project_id, const std::string& remark) {
  auto before = db::fetch_one(
      "SELECT project_name, project_status, closed_at, closure_snapshot_json FROM projects "
      "WHERE id = ? AND is_deleted = 0",
      {project_id});
  if (!before) throw ApiError(404, "项目不存在");
  // Guarded by status = closed. A project that is not closed changes no row and gets 400, which
  // also stops a second concurrent reopen.
  const bool reopened = db::unit_of_work([&](db::Connection& conn) {
    conn.execute(
        "UPDATE projects SET project_status = ?, last_reopened_at = CURRENT_TIMESTAMP, last_reopened_by_user_id = ?, "
        "last_reopened_by_name = ?, last_reopen_remark = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND is_deleted = 0 AND project_status = ?",
        {kOpenStatus, user.user_id, user.name, remark, project_id, projects::CLOSED_STATUS});
    return conn.changes() > 0;
  });
  if (!reopened) throw ValidationError("项目当前不是已收口状态");
  audit::AuditEntry entry =
      audit::audit_entry_for(user, "PROJECT", "REOPEN", "撤销项目收口：" + before->get_text("project_name"));
  entry.object_type = kReopenType;
  entry.object_id = std::to_string(project_id);
  // before_data can state the closed status because the guarded update succeeds only on a closed
  // project.
  entry.before_data = Json{{"project_status", projects::CLOSED_STATUS},
                           {"closed_at", (*before)["closed_at"].to_json()},
                           {"closure_snapshot", parsed_or_null(before->get_optional_text("closure_snapshot_json"))}};
  entry.after_data = Json{{"project_status", kOpenStatus}, {"remark", remark}};
  audit::write_audit_log(entry);
  return Json{{"id", project_id}, {"project_status", kOpenStatus}, {"message", "项目收口已撤销，可以继续修改"}};
}

// A missing or non-integer project_id yields 0, which both apply functions reject as absent.
int64_t payload_project(const Json& payload) {
  return http::BodyReader(payload).integer("project_id").value_or(0);
}

}  // namespace

Json closure_status(const CurrentUser& user, int64_t project_id) {
  // The VIEW permission check comes first; read_facts then reloads the same project with all its
  // columns.
  const db::Row head = projects::ensure_project_exists(project_id, user, "VIEW");
  const ClosureFacts f = read_facts(project_id);
  const Json checks = closure_checks(f);
  // Operating figures are computed whether the project is open or closed; a failing calculation
  // propagates as an error.
  const OperatingResults results = operating_results(taxes::compute_project_figures(project_id));
  const int64_t company = head.get_int("customer_company_id");
  const db::Row& p = f.project;

  Json project = Json::object();
  for (const char* column : {"id", "project_no", "project_name", "project_status", "closed_at", "closed_by_user_id",
                             "closed_by_name", "last_reopened_at", "last_reopened_by_user_id", "last_reopened_by_name",
                             "last_reopen_remark"})
    project[column] = p[column].to_json();
  // Falls back to project_manager_name when manager_name is empty text.
  project["manager_name"] =
      p.get_text("manager_name").empty() ? p["project_manager_name"].to_json() : p["manager_name"].to_json();

  Json record = Json::object();
  record["closed_at"] = p["closed_at"].to_json();
  record["closed_by_user_id"] = p["closed_by_user_id"].to_json();
  record["closed_by_name"] = p["closed_by_name"].to_json();
  record["snapshot"] = parsed_or_null(p.get_optional_text("closure_snapshot_json"));
  record["last_reopened_at"] = p["last_reopened_at"].to_json();
  record["last_reopened_by_user_id"] = p["last_reopened_by_user_id"].to_json();
  record["last_reopened_by_name"] = p["last_reopened_by_name"].to_json();
  record["last_reopen_remark"] = p["last_reopen_remark"].to_json();

  Json archive_summary = {{"total", 0}, {"submitted", 0}, {"not_applicable", 0}, {"pending", 0}};
  for (const auto& r : f.archives) {
    archive_summary["total"] = archive_summary["total"].get<int>() + 1;
    // Any status other than 已交回 or 不适用 counts as pending, so this count can exceed what the
    // archives check reports. A blank status is pending here but does not fail the check, which
    // looks only for 未交回.
    const char* key = r["archive_status"] == "已交回" ? "submitted" : r["archive_status"] == "不适用" ? "not_applicable" : "pending";
    archive_summary[key] = archive_summary[key].get<int>() + 1;
  }
  Json exception_summary = {{"total", 0}, {"unhandled", 0}, {"handled", 0}};
  for (const auto& r : f.exceptions) {
    exception_summary["total"] = exception_summary["total"].get<int>() + 1;
    // Statuses other than the two named ones count only toward total.
    if (r["business_status"] == "已发生未处理") exception_summary["unhandled"] = exception_summary["unhandled"].get<int>() + 1;
    if (r["business_status"] == "已处理") exception_summary["handled"] = exception_summary["handled"].get<int>() + 1;
  }
  Json partners = Json::array();
  for (const auto& b : f.unsettled_partners) partners.push_back(Json{{"account_name", b.account_name}, {"balance", b.balance}});

  Json out = Json::object();
  out["project"] = std::move(project);
  out["is_closed"] = p.get_text("project_status") == projects::CLOSED_STATUS;
  bool can_close = true;
  // Same rule as ensure_checks_passed: every check must pass.
  for (const auto& [key, c] : checks.items()) can_close = can_close && c["passed"].get<bool>();
  out["can_close"] = can_close;
  out["pending_approval_id"] = id_or_null(latest_pending_request(company, kClosureType, project_id));
  out["pending_reopen_approval_id"] = id_or_null(latest_pending_request(company, kReopenType, project_id));
  out["closure_record"] = std::move(record);
  out["checks"] = checks;
  out["archives"] = projects::merge_archive_approval_records(f.archives, project_id, "archives", company);
  out["archive_summary"] = std::move(archive_summary);
  out["exceptions"] = projects::merge_archive_approval_records(f.exceptions, project_id, "exceptions", company);
  out["exception_summary"] = std::move(exception_summary);
  out["unsettled_partner_balances"] = std::move(partners);
  out["available_balance"] = results.available_balance;
  out["guarantee_balance"] = results.guarantee_balance;
  // Fixed notices stating that the guarantee and the available balance never block closing.
  out["notices"] = Json{{"guarantee_blocks_closure", false},
                        {"balance_blocks_closure", false},
                        {"guarantee", "综合风险保证金仅提示，不阻止收口，也不自动释放。"},
                        {"balance", "项目可支付余额仅展示，不作为收口条件。"}};
  return out;
}

Json submit_project_closure(const CurrentUser& user, int64_t project_id) {
  // Order matters: the access check, the already-closed answer, the checks, and then the choice
  // between acting directly and filing for approval. Checking before filing stops requests that
  // could never apply from being created; close_project checks again.
  const db::Row head = projects::ensure_project_exists(project_id, user);
  if (head.get_text("project_status") == projects::CLOSED_STATUS) return already_closed(project_id);
  ensure_checks_passed(closure_checks(read_facts(project_id)));
  if (!confirmation::should_submit_for_approval(user, "PROJECT", "UPDATE")) return close_project(user, project_id);
  // Only one pending closure request is allowed per project; a second submission is refused.
  if (latest_pending_request(head.get_int("customer_company_id"), kClosureType, project_id))
    throw ValidationError("该项目已有待确认的收口申请");
  const Json request = confirmation::create_approval_request(
      user, "PROJECT", "UPDATE", kClosureType, "确认项目收口：" + head.get_text("project_name"),
      Json{{"project_id", project_id}}, std::to_string(project_id));
  return approval_answer(request, "已提交收口确认，确认通过后项目状态变为已收口");
}

Json submit_project_reopen(const CurrentUser& user, int64_t project_id, const std::string& remark) {
  const db::Row head = projects::ensure_project_exists(project_id, user);
  // The trimmed remark is required, and it is what gets stored and sent.
  const std::string note = trim_unicode(remark);
  if (note.empty()) throw ValidationError("请填写撤销收口备注");
  // The status is checked here so the caller gets a clear 400 before any request is filed;
  // reopen_project guards it again.
  if (head.get_text("project_status") != projects::CLOSED_STATUS) throw ValidationError("项目当前不是已收口状态");
  if (!confirmation::should_submit_for_approval(user, "PROJECT", "UPDATE")) return reopen_project(user, project_id, note);
  if (latest_pending_request(head.get_int("customer_company_id"), kReopenType, project_id))
    throw ValidationError("该项目已有待确认的撤销收口申请");
  const Json request = confirmation::create_approval_request(
      user, "PROJECT", "UPDATE", kReopenType, "撤销项目收口：" + head.get_text("project_name"),
      Json{{"project_id", project_id}, {"remark", note}}, std::to_string(project_id));
  return approval_answer(request, "已提交撤销收口确认，确认通过后恢复修改");
}

// The request argument is unused. The reviewer needs UPDATE access, and close_project reruns the
// checks and answers already_closed if the project was closed in the meantime.
Json apply_project_closure_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& /*request*/) {
  const int64_t project_id = payload_project(payload);
  if (!project_id) throw ValidationError("收口确认缺少项目");
  projects::ensure_project_exists(project_id, reviewer, "UPDATE");
  return close_project(reviewer, project_id);
}

Json apply_project_reopen_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& /*request*/) {
  const int64_t project_id = payload_project(payload);
  // The remark stored in the payload is trimmed again and must not be empty.
  const std::string remark = trim_unicode(http::BodyReader(payload).text_or("remark", ""));
  if (!project_id || remark.empty()) throw ValidationError("撤销收口确认缺少项目或备注");
  projects::ensure_project_exists(project_id, reviewer, "UPDATE");
  return reopen_project(reviewer, project_id, remark);
}

}  // namespace app::services::lifecycle
