/*
 * Runs the project operations: create, submission for approval and its replay, update, list, read
 * and soft delete. Input goes through resolve_units and build_candidate into a Candidate. Writes
 * go through the project_store helpers on one connection inside an immediate db::unit_of_work, and
 * audit entries are written after it returns. Reads delegate to project_view. An approved request
 * rebuilds its requester as a CurrentUser and runs the same create path, so every check runs
 * again.
 */
#include "app/services/projects/projects.h"

#include <optional>

#include "app/core/errors.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/confirmation/requests.h"
#include "app/services/numbering/numbering.h"
#include "app/services/projects/guards.h"
#include "app/services/projects/project_body.h"
#include "app/services/projects/project_input.h"
#include "app/services/projects/project_store.h"
#include "app/services/projects/project_view.h"
#include "app/services/reference/reference.h"

namespace app::services::projects {

CreatedProject create_project(const CurrentUser& user, const Json& body) {
  // Units are resolved and the candidate built before the transaction opens, so a validation
  // failure throws before any project row is written.
  Units units = resolve_units(user, body);
  Candidate c = build_candidate(user, body, units, nullptr, 0, {});
  auto tenant = reference::tenant_of(user);
  CreatedProject created = db::unit_of_work(
      [&](db::Connection& conn) {
        std::string no = c.project_no;
        // With no number given, the next yearly code is drawn inside the transaction; a given
        // number must not belong to another live project (exclude id 0).
        if (no.empty())
          no = numbering::next_year_code(conn, "projects", "project_no", "P", 3);
        else
          ensure_number_free(conn, no, 0);
        // Tenant, number and the starting archive status are set after validation so that they go
        // into the insert.
        c.set("customer_company_id", tenant);
        c.set("project_no", no);
        c.set("archive_status", "资料待补4项");
        db::Params params;
        // execute returns the new row id, which every child-row write below needs.
        int64_t id = conn.execute(insert_sql(c, params), params);
        grant_creator(conn, user, id);
        insert_default_archive_rows(conn, id);
        write_tax_bearing_rules(conn, id, c.tax_bearing_rules);
        write_plans(conn, id, c);
        return CreatedProject{id, no};
      },
      /*immediate=*/true);
  // The audit runs after commit, so a rolled-back create leaves no audit entry.
  audit::audit_change(user, "PROJECT", "CREATE", "新增项目：" + c.project_name, "Project", created.id,
               Json{{"project_name", c.project_name}, {"project_no", created.project_no}});
  return created;
}

namespace {

// The checks of a create without writing anything (units named but not
// found are not created); answers the checked project name.
std::string checked_project_name(const CurrentUser& user, const Json& body) {
  // LookUp only looks units up, so a submission creates no units, while build_candidate runs the
  // same validation as a real create.
  Units units = resolve_units(user, body, UnitNames::LookUp);
  return build_candidate(user, body, units, nullptr, 0, {}).project_name;
}

Json created_answer(const CreatedProject& created) {
  Json out = Json::object();
  out["id"] = created.id;
  out["project_no"] = created.project_no;
  out["message"] = "项目保存成功";
  return out;
}

// The person who filed a request, as the project's creator: the member
// recorded on it, else the local account, of the request's company.
CurrentUser requester_of(const Json& request, const CurrentUser& reviewer) {
  const http::BodyReader in(request);
  const int64_t company = in.integer("customer_company_id").value_or(0);
  std::optional<db::Row> row;
  bool member = false;
  // The member lookup comes first; the account lookup runs only when there is no member id or no
  // member row in that company.
  if (auto id = in.integer("requester_member_id")) {
    row = db::fetch_one("SELECT * FROM workspace_members WHERE member_id = ? AND customer_company_id = ?",
                        {*id, company});
    member = row.has_value();
  }
  if (!row)
    if (auto id = in.integer("requester_user_id"))
      row = db::fetch_one("SELECT * FROM auth_users WHERE id = ? AND customer_company_id = ?", {*id, company});
  if (!row) throw ApiError(409, "项目提交人账号已不存在");
  CurrentUser requester = member ? identity::member_record(*row) : identity::account_record(*row);
  // The requester takes the reviewer's ip and user agent, so the replayed create's audit carries
  // the reviewer's request context.
  requester.ip = reviewer.ip;
  requester.user_agent = reviewer.user_agent;
  return requester;
}

}  // namespace

Json submit_project(const CurrentUser& user, const Json& body) {
  // Without required approval, the project is created at once and the create answer is returned.
  if (!confirmation::should_submit_for_approval(user, "PROJECT", "CREATE"))
    return created_answer(create_project(user, body));
  // Checks run before filing, so an invalid body never becomes an approval request.
  const std::string name = checked_project_name(user, body);
  const Json request = confirmation::create_approval_request(user, "PROJECT", "CREATE", "Project", "新增项目：" + name,
                                                             body);
  // The audit entry points at the approval request, since no project exists yet.
  const int64_t request_id = request["id"].get<int64_t>();
  audit::AuditEntry entry = audit::audit_entry_for(user, "PROJECT", "SUBMIT_APPROVAL", "提交项目新增确认：" + name);
  entry.object_type = "ApprovalRequest";
  entry.object_id = std::to_string(request_id);
  audit::write_audit_log(entry);
  Json out = Json::object();
  out["approval_required"] = true;
  out["approval_request_id"] = request_id;
  out["status"] = "pending";
  out["message"] = "已提交确认，确认通过后生效";
  return out;
}

Json create_project_from_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request) {
  // The company check comes first, so another company's request is refused before its requester is
  // looked up.
  if (http::BodyReader(request).integer("customer_company_id") != reviewer.customer_company_id)
    throw ApiError(403, "确认申请不属于当前公司");
  const CurrentUser requester = requester_of(request, reviewer);
  // Confirmation metadata is stripped from the payload before it is used as a create body.
  return created_answer(create_project(requester, confirmation::clean_data_confirmation_metadata(payload)));
}

