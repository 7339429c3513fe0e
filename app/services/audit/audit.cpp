/*
 * Builds, stores and pages audit entries. audit_entry_for copies the actor into an entry.
 * audit_change and report_audit_from_request add the object fields and pass the entry to
 * write_audit_log, which looks up the member and local-account ids in workspace_members and
 * inserts one row in its own unit of work. list_audit_logs builds one WHERE clause and parameter
 * list that the count query and the page query share, so total and items use the same filter.
 */
#include "app/services/audit/audit.h"

#include <algorithm>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/db/database.h"

namespace app::services::audit {

namespace {

// Empty objects and arrays store NULL just as null does: {} gives NULL, {"a":1} gives its compact
// dump. Invalid UTF-8 is replaced rather than throwing.
db::Value json_or_null(const Json& data) {
  if (data.is_null()) return nullptr;
  if ((data.is_object() || data.is_array()) && data.empty()) return nullptr;
  return data.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

db::Value text_or_null(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

}  // namespace

AuditEntry audit_entry_for(const Actor& user, std::string module, std::string action,
                           std::string description) {
  AuditEntry e;
  // A non-empty account_id marks a member: its member id goes to member_id and its optional legacy
  // id to user_id.
  bool is_member = !user.account_id.empty();
  if (is_member) {
    e.member_id = user.member_id;
    e.user_id = user.legacy_user_id;
  } else {
    // A local account: its own id is the account id; the member that
    // replaces it (if any) is found by write_audit_log.
    e.user_id = user.user_id;
  }
  e.company_id = user.customer_company_id;
  e.user_name = user.name;
  e.module = std::move(module);
  e.action = std::move(action);
  e.description = std::move(description);
  e.ip = user.ip;
  e.user_agent = user.user_agent;
  return e;
}

int64_t write_audit_log(const AuditEntry& entry) {
  return db::unit_of_work([&](db::Connection& conn) {
    // The member is found by member_id when that is set, otherwise through legacy_user_id using
    // the local account id. A match overwrites both ids with the row's values, including a NULL
    // legacy id. A miss keeps the ids as given.
    std::optional<int64_t> user_id = entry.user_id;
    std::optional<int64_t> member_id = entry.member_id;
    std::optional<db::Row> member;
    if (member_id)
      member = conn.fetch_one("SELECT member_id, legacy_user_id FROM workspace_members WHERE member_id = ?",
                              {*member_id});
    else if (user_id)
      member = conn.fetch_one("SELECT member_id, legacy_user_id FROM workspace_members WHERE legacy_user_id = ?",
                              {*user_id});
    if (member) {
      member_id = member->get_int("member_id");
      user_id = member->is_null("legacy_user_id") ? std::nullopt
                                                  : std::optional<int64_t>(member->get_int("legacy_user_id"));
    }
    return conn.execute(
        "INSERT INTO audit_logs (customer_company_id, user_id, member_id, user_name, module, action, description, "
        "object_type, object_id, before_data, after_data, ip, user_agent, result) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {entry.company_id, user_id, member_id, entry.user_name, entry.module, entry.action, entry.description,
         text_or_null(entry.object_type), text_or_null(entry.object_id), json_or_null(entry.before_data),
         json_or_null(entry.after_data), entry.ip, entry.user_agent,
         entry.result.empty() ? std::string("success") : entry.result});
  });
}

int64_t audit_change(const Actor& user, const std::string& module, const std::string& action,
                     const std::string& description, const std::string& object_type, int64_t object_id,
                     const Json& after_data) {
  AuditEntry e = audit_entry_for(user, module, action, description);
  e.object_type = object_type;
  e.object_id = std::to_string(object_id);
  e.after_data = after_data;
  return write_audit_log(e);
}

int64_t report_audit_from_request(const Actor& user, const ClientReport& report) {
  // Any non-null data is refused, even {}, which json_or_null would otherwise have stored as NULL.
  if (!report.before_data.is_null() || !report.after_data.is_null())
    throw ApiError(400, "客户端审计上报不能包含前后数据");
  // The trim and upper-case apply only to this check, so " user " is refused too. The stored
  // module is always CLIENT_EVENT, whatever the report names.
  std::string module = to_upper(trim(report.module));
  if (module == "USER" || module == "MODULE" || module == "SAFETY" || module == "COMPANY")
    throw ApiError(400, "客户端审计上报不能冒充后台管理操作");
  AuditEntry e = audit_entry_for(user, "CLIENT_EVENT", report.action, report.description);
  e.object_type = report.object_type;
  e.object_id = report.object_id;
  e.result = "client";
  return write_audit_log(e);
}

namespace {

// A LIKE pattern that matches the text literally.
std::string contains_pattern(const std::string& text) {
  // Example: 50%_off becomes %50\%\_off%, which LIKE with ESCAPE '\' matches literally anywhere in
  // the text.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

Json list_audit_logs(const AuditQuery& q) {
  // Every query starts from the company condition, so rows of other companies are never counted or
  // listed. Each add appends one condition and one parameter in the same order.
  std::string where = "customer_company_id = ?";
  db::Params params = {q.company_id};
  auto add = [&](const std::string& condition, db::Value value) {
    where += " AND " + condition;
    params.push_back(std::move(value));
  };
  if (!q.module.empty()) add("module = ?", q.module);
  if (!q.action.empty()) add("action = ?", q.action);
  // The day bounds compare the first ten characters of created_at as text, so a to of 2024-05-31
  // includes every entry of that day.
  if (!q.from.empty()) add("substr(created_at, 1, 10) >= ?", q.from);
  if (!q.to.empty()) add("substr(created_at, 1, 10) <= ?", q.to);
  if (!q.text.empty()) {
    where += " AND (description LIKE ? ESCAPE '\\' OR user_name LIKE ? ESCAPE '\\')";
    params.push_back(contains_pattern(q.text));
    params.push_back(contains_pattern(q.text));
  }
  auto conn = db::get_connection();
  // The count runs before the limit and offset are appended, and those are appended to a copy so
  // the count's parameters stay unchanged.
  const int64_t total = conn.fetch_one("SELECT COUNT(*) AS n FROM audit_logs WHERE " + where, params)->get_int("n");
  // Example: page_size 0 becomes 1 and 500 becomes 200, page 0 becomes 1, and page 3 with size 50
  // reads OFFSET 100.
  const int64_t size = std::clamp<int64_t>(q.page_size, 1, 200);
  const int64_t page = std::max<int64_t>(q.page, 1);
  db::Params page_params = params;
  page_params.push_back(size);
  page_params.push_back((page - 1) * size);
  Json items = Json::array();
  conn.for_each(
      "SELECT id, created_at, user_name, module, action, description, object_type, object_id, result, ip "
      "FROM audit_logs WHERE " + where + " ORDER BY id DESC LIMIT ? OFFSET ?",
      page_params, [&](const db::Row& r) { items.push_back(r.to_json()); });
  Json out = Json::object();
  out["items"] = items;
  out["total"] = total;
  out["page"] = page;
  out["page_size"] = size;
  return out;
}

}  // namespace app::services::audit
