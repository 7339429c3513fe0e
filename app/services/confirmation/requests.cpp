/*
 * Stores guarded writes as rows of approval_requests and moves them through the states pending,
 * processing, approved, rejected and withdrawn. Reads go through REQUEST_SELECT, and
 * request_record turns each row into the answer JSON, showing the member id before the local
 * account id. Approve, reject and withdraw all start from a company-scoped lookup. Approve and
 * reject then pass handleable_request (pending and access_denial). Approve then runs claim, apply
 * and finish as separate units of work and releases the claim if apply throws. Access is judged by
 * access_denial against a Reviewer built once per call. It reads the mode and assignee from the
 * `_data_confirmation_` keys stored in the payload, not from the current settings.
 */
#include "app/services/confirmation/requests.h"

#include <map>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/confirmation/people.h"
#include "app/services/confirmation/roles.h"
#include "app/services/confirmation/settings.h"

namespace app::services::confirmation {

namespace {

// clean_data_confirmation_metadata drops every key with this prefix, and the three keys below
// share it, so none of them survives a clean.
constexpr const char* META_PREFIX = "_data_confirmation_";
constexpr const char* META_MODULE = "_data_confirmation_module_code";
constexpr const char* META_MODE = "_data_confirmation_mode";
constexpr const char* META_ASSIGNED = "_data_confirmation_assigned_user_id";

// Trims and upper-cases first, so " update " counts as a write; "READ", "" or any other action
// does not.
bool is_write(const std::string& action) {
  const std::string a = to_upper(trim(action));
  return a == "CREATE" || a == "UPDATE" || a == "DELETE";
}

// A NULL column becomes nullopt rather than 0, so StoredIds::shown can fall back from the member
// id to the local account id.
std::optional<int64_t> optional_int(const db::Row& row, std::string_view column) {
  if (row.is_null(column)) return std::nullopt;
  return row.get_int(column);
}

// JSON null keeps an absent id apart from the id 0.
Json id_or_null(std::optional<int64_t> id) { return id ? Json(*id) : Json(nullptr); }

// ---- reading requests

// The request rows with the requester's and reviewer's names (member name,
// else local account name).
constexpr const char* REQUEST_SELECT =
    "SELECT r.*, "
    "COALESCE((SELECT m.display_name FROM workspace_members m WHERE m.member_id = r.requester_member_id), "
    "(SELECT a.name FROM auth_users a WHERE a.id = r.requester_user_id), '') AS requester_name, "
    "COALESCE((SELECT m.display_name FROM workspace_members m WHERE m.member_id = r.reviewer_member_id), "
    "(SELECT a.name FROM auth_users a WHERE a.id = r.reviewed_by), '') AS reviewer_name "
    "FROM approval_requests r ";

// Text that fails to parse reads as an empty object instead of throwing, so a damaged payload_json
// or result_json just adds no fields.
Json parsed(const std::string& text) {
  auto p = parse_json(text);
  return p.ok() ? p.value : Json::object();
}

Json payload_of(const db::Row& row) { return parsed(row.get_text("payload_json")); }

// Adds `key` from the payload's `from` when it is there and not empty.
void copy_when_given(Json& out, const Json& payload, const char* key, const char* from) {
  // A non-object payload or a missing key adds nothing.
  if (!payload.is_object() || !payload.contains(from)) return;
  const Json& v = payload[from];
  // Only null and the empty string are skipped; a whitespace-only string, 0 or false is still
  // copied.
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return;
  out[key] = v;
}

// requester_user_id and reviewed_by in the answer hold shown(), not the stored local id. For
// example, local 7 with member 31 gives requester_user_id 31 and requester_member_id 31; local 7
// alone gives 7 and null.
Json request_record(const db::Row& row) {
  const StoredIds requester{optional_int(row, "requester_user_id"), optional_int(row, "requester_member_id")};
  const StoredIds reviewer{optional_int(row, "reviewed_by"), optional_int(row, "reviewer_member_id")};
  Json r = Json::object();
  r["id"] = row.get_int("id");
  r["customer_company_id"] = row.get_int("customer_company_id");
  r["requester_user_id"] = id_or_null(requester.shown());
  r["requester_member_id"] = id_or_null(requester.member_id);
  r["requester_name"] = row.get_text("requester_name");
  r["module"] = row.get_text("module");
  r["action"] = row.get_text("action");
  r["object_type"] = row.get_text("object_type");
  r["object_id"] = row["object_id"].to_json();
  r["title"] = row.get_text("title");
  r["status"] = row.get_text("status");
  r["requested_at"] = row["requested_at"].to_json();
  r["reviewed_by"] = id_or_null(reviewer.shown());
  r["reviewer_member_id"] = id_or_null(reviewer.member_id);
  r["reviewer_name"] = row.get_text("reviewer_name");
  r["reviewed_at"] = row["reviewed_at"].to_json();
  r["review_comment"] = row["review_comment"].to_json();
  // result_json is written only by finish, so `result` appears only on approved requests.
  if (!row.is_null("result_json")) r["result"] = parsed(row.get_text("result_json"));
  const Json payload = payload_of(row);
  copy_when_given(r, payload, "project_id", "project_id");
  copy_when_given(r, payload, "record_type", "record_type");
  copy_when_given(r, payload, "direction", "direction");
  // Keys stored with a leading underscore are answered under plain names: payload
  // "_settlement_direction" becomes "settlement_direction".
  copy_when_given(r, payload, "settlement_direction", "_settlement_direction");
  copy_when_given(r, payload, "ledger_type", "_ledger_type");
  copy_when_given(r, payload, "confirmation_module", META_MODULE);
  return r;
}

// Both the id and the company must match, so another company's request reads the same as a missing
// one.
std::optional<db::Row> company_request(db::Connection& conn, int64_t company_id, int64_t request_id) {
  return conn.fetch_one(std::string(REQUEST_SELECT) + "WHERE r.id = ? AND r.customer_company_id = ?",
                        {request_id, company_id});
}

// No company filter; callers pass an id they have just inserted or already checked against the
// company.
Json record_by_id(db::Connection& conn, int64_t request_id) {
  auto row = conn.fetch_one(std::string(REQUEST_SELECT) + "WHERE r.id = ?", {request_id});
  if (!row) throw ApiError(404, "确认申请不存在");
  return request_record(*row);
}

// ---- who may handle a request

bool requested_by(const db::Row& row, const std::vector<int64_t>& mine) {
  // Either stored requester id matching any id that names the person counts, so a row stored with
  // only a local account id still matches the person after they gain a member row.
  return names_person(mine, optional_int(row, "requester_member_id")) ||
         names_person(mine, optional_int(row, "requester_user_id"));
}

// An id written into a payload: a JSON integer or a plain integer text.
std::optional<int64_t> payload_id(const Json& payload, const char* key) {
  return http::BodyReader(payload).integer(key);
}

// True for any non-null value except a blank string. For example, project_id "abc" names a value,
// payload_id then finds no integer, and project_scope_denial refuses with the invalid-project
// message.
bool names_a_value(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return false;
  const Json& v = payload[key];
  return !v.is_null() && !(v.is_string() && trim(v.get<std::string>()).empty());
}

// The person handling requests, read once per call: the ids that name them
// and, for an assigned data scope, their active project grants (project id
// -> project role, the earliest grant of a project).
struct Reviewer {
  // A reference: a Reviewer must not outlive the CurrentUser given to reviewer_of.
  const CurrentUser& user;
  std::vector<int64_t> ids;
  std::map<int64_t, std::string> grants;
};

// Grants are loaded only for an assigned data scope; emplace keeps the first row of each project,
// and ORDER BY id makes that the earliest grant.
Reviewer reviewer_of(db::Connection& conn, const CurrentUser& user) {
  Reviewer r{user, person_ids(conn, user), {}};
  if (user.assigned_scope())
    conn.for_each(
        "SELECT project_id, project_role FROM project_user_access WHERE customer_company_id = ? "
        "AND status = 'active' AND COALESCE(member_id, user_id) = ? ORDER BY id",
        {user.company_id(), user.user_id},
        [&](const db::Row& g) { r.grants.emplace(g.get_int("project_id"), g.get_text("project_role")); });
  return r;
}

// Applies only when the payload names a project and the person has an assigned scope. The project
// must be among the grants with role "entry"; any other role refuses.
std::optional<std::string> project_scope_denial(const Reviewer& r, const Json& payload) {
  if (!names_a_value(payload, "project_id") || !r.user.assigned_scope()) return std::nullopt;
  const auto project_id = payload_id(payload, "project_id");
  if (!project_id) return "确认事项的项目归属无效";
  auto grant = r.grants.find(*project_id);
  if (grant == r.grants.end()) return "该确认事项不在当前用户的项目范围内";
  if (grant->second != "entry") return "当前用户对该项目仅有查看权限，不能处理确认事项";
  return std::nullopt;
}

// The first rule that refuses the person this request, in order; nullopt
// when the person may handle it. Nobody handles their own request, except
// the company administrator outside "assigned_user" mode.
std::optional<std::string> access_denial(const Reviewer& r, const db::Row& row) {
  const CurrentUser& user = r.user;
  // Parsed per row, so each request is judged by the metadata stored with it when it was
  // submitted.
  const Json payload = payload_of(row);
  // A payload without a mode gives "", which matches none of the named modes below.
  const std::string mode = http::BodyReader(payload).text_or(META_MODE, "");
  const bool admin = user.role == "company_admin";
  // Every non-admin is refused their own request. An admin is refused their own only in
  // "assigned_user" mode.
  if (requested_by(row, r.ids) && (mode == "assigned_user" || !admin)) return "不能确认自己提交的事项";
  // An admin passes every later rule, including the named assignee and the project scope.
  if (admin) return std::nullopt;
  if (!is_reviewing_role(user.business_role)) return "仅公司确认人可处理该确认事项";
  if (mode == "admin_self") return "该事项仅限公司管理员确认";
  // The assignee check runs only when the payload names one; an "assigned_user" payload with a
  // null assignee skips it.
  if (names_a_value(payload, META_ASSIGNED)) {
    const auto assigned = payload_id(payload, META_ASSIGNED);
    if (!assigned) return "确认事项的指定确认人员配置无效";
    if (!names_person(r.ids, assigned)) return "仅指定的数据确认人可确认该数据";
  }
  return project_scope_denial(r, payload);
}

// Step 1 of approve and reject: the request of the company, still pending,
// and the person allowed to handle it.
db::Row handleable_request(db::Connection& conn, const CurrentUser& user, int64_t request_id) {
  // The checks run in a fixed order: role (403), existence in the company (404), still pending
  // (400), then access (403). So a handled request reports "已处理" even to a person who could not
  // have handled it.
  require_company_approver(user);
  auto row = company_request(conn, user.company_id(), request_id);
  if (!row) throw ApiError(404, "确认申请不存在");
  if (row->get_text("status") != "pending") throw ValidationError("该确认申请已处理");
  if (auto denial = access_denial(reviewer_of(conn, user), *row)) throw ApiError(403, *denial);
  return *row;
}

// The condition "processing, claimed by this reviewer".
constexpr const char* CLAIMED_BY_ME =
    "status = 'processing' AND reviewed_by IS ? AND reviewer_member_id IS ?";

// Commits in its own unit of work before apply runs, so other reviewers see "processing"
// meanwhile. The update only matches a pending row. If two reviewers claim at once, one changes 1
// row and the other changes 0 and gets the 400.
void claim(const StoredIds& me, int64_t request_id, const std::string& comment) {
  const int64_t changed = db::unit_of_work([&](db::Connection& conn) {
    conn.execute(
        "UPDATE approval_requests SET status = 'processing', reviewed_by = ?, reviewer_member_id = ?, "
        "reviewed_at = CURRENT_TIMESTAMP, review_comment = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status = 'pending'",
        {me.local_account_id, me.member_id, comment, request_id});
    return conn.changes();
  });
  if (changed == 0) throw ValidationError("该确认申请已处理或正在处理");
}

// Matches only a row still processing under this reviewer's own ids; any other row is left
// unchanged and no error is raised. CLAIMED_BY_ME compares with IS so that a NULL member id
// matches the NULL stored by the claim.
void release(const StoredIds& me, int64_t request_id) {
  db::unit_of_work([&](db::Connection& conn) {
    conn.execute(std::string("UPDATE approval_requests SET status = 'pending', reviewed_by = NULL, "
                             "reviewer_member_id = NULL, reviewed_at = NULL, review_comment = NULL, "
                             "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND ") +
                     CLAIMED_BY_ME,
                 {request_id, me.local_account_id, me.member_id});
  });
}

// Checks "id", then "object_id". For example, {"id": 42} gives "42", {"id": "A-1"} gives "A-1",
// and a non-object result or one with neither key gives "".
std::string result_object_id(const Json& result) {
  for (const char* key : {"id", "object_id"})
    if (result.is_object() && result.contains(key) && !result[key].is_null())
      return result[key].is_string() ? result[key].get<std::string>() : result[key].dump();
  return "";
}

// Overwrites object_id with the result's id, even with "" when the result carries none. The update
// needs the claim to still be this reviewer's; otherwise it throws 409, after apply's own work is
// already done.
void finish(const StoredIds& me, const db::Row& row, const Json& result) {
  const int64_t changed = db::unit_of_work([&](db::Connection& conn) {
    conn.execute(std::string("UPDATE approval_requests SET status = 'approved', object_id = ?, result_json = ?, "
                             "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND ") +
                     CLAIMED_BY_ME,
                 {result_object_id(result), result.dump(), row.get_int("id"), me.local_account_id,
                  me.member_id});
    return conn.changes();
  });
  if (changed == 0) throw ApiError(409, "确认申请状态异常，请刷新后核对");
}

Json records_of(const std::vector<db::Row>& rows) {
  Json items = Json::array();
  for (const auto& row : rows) items.push_back(request_record(row));
  return items;
}

}  // namespace

// The cheap checks come first; the database is read only for the final switch check. Business
// roles "approver" and none are never held by this rule.
bool should_submit_for_approval(const CurrentUser& user, const std::string& module, const std::string& action) {
  if (!user.customer_company_id) return false;
  if (user.business_role != "staff" && user.business_role != "staff_approver") return false;
  if (!is_write(action)) return false;
  const std::string m = to_upper(trim(module));
  if (m != "LEDGER" && m != "PROJECT" && m != "BUSINESS") return false;
  return company_approval_enabled(user.customer_company_id);
}

bool should_submit_data_confirmation(const CurrentUser& user, const std::string& confirmation_module,
                                     const std::string& action) {
  // The action defaults to "CREATE" in the header; an empty kind code is never held.
  if (!is_write(action) || !user.customer_company_id || confirmation_module.empty()) return false;
  auto conn = db::get_connection();
  if (!company_approval_enabled(conn, user.customer_company_id)) return false;
  auto setting = module_setting(conn, user.company_id(), confirmation_module);
  // A kind with no stored settings row is not held, the same as one set to "off".
  return setting && setting->mode != "off";
}

// A kind without a settings row gives mode "off" and a null assignee. The assignee is stored as
// the shown id: the member id, else the local account id.
Json data_confirmation_payload_metadata(int64_t company_id, const std::string& confirmation_module) {
  auto conn = db::get_connection();
  auto setting = module_setting(conn, company_id, confirmation_module);
  Json meta = Json::object();
  meta[META_MODULE] = confirmation_module;
  meta[META_MODE] = setting ? setting->mode : "off";
  meta[META_ASSIGNED] = setting ? id_or_null(setting->assigned_shown_id) : Json(nullptr);
  return meta;
}

// Only top-level keys are filtered; nested objects are copied whole. A non-object body gives an
// empty object.
Json clean_data_confirmation_metadata(const Json& body) {
  Json out = Json::object();
  if (!body.is_object()) return out;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!starts_with(it.key(), META_PREFIX)) out[it.key()] = it.value();
  return out;
}