void update_project(const CurrentUser& user, int64_t project_id, const Json& body, const DerivedRows& derived) {
  // A project that is not open is refused before anything is read.
  ensure_project_open(project_id, user, "UPDATE");
  Units units = resolve_units(user, body);
  std::vector<FeePlan> current_plans;
  std::optional<db::Row> current;
  {
    auto conn = db::get_connection();
    // This first read, outside the transaction, feeds build_candidate the current row and plans
    // for its PUT defaults and plan keeping.
    current = conn.fetch_one("SELECT * FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
    if (!current) throw ApiError(404, "项目不存在");
    current_plans = read_plans(conn, project_id);
  }
  Candidate c = build_candidate(user, body, units, &*current, project_id, current_plans);
  {
    auto conn = db::get_connection();
    // Changing the package tax rate requires the retroactive_receipt_deduction_confirmation flag;
    // without it the update stops here, before the transaction.
    if (!boolean(body, "retroactive_receipt_deduction_confirmation") &&
        package_change_needs_confirmation(conn, *current, body))
      throw ValidationError("约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存");
  }
  db::unit_of_work(
      [&](db::Connection& conn) {
        // The row is read again inside the immediate transaction because it may have changed or
        // been deleted since the first read; the lock check and rules_changed use this fresh row.
        auto now = conn.fetch_one("SELECT * FROM projects WHERE id = ? AND is_deleted = 0", {project_id});
        if (!now) throw ApiError(404, "项目不存在");
        ensure_tax_method_change_allowed(conn, project_id, now->get_text("vat_tax_method"),
                                         c.get("vat_tax_method")->as_text());
        // An empty number keeps the stored one; a given number must be free among the other live
        // projects.
        if (c.project_no.empty())
          c.set("project_no", (*now)["project_no"]);
        else {
          ensure_number_free(conn, c.project_no, project_id);
          c.set("project_no", c.project_no);
        }
        db::Params params;
        std::string sql = update_sql(c, params);
        // update_sql leaves the id to the caller as its last parameter.
        params.push_back(project_id);
        conn.execute(sql, params);
        write_tax_bearing_rules(conn, project_id, c.tax_bearing_rules);
        write_plans(conn, project_id, c);
        // Only a change to a rule that the confirmation covers moves a confirmed project to
        // needs_update.
        if (rules_changed(*now, c)) mark_rules_needs_update(conn, project_id);
        // Derived rows are written last on the same connection, so they see the updated project
        // and commit or roll back with it.
        if (derived) derived(conn, project_id);
      },
      /*immediate=*/true);
  audit::audit_change(user, "PROJECT", "UPDATE", "修改项目ID：" + std::to_string(project_id), "Project", project_id);
}

Json list_projects(const CurrentUser& user) {
  // The clause uses the alias p, which project_list's queries share.
  auto clause = identity::project_access_clause("p", &user);
  auto conn = db::get_connection();
  return project_list(conn, clause.sql, clause.params);
}

Json read_project(const CurrentUser& user, int64_t project_id) {
  ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  return project_detail(conn, project_id);
}

void move_project_to_recycle_bin(const CurrentUser& user, int64_t project_id) {
  // The head row from the open check supplies the name and number for the audit entry.
  db::Row head = ensure_project_open(project_id, user, "DELETE");
  db::unit_of_work([&](db::Connection& conn) {
    // Soft delete only: child rows stay, and the list and reads skip the project through
    // is_deleted = 0.
    conn.execute("UPDATE projects SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {project_id});
  });
  audit::audit_change(user, "PROJECT", "DELETE", "项目移入回收站：" + head.get_text("project_name"), "Project", project_id,
               Json{{"project_no", head["project_no"].to_json()}, {"project_name", head.get_text("project_name")}});
}

}  // namespace app::services::projects
