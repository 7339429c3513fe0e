/*
 * Keeps a project's archive document records and exception records. Each change validates its
 * input, writes inside db::unit_of_work, recomputes the project's archive_status summary in the
 * same unit when archive rows change, and audits after the unit returns. The submit_* entry points
 * either write directly or, when data confirmation applies to the user, run the same checks
 * without writing and file an approval request. apply_archive_approval_payload later replays an
 * approved request through the same create, update and delete functions as the reviewer. The lists
 * and ensure_default_records turn older names and statuses into their current forms.
 */
#include "app/services/projects/archives.h"

#include <algorithm>
#include <map>
#include <optional>

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/audit/audit.h"
#include "app/services/calc/money.h"
#include "app/services/confirmation/requests.h"
#include "app/services/projects/guards.h"

namespace app::services::projects {

namespace {

constexpr const char* kArchives = "archives";
constexpr const char* kExceptions = "exceptions";
constexpr const char* kReturned = "已交回";
constexpr const char* kNotReturned = "未交回";
constexpr const char* kNotApplicable = "不适用";

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Position of `name` in `order` (the fixed or preset list), else past its end.
size_t rank_in(const std::vector<std::string>& order, const std::string& name) {
  // A name missing from `order` ranks at order.size(), so with the four fixed documents every
  // other name ranks 4 and sorts after them.
  return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

// Rows ordered by their place in `order` (listed names first), then by id.
void sort_by_order(std::vector<Json>& rows, const std::vector<std::string>& order, const char* key) {
  // The sort is stable and compares by id on equal ranks, so unlisted rows keep ascending id
  // order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    const size_t ra = rank_in(order, a[key].get<std::string>()), rb = rank_in(order, b[key].get<std::string>());
    if (ra != rb) return ra < rb;
    return a["id"].get<int64_t>() < b["id"].get<int64_t>();
  });
}

Json nullable_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Blank texts are stored as null.
std::optional<std::string> stored_text(const http::BodyReader& in, const char* key) {
  auto t = in.text(key);
  if (http::is_blank(t)) return std::nullopt;
  return t;
}

// Sent instead of the saved record whenever a change is filed for confirmation; nothing is written
// until the request is approved.
Json approval_answer(const Json& request) {
  Json out = Json::object();
  out["approval_required"] = true;
  out["approval_request_id"] = request["id"];
  out["status"] = "pending";
  out["message"] = "已提交数据确认，确认通过后生效";
  return out;
}

Json done(int64_t id, const char* message) {
  Json out = Json::object();
  out["id"] = id;
  out["message"] = message;
  return out;
}

// ---- archive records

struct ArchiveInput {
  std::string document_name;  // trimmed; "" keeps the stored name on update
  std::string archive_status;
  std::optional<std::string> received_date;
  std::string is_original;
  std::optional<std::string> remark;
};

ArchiveInput read_archive_input(const Json& body, bool require_name) {
  const http::BodyReader in(body);
  ArchiveInput a;
  a.document_name = trim_unicode(in.text_or("document_name", ""));
  if (require_name && a.document_name.empty()) throw ValidationError("资料名称不能为空");
  // A missing status defaults to kNotReturned. Only the three current wordings are accepted here;
  // the older wordings that normalize_archive_status maps are accepted only when reading stored
  // rows.
  a.archive_status = trim_unicode(in.text_or("archive_status", kNotReturned));
  if (a.archive_status != kReturned && a.archive_status != kNotReturned && a.archive_status != kNotApplicable)
    throw ValidationError("资料归档状态不支持");
  a.received_date = stored_text(in, "received_date");
  if (a.archive_status == kReturned && !a.received_date) throw ValidationError("已交回资料必须填写登记日期");
  // A date is required only for kReturned and is dropped for every other status, so a row that is
  // not returned never keeps a received date.
  if (a.archive_status != kReturned) a.received_date.reset();
  // is_original and remark are taken as sent, without checks.
  a.is_original = in.text_or("is_original", "否");
  a.remark = in.text("remark");
  return a;
}

db::Row archive_record(int64_t record_id) {
  // Soft-deleted rows are filtered out, so a deleted record answers 404 just like a missing one.
  auto row = db::fetch_one("SELECT * FROM archive_records WHERE id = ? AND is_deleted = 0", {record_id});
  if (!row) throw ApiError(404, "资料记录不存在");
  return *row;
}

// 400 "资料名称已存在" when another live row of the project has the name
// (older names read as their current form).
void ensure_document_name_free(db::Connection& conn, int64_t project_id, const std::string& name,
                               int64_t exclude_id) {
  // Names are compared in canonical form, so a new "中标通知书" clashes with a stored "中标文件". create
  // passes 0 as exclude_id.
  const std::string wanted = canonical_document_name(name);
  for (const auto& r : conn.fetch_all(
           "SELECT id, document_name FROM archive_records WHERE project_id = ? AND is_deleted = 0 AND id <> ?",
           {project_id, exclude_id}))
    if (canonical_document_name(r.get_text("document_name")) == wanted) throw ValidationError("资料名称已存在");
}

// The summary the project's stored archive rows give. Only stored rows count
// here: a missing fixed document is not pending.
std::string summary_of_stored_rows(db::Connection& conn, int64_t project_id) {
  std::vector<ArchiveStatusRow> rows;
  conn.for_each("SELECT document_name, archive_status FROM archive_records WHERE project_id = ? AND is_deleted = 0",
                {project_id}, [&](const db::Row& r) {
                  rows.push_back({r.get_text("document_name"), r.get_text("archive_status")});
                });
  // Passing "资料齐全" as the stored summary makes archive_summary count a fixed document without a
  // row as returned, which is why a missing document is not pending here.
  return archive_summary(rows, "资料齐全");
}

void refresh_archive_summary(db::Connection& conn, int64_t project_id) {
  // This runs on the same connection after the row change, so the summary sees the uncommitted
  // row.
  conn.execute("UPDATE projects SET archive_status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
               {summary_of_stored_rows(conn, project_id), project_id});
}

Json create_archive(const identity::CurrentUser& user, const Json& body) {
  // A missing project_id becomes 0 and is left to ensure_project_open. The project is checked
  // before the body is read.
  const int64_t project_id = http::BodyReader(body).integer("project_id").value_or(0);
  ensure_project_open(project_id, user, "CREATE");
  const ArchiveInput a = read_archive_input(body, true);
  // The name check and the insert share one unit of work, so the check and the write see the same
  // rows.
  const int64_t id = db::unit_of_work([&](db::Connection& conn) {
    ensure_document_name_free(conn, project_id, a.document_name, 0);
    const int64_t new_id = conn.execute(
        "INSERT INTO archive_records (project_id, document_name, archive_status, received_date, is_original, remark) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {project_id, a.document_name, a.archive_status, a.received_date, a.is_original, a.remark});
    refresh_archive_summary(conn, project_id);
    return new_id;
  });
  // Auditing runs only after the unit of work has returned, so a failed write is never audited.
  audit::audit_change(user, "ARCHIVE", "CREATE", "新增归档资料：" + a.document_name, "ArchiveRecord", id,
                      Json{{"project_id", project_id}});
  return done(id, "资料已新增");
}

// The stored record and its open project, for a change or a delete.
db::Row open_archive_record(const identity::CurrentUser& user, int64_t record_id, const char* action) {
  db::Row row = archive_record(record_id);
  ensure_project_open(row.get_int("project_id"), user, action);
  return row;
}

Json update_archive(const identity::CurrentUser& user, int64_t record_id, const Json& body) {
  // The body is validated before the record is loaded, so a bad body answers 400 even for a
  // missing record.
  const ArchiveInput a = read_archive_input(body, false);
  const db::Row row = open_archive_record(user, record_id, "UPDATE");
  const int64_t project_id = row.get_int("project_id");
  const std::string stored_name = row.get_text("document_name");
  std::string name = stored_name;
  if (!a.document_name.empty() && a.document_name != stored_name) {
    // A fixed document keeps its name: renamed, it would leave the summary and
    // become deletable.
    if (contains(fixed_archive_documents(), canonical_document_name(stored_name)))
      throw ValidationError("固定资料不能修改名称");
    name = a.document_name;
  }
  db::unit_of_work([&](db::Connection& conn) {
    if (name != stored_name) ensure_document_name_free(conn, project_id, name, record_id);
    // Every field except the name is written from the input, so fields left out of the body take
    // read_archive_input's defaults (status kNotReturned, is_original "否").
    conn.execute(
        "UPDATE archive_records SET document_name = ?, archive_status = ?, received_date = ?, is_original = ?, "
        "remark = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {name, a.archive_status, a.received_date, a.is_original, a.remark, record_id});
    refresh_archive_summary(conn, project_id);
  });
  audit::audit_change(user, "ARCHIVE", "UPDATE", "修改归档资料：" + name, "ArchiveRecord", record_id,
                      Json{{"project_id", project_id}, {"archive_status", a.archive_status}});
  return done(record_id, "资料归档已更新");
}

// 400 "固定资料不能删除" for a fixed document; answers the open record.
db::Row deletable_archive_record(const identity::CurrentUser& user, int64_t record_id) {
  db::Row row = archive_record(record_id);
  // The fixed-document check comes before the project check, so a fixed document answers 400 even
  // when the project is not open.
  if (contains(fixed_archive_documents(), canonical_document_name(row.get_text("document_name"))))
    throw ValidationError("固定资料不能删除");
  ensure_project_open(row.get_int("project_id"), user, "DELETE");
  return row;
}

Json delete_archive(const identity::CurrentUser& user, int64_t record_id) {
  const db::Row row = deletable_archive_record(user, record_id);
  const int64_t project_id = row.get_int("project_id");
  db::unit_of_work([&](db::Connection& conn) {
    // The delete is soft (is_deleted = 1). The summary is recomputed so the deleted row no longer
    // counts.
    conn.execute("UPDATE archive_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {record_id});
    refresh_archive_summary(conn, project_id);
  });
  audit::audit_change(user, "ARCHIVE", "DELETE", "删除归档资料：" + row.get_text("document_name"), "ArchiveRecord",
                      record_id, Json{{"project_id", project_id}});
  return done(record_id, "资料记录已删除");
}

// ---- exception records

struct ExceptionInput {
  std::string exception_type;  // mapped
  std::string is_occurred;
  std::optional<std::string> occur_date;
  std::optional<std::string> description;
  double company_penalty_amount = 0;
  double proposed_penalty_amount = 0;
  std::string is_handled;
  std::optional<std::string> remark;
};

std::string yes_no(const http::BodyReader& in, const char* key, const char* fallback, const char* message) {
  std::string v = trim_unicode(in.text_or(key, fallback));
  if (v != "是" && v != "否") throw ValidationError(message);
  return v;
}

double penalty(const http::BodyReader& in, const char* key, const char* negative_message) {
  // Negative amounts are refused before money_to_float is applied; a missing amount counts as 0.
  const double v = in.number_or(key, 0);
  if (v < 0) throw ValidationError(negative_message);
  return calc::money_to_float(v);
}

ExceptionInput read_exception_input(const Json& body) {
  const http::BodyReader in(body);
  ExceptionInput e;
  e.exception_type = normalize_exception_type(in.text_or("exception_type", ""));
  if (e.exception_type.empty()) throw ValidationError("异常类型不能为空");
  e.is_occurred = yes_no(in, "is_occurred", "是", "是否发生只能选择是或否");
  e.is_handled = yes_no(in, "is_handled", "否", "是否处理完成只能选择是或否");
  e.company_penalty_amount = penalty(in, "company_penalty_amount", "公司被罚款金额不能小于0");
  e.proposed_penalty_amount = penalty(in, "proposed_penalty_amount", "罚款金额不能小于0");
  // The type check and both yes/no checks still run for a "否" answer; only the details that follow
  // are skipped.
  if (e.is_occurred == "否") {
    // Nothing happened: nothing to keep but the answer itself.
    e.company_penalty_amount = e.proposed_penalty_amount = 0;
    e.is_handled = "否";
    return e;
  }
  e.occur_date = stored_text(in, "occur_date");
  e.description = in.text("description");
  e.remark = in.text("remark");
  return e;
}

db::Row exception_record(int64_t record_id) {
  auto row = db::fetch_one("SELECT * FROM project_exceptions WHERE id = ? AND is_deleted = 0", {record_id});
  if (!row) throw ApiError(404, "异常记录不存在");
  return *row;
}

// The live row of the project holding the type (older names included): the
// lowest id, which is the one the list shows; 0 when none.
int64_t row_of_type(db::Connection& conn, int64_t project_id, const std::string& type, int64_t exclude_id) {
  // Ordering by id makes the first match the lowest id, the same row exception_rows keeps when it
  // drops duplicate types.
  for (const auto& r : conn.fetch_all("SELECT id, exception_type FROM project_exceptions "
                                      "WHERE project_id = ? AND is_deleted = 0 AND id <> ? ORDER BY id",
                                      {project_id, exclude_id}))
    if (normalize_exception_type(r.get_text("exception_type")) == type) return r.get_int("id");
  return 0;
}

void write_exception(db::Connection& conn, int64_t id, const ExceptionInput& e) {
  // Every column is overwritten, the type included, so an older stored type name is replaced by
  // its normalized form.
  conn.execute(
      "UPDATE project_exceptions SET exception_type = ?, is_occurred = ?, occur_date = ?, description = ?, "
      "company_penalty_amount = ?, proposed_penalty_amount = ?, is_handled = ?, remark = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {e.exception_type, e.is_occurred, e.occur_date, e.description, e.company_penalty_amount,
       e.proposed_penalty_amount, e.is_handled, e.remark, id});
}

Json create_exception(const identity::CurrentUser& user, const Json& body) {
  const int64_t project_id = http::BodyReader(body).integer("project_id").value_or(0);
  ensure_project_open(project_id, user, "CREATE");
  const ExceptionInput e = read_exception_input(body);
  const int64_t id = db::unit_of_work([&](db::Connection& conn) {
    // Creating acts as an upsert: a live row of the same normalized type is overwritten instead of
    // a second one being added. The insert only makes a bare row, which write_exception then
    // fills.
    int64_t existing = row_of_type(conn, project_id, e.exception_type, 0);
    if (!existing)
      existing = conn.execute("INSERT INTO project_exceptions (project_id, exception_type) VALUES (?, ?)",
                              {project_id, e.exception_type});
    write_exception(conn, existing, e);
    return existing;
  });
  // The audit entry is an UPDATE even when a row was inserted.
  audit::audit_change(user, "ARCHIVE", "UPDATE", "保存异常情况：" + e.exception_type, "ProjectException", id,
                      Json{{"project_id", project_id}, {"exception_type", e.exception_type}});
  return done(id, "异常情况已保存");
}

// The record keeps its project; its type must not be another live row's.
Json update_exception(const identity::CurrentUser& user, int64_t record_id, const Json& body) {
  const ExceptionInput e = read_exception_input(body);
  const db::Row row = exception_record(record_id);
  const int64_t project_id = row.get_int("project_id");
  ensure_project_open(project_id, user, "UPDATE");
  db::unit_of_work([&](db::Connection& conn) {
    // The record itself is excluded, so saving it under its own type is allowed, while taking
    // another live row's type is refused.
    if (row_of_type(conn, project_id, e.exception_type, record_id)) throw ValidationError("异常类型已存在");
    write_exception(conn, record_id, e);
  });
  audit::audit_change(user, "ARCHIVE", "UPDATE", "修改异常情况：" + e.exception_type, "ProjectException",
                      record_id, Json{{"project_id", project_id}, {"exception_type", e.exception_type}});
  return done(record_id, "异常情况已更新");
}

db::Row deletable_exception_record(const identity::CurrentUser& user, int64_t record_id) {
  db::Row row = exception_record(record_id);
  // The preset check comes before the project check, so a preset answers 400 even when the project
  // is not open.
  if (contains(preset_exception_types(), normalize_exception_type(row.get_text("exception_type"))))
    throw ValidationError("预设异常不能删除");
  ensure_project_open(row.get_int("project_id"), user, "DELETE");
  return row;
}

Json delete_exception(const identity::CurrentUser& user, int64_t record_id) {
  const db::Row row = deletable_exception_record(user, record_id);
  db::unit_of_work([&](db::Connection& conn) {
    // The archive summary is not refreshed here, because it counts only archive records.
    conn.execute("UPDATE project_exceptions SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {record_id});
  });
  audit::audit_change(user, "ARCHIVE", "DELETE", "删除异常情况：" + row.get_text("exception_type"),
                      "ProjectException", record_id, Json{{"project_id", row.get_int("project_id")}});
  return done(record_id, "异常记录已删除");
}

// ---- data confirmation

const char* action_word(const std::string& action) {
  // Any action other than CREATE or UPDATE is worded as a delete.
  if (action == "CREATE") return "新增";
  if (action == "UPDATE") return "修改";
  return "删除";
}

// Files a checked change as a request and answers the approval answer.
Json file_for_confirmation(const identity::CurrentUser& user, const std::string& record_type,
                           const std::string& action, const Json& body, std::optional<int64_t> record_id) {
  // A body that is not an object is replaced by an empty one. The reserved _archive_ keys and then
  // the metadata are written over any keys of the same name from the body.
  Json payload = body.is_object() ? body : Json::object();
  payload["_archive_record_type"] = record_type;
  payload["_archive_record_id"] = record_id ? Json(*record_id) : Json(nullptr);
  const Json metadata = confirmation::data_confirmation_payload_metadata(user.company_id(), record_type);
  for (const auto& [key, value] : metadata.items()) payload[key] = value;
  const std::string title =
      std::string(action_word(action)) + (record_type == kArchives ? "归档资料" : "异常记录");
  const Json request = confirmation::create_approval_request(
      user, "ARCHIVE", action, "Archive", title, payload,
      record_id ? std::optional<std::string>(std::to_string(*record_id)) : std::nullopt);
  return approval_answer(request);
}

}  // namespace

// ---- names and statuses

const std::vector<std::string>& fixed_archive_documents() {
  // The order of this list sets the order of the archive list, and its names are the ones
  // archive_summary checks.
  static const std::vector<std::string> docs = {"中标文件", "合同文件", "结算文件", "验收文件"};
  return docs;
}

const std::vector<std::string>& preset_exception_types() {
  static const std::vector<std::string> types = {"行政处罚", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结"};
  return types;
}

std::string normalize_archive_status(const std::string& status) {
  std::string s = trim_unicode(status);
  if (s == "已交") return kReturned;
  // An empty status counts as not returned. Unknown words are returned unchanged, so
  // archive_summary does not count them as pending.
  if (s.empty() || s == "待补" || s == "未交") return kNotReturned;
  if (s == "无此资料") return kNotApplicable;
  return s;
}

std::string canonical_document_name(const std::string& name) {
  std::string s = trim_unicode(name);
  return s == "中标通知书" ? "中标文件" : s;
}

std::string normalize_exception_type(const std::string& type) {
  // Two different older names both map to "公司诉讼", so one project can hold two rows that normalize
  // to the same preset.
  static const std::map<std::string, std::string> older = {{"公司被行政处罚", "行政处罚"},
                                                           {"公司被甲方约谈", "甲方约谈"},
                                                           {"公司被仲裁", "公司仲裁"},
                                                           {"公司被仲裁/起诉", "公司诉讼"},
                                                           {"公司被起诉", "公司诉讼"}};
  std::string s = trim_unicode(type);
  auto it = older.find(s);
  return it == older.end() ? s : it->second;
}

std::string exception_business_status(const std::string& is_occurred, const std::string& is_handled) {
  if (trim_unicode(is_occurred) != "是") return "未发生";
  return trim_unicode(is_handled) == "是" ? "已处理" : "已发生未处理";
}

// For each fixed document, the first row whose canonical name matches decides its status; a
// document without a row is treated as returned only when stored_summary is "资料齐全".
std::string archive_summary(const std::vector<ArchiveStatusRow>& rows, const std::string& stored_summary) {
  int pending = 0;
  for (const auto& doc : fixed_archive_documents()) {
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const ArchiveStatusRow& r) { return canonical_document_name(r.document_name) == doc; });
    const std::string status = found != rows.end() ? normalize_archive_status(found->status)
                                                   : (stored_summary == "资料齐全" ? kReturned : kNotReturned);
    // Example: 合同文件 is 未交回, 结算文件 is 已交回, and 中标文件 and 验收文件 have no rows while the stored summary
    // is "资料待补2项". That gives 1 + 2 = 3 pending, so the result is "资料待补3项". kNotApplicable is
    // never pending.
    if (status == kNotReturned) ++pending;
  }
  return pending == 0 ? "资料齐全" : "资料待补" + std::to_string(pending) + "项";
}

// ---- defaults of older files

namespace {

bool blank(const db::Row& r, const char* column) { return r.is_null(column) || trim_unicode(r.get_text(column)).empty(); }

// Steps 1 and 2 of the archive defaults: the obsolete document goes, the
// older name of the bid document is renamed or, beside a current one, goes.
bool retire_older_documents(db::Connection& conn, int64_t project_id) {
  bool changed = false;
  bool has_bid_document = false;
  std::vector<int64_t> older_bid_rows;
  for (const auto& r : conn.fetch_all(
           "SELECT id, document_name FROM archive_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
           {project_id})) {
    // Names are compared trimmed but not canonicalised here, since this step is the one that
    // renames the older bid name.
    const std::string name = trim_unicode(r.get_text("document_name"));
    if (name == "最终付款承诺") {
      conn.execute("UPDATE archive_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {r.get_int("id")});
      changed = true;
    } else if (name == "中标文件") {
      has_bid_document = true;
    } else if (name == "中标通知书") {
      older_bid_rows.push_back(r.get_int("id"));
    }
  }
  // Rows are visited by ascending id: the first older row is renamed unless a current bid document
  // exists, and because has_bid_document then becomes true, the rest are deleted. Example: older
  // rows 5 and 9 with no current row give a rename of 5 and a delete of 9.
  for (int64_t id : older_bid_rows) {
    conn.execute(has_bid_document
                     ? "UPDATE archive_records SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?"
                     : "UPDATE archive_records SET document_name = '中标文件', updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {id});
    has_bid_document = true;
    changed = true;
  }
  return changed;
}

// Steps 3 and 4: the fixed documents a project lacks, and fixed rows left
// open when every row of another name came back.
bool complete_fixed_documents(db::Connection& conn, int64_t project_id, const std::string& stored_summary) {
  const auto& fixed = fixed_archive_documents();
  // These rows are read after retire_older_documents, so renamed bid rows already count as
  // present. Rows inserted below are not in this vector.
  auto rows = conn.fetch_all(
      "SELECT id, document_name, archive_status, received_date, remark FROM archive_records "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id});
  bool other_rows = false, others_returned = true;
  std::vector<std::string> present;
  for (const auto& r : rows) {
    const std::string name = trim_unicode(r.get_text("document_name"));
    if (std::find(fixed.begin(), fixed.end(), name) != fixed.end()) {
      present.push_back(name);
    } else {
      other_rows = true;
      others_returned = others_returned && normalize_archive_status(r.get_text("archive_status")) == kReturned;
    }
  }
  const bool all_others_returned = other_rows && others_returned;
  // Missing fixed documents are added as returned when the project has at least one other row and
  // every such row is returned, or when the stored summary already said "资料齐全"; otherwise they are
  // added as not returned.
  const std::string missing_status = all_others_returned || stored_summary == "资料齐全" ? kReturned : kNotReturned;
  bool changed = false;
  for (const auto& doc : fixed)
    if (std::find(present.begin(), present.end(), doc) == present.end()) {
      conn.execute("INSERT INTO archive_records (project_id, document_name, archive_status, is_original) "
                   "VALUES (?, ?, ?, '否')",
                   {project_id, doc, missing_status});
      changed = true;
    }
  if (!all_others_returned) return changed;
  for (const auto& r : rows) {
    const std::string name = trim_unicode(r.get_text("document_name"));
    const std::string status = trim_unicode(r.get_text("archive_status"));
    if (std::find(fixed.begin(), fixed.end(), name) == fixed.end()) continue;
    // Fixed rows still open in any older or current wording are marked returned only when they
    // carry no date and no remark, so rows someone filled in are left alone.
    if ((status == "未交" || status == kNotReturned || status == "待补") && blank(r, "received_date") &&
        blank(r, "remark")) {
      conn.execute("UPDATE archive_records SET archive_status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {std::string(kReturned), r.get_int("id")});
      changed = true;
    }
  }
  return changed;
}

// The exception defaults: obsolete empty presets go; each preset type takes
// its lowest-id row (of its name or an older one), else a new row.
bool complete_exception_presets(db::Connection& conn, int64_t project_id) {
  bool changed = false;
  auto rows = conn.fetch_all(
      "SELECT id, exception_type, is_occurred, description, remark, company_penalty_amount, proposed_penalty_amount "
      "FROM project_exceptions WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id});
  for (const auto& r : rows) {
    const std::string type = trim_unicode(r.get_text("exception_type"));
    if (type != "农民工上访" && type != "公司账户被冻结") continue;
    // An obsolete preset row is deleted only when it holds nothing: not occurred, no description
    // or remark, and both amounts 0.
    const bool empty = trim_unicode(r.get_text("is_occurred")) != "是" && blank(r, "description") &&
                       blank(r, "remark") && r.get_double("company_penalty_amount") == 0 &&
                       r.get_double("proposed_penalty_amount") == 0;
    if (!empty) continue;
    conn.execute("UPDATE project_exceptions SET is_deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {r.get_int("id")});
    changed = true;
  }
  for (const auto& preset : preset_exception_types()) {
    // rows was read before the deletes above, but obsolete types never normalize to a preset, so
    // the search is not affected.
    auto first = std::find_if(rows.begin(), rows.end(), [&](const db::Row& r) {
      return normalize_exception_type(r.get_text("exception_type")) == preset;
    });
    if (first == rows.end()) {
      conn.execute("INSERT INTO project_exceptions (project_id, exception_type, is_occurred, is_handled, "
                   "company_penalty_amount, proposed_penalty_amount) VALUES (?, ?, '否', '否', 0, 0)",
                   {project_id, preset});
      changed = true;
    } else if (first->get_text("exception_type") != preset) {
      conn.execute("UPDATE project_exceptions SET exception_type = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {preset, first->get_int("id")});
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Runs on the caller's connection and transaction. The steps are ordered so that the rename of
// older bid rows is seen by the fixed-document step, and the summary is computed last from the
// resulting rows. The result is true when any row was written; a missing project gives false.
bool ensure_default_records(db::Connection& conn, int64_t project_id) {
  auto project = conn.fetch_one("SELECT archive_status FROM projects WHERE id = ?", {project_id});
  if (!project) return false;
  const std::string stored_summary = trim_unicode(project->get_text("archive_status"));
  bool changed = retire_older_documents(conn, project_id);
  changed = complete_fixed_documents(conn, project_id, stored_summary) || changed;
  changed = complete_exception_presets(conn, project_id) || changed;
  // The new summary is compared with the untrimmed stored value, so a stored summary that differs
  // only in spaces is also rewritten.
  if (summary_of_stored_rows(conn, project_id) != project->get_text("archive_status")) {
    refresh_archive_summary(conn, project_id);
    changed = true;
  }
  return changed;
}

int ensure_default_records_of_all_projects(const std::optional<std::filesystem::path>& database) {
  db::Connection conn = db::get_connection(database);
  // All live projects are processed in one immediate transaction committed at the end. The result
  // counts the projects in which anything changed.
  db::Transaction tx(conn, /*immediate=*/true);
  int changed = 0;
  for (const auto& r : conn.fetch_all("SELECT id FROM projects WHERE is_deleted = 0 ORDER BY id"))
    if (ensure_default_records(conn, r.get_int("id"))) ++changed;
  tx.commit();
  return changed;
}

// ---- lists

Json archive_rows(db::Connection& conn, int64_t project_id) {
  std::vector<Json> rows;
  conn.for_each(
      "SELECT id, project_id, document_name, archive_status, received_date, is_original, remark, created_at "
      "FROM archive_records WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        Json j = r.to_json();
        // Output shows the canonical name and the normalized status, while the stored values stay
        // as they are. Rows sharing a canonical name are all listed.
        j["document_name"] = canonical_document_name(r.get_text("document_name"));
        j["archive_status"] = normalize_archive_status(r.get_text("archive_status"));
        rows.push_back(std::move(j));
      });
  sort_by_order(rows, fixed_archive_documents(), "document_name");
  return Json(rows);
}

Json exception_rows(db::Connection& conn, int64_t project_id) {
  std::vector<Json> rows;
  std::vector<std::string> seen;
  conn.for_each(
      "SELECT id, project_id, exception_type, is_occurred, occur_date, description, company_penalty_amount, "
      "proposed_penalty_amount, is_handled, remark, created_at FROM project_exceptions "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY id",
      {project_id}, [&](const db::Row& r) {
        const std::string type = normalize_exception_type(r.get_text("exception_type"));
        // Only the first row of each normalized type is shown, and ORDER BY id makes it the lowest
        // id.
        if (contains(seen, type)) return;
        seen.push_back(type);
        Json j = r.to_json();
        j["exception_type"] = type;
        rows.push_back(std::move(j));
      });
  sort_by_order(rows, preset_exception_types(), "exception_type");
  return Json(rows);
}

Json merge_archive_approval_records(const Json& rows, int64_t project_id, const std::string& record_type,
                                    int64_t company_id) {
  Json merged = rows;
  Json drafts = Json::array();
  // Every pending or rejected archive request of the company is read, in ascending id order.
  // Requests are filtered by record type and project only after their payloads are parsed.
  for (const auto& req : db::fetch_all(
           "SELECT id, action, status, review_comment, payload_json FROM approval_requests "
           "WHERE customer_company_id = ? AND object_type = 'Archive' AND status IN ('pending', 'rejected') "
           "ORDER BY id",
           {company_id})) {
    const JsonParse parsed = parse_json(req.get_text("payload_json"));
    if (!parsed.ok() || !parsed.value.is_object()) continue;
    const Json& payload = parsed.value;
    if (payload.value("_archive_record_type", "") != record_type) continue;
    const http::BodyReader in(payload);
    const std::optional<int64_t> record_id = in.integer("_archive_record_id");
    // The stored record under the payload: the payload's fields win.
    Json row = Json::object();
    if (record_id) {
      const char* table = record_type == kArchives ? "archive_records" : "project_exceptions";
      // The stored row is read without the is_deleted filter, so a draft still shows over a record
      // deleted since the request was filed.
      if (auto stored = db::fetch_one(std::string("SELECT * FROM ") + table + " WHERE id = ?", {*record_id}))
        row = stored->to_json();
    }
    const Json fields = confirmation::clean_data_confirmation_metadata(payload);
    for (const auto& [key, value] : fields.items())
      if (key.rfind("_archive_", 0) != 0) row[key] = value;
    // This test runs after the payload's fields are laid over the stored row, so the payload's
    // project_id decides. A row without a project_id is skipped.
    if (http::BodyReader(row).integer("project_id") != project_id) continue;
    const std::string action = req.get_text("action");
    const std::string status = req.get_text("status");
    const int64_t request_id = req.get_int("id");
    // A pending update or delete of a listed record marks that row in place. Any other request,
    // including a rejected one, becomes a separate draft row.
    if (status == "pending" && record_id && (action == "UPDATE" || action == "DELETE")) {
      auto listed = std::find_if(merged.begin(), merged.end(),
                                 [&](const Json& r) { return r["id"] == Json(*record_id); });
      if (listed != merged.end()) {
        (*listed)["approval_request_id"] = request_id;
        (*listed)["approval_action"] = action;
        (*listed)["approval_status"] = "pending";
        (*listed)["approval_draft"] = false;
        (*listed)["status"] = action == "UPDATE" ? "修改待确认" : "删除待确认";
        (*listed)["status_tone"] = "blue";
        continue;
      }
    }
    // Draft ids are text such as "approval-12", so they never collide with the integer ids of
    // stored rows.
    row["id"] = "approval-" + std::to_string(request_id);
    row["approval_request_id"] = request_id;
    row["approval_action"] = action;
    row["approval_status"] = status;
    row["approval_draft"] = true;
    row["status"] = status == "pending" ? "待确认" : "已退回";
    row["status_tone"] = status == "pending" ? "blue" : "red";
    row["review_comment"] = nullable_text(req.get_optional_text("review_comment"));
    if (record_type == kExceptions) {
      const http::BodyReader r(row);
      row["exception_type"] = normalize_exception_type(r.text_or("exception_type", ""));
      row["business_status"] = exception_business_status(r.text_or("is_occurred", "是"), r.text_or("is_handled", "否"));
      row["registered_at"] = row.contains("occur_date") ? row["occur_date"] : Json(nullptr);
    } else if (row.contains("archive_status")) {
      row["archive_status"] = normalize_archive_status(http::BodyReader(row).text_or("archive_status", ""));
    }
    drafts.push_back(std::move(row));
  }
  // Drafts, in request order, come before the stored rows.
  for (auto& r : merged) drafts.push_back(std::move(r));
  return drafts;
}

Json list_project_archives(const identity::CurrentUser& user, int64_t project_id) {
  // Viewing only needs the project to exist, not to be open. The lists are read without a
  // transaction and do not run ensure_default_records.
  ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  return archive_rows(conn, project_id);
}

Json list_project_exceptions(const identity::CurrentUser& user, int64_t project_id) {
  ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  return exception_rows(conn, project_id);
}

// ---- changes

Json submit_archive_create(const identity::CurrentUser& user, const Json& body) {
  // When confirmation applies, the same project and input checks run without writing, so a bad
  // request is refused before it is filed. The raw body, not the checked input, is filed.
  if (confirmation::should_submit_data_confirmation(user, kArchives, "CREATE")) {
    ensure_project_open(http::BodyReader(body).integer("project_id").value_or(0), user, "CREATE");
    read_archive_input(body, true);
    return file_for_confirmation(user, kArchives, "CREATE", body, std::nullopt);
  }
  return create_archive(user, body);
}

Json submit_archive_update(const identity::CurrentUser& user, int64_t record_id, const Json& body) {
  if (confirmation::should_submit_data_confirmation(user, kArchives, "UPDATE")) {
    // The order matches update_archive: the body is checked before the record, so a bad body
    // answers 400 ahead of a missing record.
    read_archive_input(body, false);
    open_archive_record(user, record_id, "UPDATE");
    return file_for_confirmation(user, kArchives, "UPDATE", body, record_id);
  }
  return update_archive(user, record_id, body);
}

Json submit_archive_delete(const identity::CurrentUser& user, int64_t record_id) {
  if (confirmation::should_submit_data_confirmation(user, kArchives, "DELETE")) {
    const db::Row row = deletable_archive_record(user, record_id);
    // A delete request carries only the project id besides the reserved keys.
    return file_for_confirmation(user, kArchives, "DELETE", Json{{"project_id", row.get_int("project_id")}},
                                  record_id);
  }
  return delete_archive(user, record_id);
}

Json submit_exception_create(const identity::CurrentUser& user, const Json& body) {
  if (confirmation::should_submit_data_confirmation(user, kExceptions, "CREATE")) {
    ensure_project_open(http::BodyReader(body).integer("project_id").value_or(0), user, "CREATE");
    read_exception_input(body);
    return file_for_confirmation(user, kExceptions, "CREATE", body, std::nullopt);
  }
  return create_exception(user, body);
}

Json submit_exception_update(const identity::CurrentUser& user, int64_t record_id, const Json& body) {
  if (confirmation::should_submit_data_confirmation(user, kExceptions, "UPDATE")) {
    read_exception_input(body);
    ensure_project_open(exception_record(record_id).get_int("project_id"), user, "UPDATE");
    return file_for_confirmation(user, kExceptions, "UPDATE", body, record_id);
  }
  return update_exception(user, record_id, body);
}

Json submit_exception_delete(const identity::CurrentUser& user, int64_t record_id) {
  if (confirmation::should_submit_data_confirmation(user, kExceptions, "DELETE")) {
    const db::Row row = deletable_exception_record(user, record_id);
    return file_for_confirmation(user, kExceptions, "DELETE", Json{{"project_id", row.get_int("project_id")}},
                                  record_id);
  }
  return delete_exception(user, record_id);
}

Json apply_archive_approval_payload(const Json& payload, const identity::CurrentUser& reviewer, const Json& request) {
  // Metadata is stripped before the body is replayed. The action comes from the request,
  // upper-cased, and the record type and id come from the payload.
  const Json body = confirmation::clean_data_confirmation_metadata(payload);
  const http::BodyReader in(body);
  const std::string type = in.text_or("_archive_record_type", "");
  const std::string action = to_upper(http::BodyReader(request).text_or("action", ""));
  const std::optional<int64_t> record_id = in.integer("_archive_record_id");
  if (action == "CREATE") {
    // The reviewer is the acting user, so the project-open checks and the audit entries are made
    // for the reviewer.
    if (type == kArchives) return create_archive(reviewer, body);
    if (type == kExceptions) return create_exception(reviewer, body);
  } else if (record_id && action == "UPDATE") {
    if (type == kArchives) return update_archive(reviewer, *record_id, body);
    if (type == kExceptions) return update_exception(reviewer, *record_id, body);
  } else if (record_id && action == "DELETE") {
    if (type == kArchives) return delete_archive(reviewer, *record_id);
    if (type == kExceptions) return delete_exception(reviewer, *record_id);
  }
  // An unknown record type or action, or an UPDATE or DELETE without a record id, ends here.
  throw ValidationError("归档确认动作无效");
}

}  // namespace app::services::projects