Json create_approval_request(const CurrentUser& user, const std::string& module, const std::string& action,
                             const std::string& object_type, const std::string& title, const Json& body,
                             std::optional<std::string> object_id) {
  // Checked before the unit of work opens, so a person without a company writes nothing.
  if (!user.customer_company_id) throw ValidationError("确认申请必须归属客户公司");
  return db::unit_of_work([&](db::Connection& conn) {
    const StoredIds me = stored_ids(conn, user);
    // The id returned by execute is read back as the new request's id. Module and action are
    // stored trimmed and upper-cased; object_type and title are stored as given.
    const int64_t id = conn.execute(
        "INSERT INTO approval_requests (customer_company_id, requester_user_id, requester_member_id, module, action, "
        "object_type, object_id, title, payload_json, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
        {user.company_id(), me.local_account_id, me.member_id, to_upper(trim(module)), to_upper(trim(action)),
         object_type, object_id, title, body.dump()});
    // Read inside the same unit of work, so the answer already reflects the insert.
    return record_by_id(conn, id);
  });
}

Json list_company_approval_requests(const CurrentUser& user, const std::string& status) {
  require_company_approver(user);
  auto conn = db::get_connection();
  // A blank status selects every status.
  const std::string wanted = trim(status);
  db::Params params = {user.company_id()};
  std::string sql = std::string(REQUEST_SELECT) + "WHERE r.customer_company_id = ?";
  if (!wanted.empty()) {
    sql += " AND r.status = ?";
    params.push_back(wanted);
  }
  sql += " ORDER BY r.id DESC";
  // Built once so that every row is judged against the same ids and grants. The status filter runs
  // in SQL and access_denial runs per row in memory, so a confirmer never sees their own requests
  // here.
  const Reviewer reviewer = reviewer_of(conn, user);
  std::vector<db::Row> kept;
  for (auto& row : conn.fetch_all(sql, params))
    if (!access_denial(reviewer, row)) kept.push_back(std::move(row));
  return Json{{"items", records_of(kept)}};
}

Json list_my_approval_requests(const CurrentUser& user) {
  require_company_user(user);
  auto conn = db::get_connection();
  const StoredIds me = stored_ids(conn, user);
  // A row with a member id matches only on the member id; the local account id is used only for
  // rows without one. When the person has no member id, "= NULL" is never true, so only the second
  // branch can match.
  auto rows = conn.fetch_all(std::string(REQUEST_SELECT) +
                                 "WHERE r.customer_company_id = ? AND (r.requester_member_id = ? OR "
                                 "(r.requester_member_id IS NULL AND r.requester_user_id = ?)) ORDER BY r.id DESC",
                             {user.company_id(), me.member_id, me.local_account_id});
  return Json{{"items", records_of(rows)}};
}

std::vector<db::Row> company_requests_in_states(int64_t company_id, const std::vector<std::string>& states) {
  // Returns early because an empty list would produce "IN ()". Otherwise each state adds one
  // placeholder: ["pending", "rejected"] gives "IN (?, ?)".
  if (states.empty()) return {};
  std::string sql = "SELECT * FROM approval_requests WHERE customer_company_id = ? AND status IN (?";
  db::Params params{company_id, states.front()};
  for (size_t i = 1; i < states.size(); ++i) {
    sql += ", ?";
    params.push_back(states[i]);
  }
  auto conn = db::get_connection();
  return conn.fetch_all(sql + ") ORDER BY id DESC", params);
}

Json approval_request_payload(const CurrentUser& user, int64_t request_id) {
  auto conn = db::get_connection();
  auto row = company_request(conn, user.company_id(), request_id);
  // A missing request and a person without a company both give the same 404.
  if (!row || !user.customer_company_id) throw ApiError(404, "确认申请不存在");
  return payload_of(*row);
}

Json approve_request(const CurrentUser& user, int64_t request_id, const std::string& comment,
                     const ApplyFunction& apply) {
  // Each lambda holds its connection only for its own read, so this function holds no connection
  // while apply runs.
  db::Row row = [&] {
    auto conn = db::get_connection();
    return handleable_request(conn, user, request_id);
  }();
  const StoredIds me = [&] {
    auto conn = db::get_connection();
    return stored_ids(conn, user);
  }();
  claim(me, request_id, comment);
  Json result;
  try {
    // apply receives the full row and the payload with its `_data_confirmation_` keys still
    // present.
    result = apply(row.to_json(), payload_of(row), user);
  } catch (...) {
    release(me, request_id);
    throw;
  }
  // Runs only when apply returned; its 409 leaves apply's work in place and the request still
  // processing.
  finish(me, row, result);
  auto conn = db::get_connection();
  return record_by_id(conn, request_id);
}

Json reject_request(const CurrentUser& user, int64_t request_id, const std::string& comment) {
  // The checks and the update share one transaction. The update still requires "pending", so a
  // claim by another reviewer in between yields the 400.
  return db::unit_of_work([&](db::Connection& conn) {
    handleable_request(conn, user, request_id);
    const StoredIds me = stored_ids(conn, user);
    conn.execute(
        "UPDATE approval_requests SET status = 'rejected', reviewed_by = ?, reviewer_member_id = ?, "
        "reviewed_at = CURRENT_TIMESTAMP, review_comment = ?, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status = 'pending'",
        {me.local_account_id, me.member_id, comment, request_id});
    if (conn.changes() == 0) throw ValidationError("该确认申请已处理或正在处理");
    return record_by_id(conn, request_id);
  });
}

Json withdraw_request(const CurrentUser& user, int64_t request_id) {
  require_company_user(user);
  return db::unit_of_work([&](db::Connection& conn) {
    auto row = company_request(conn, user.company_id(), request_id);
    // Someone who is not the requester gets the same 404 as for a missing request.
    if (!row || !requested_by(*row, person_ids(conn, user))) throw ApiError(404, "确认申请不存在");
    // Only a pending request can be withdrawn; a processing or final one gives the 400 below.
    conn.execute(
        "UPDATE approval_requests SET status = 'withdrawn', updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ? AND status = 'pending'",
        {request_id});
    if (conn.changes() == 0) throw ValidationError("该确认申请已处理或正在处理");
    return record_by_id(conn, request_id);
  });
}

}  // namespace app::services::confirmation
