#pragma once
// Archive records (资料归档: whether a project's documents came back to the
// company) and exception records (异常情况: fines, owner interviews,
// arbitration, lawsuits, frozen wage accounts).
//
// Every project has the four fixed documents and the five preset exception
// types; users add their own. Older stored names and statuses are read as
// their current form. The project row keeps a short archive summary
// ("资料齐全" or "资料待补{N}项"), refreshed in the transaction of every
// archive change.
//
// Changes may wait for company data confirmation (kinds "archives" and
// "exceptions"): the submit functions then file a request (module ARCHIVE,
// object type "Archive") and answer the approval answer; an approved request
// comes back through apply_archive_approval_payload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::projects {

// ---- names and statuses

// "中标文件", "合同文件", "结算文件", "验收文件", in display order.
const std::vector<std::string>& fixed_archive_documents();
// "行政处罚", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结", in display order.
const std::vector<std::string>& preset_exception_types();
// "已交" -> "已交回"; "", "待补", "未交" -> "未交回"; "无此资料" -> "不适用".
std::string normalize_archive_status(const std::string& status);
// The older "中标通知书" is "中标文件"; other names trimmed.
std::string canonical_document_name(const std::string& name);
// Older type names mapped to the presets ("公司被起诉" -> "公司诉讼"); trimmed.
std::string normalize_exception_type(const std::string& type);
// "未发生" (not occurred), "已处理" (occurred and handled) or "已发生未处理".
std::string exception_business_status(const std::string& is_occurred, const std::string& is_handled);

// The project's summary from its archive rows (document name, stored status):
// a fixed document without a row counts as returned when `stored_summary`
// reads "资料齐全".
struct ArchiveStatusRow {
  std::string document_name;
  std::string status;
};
std::string archive_summary(const std::vector<ArchiveStatusRow>& rows, const std::string& stored_summary);

// ---- defaults of older files

// Brings one project's archive and exception rows to the current defaults:
// the obsolete "最终付款承诺" row goes; "中标通知书" becomes "中标文件" (or
// goes when both exist); missing fixed documents are added, as returned when
// every remaining row of another name is returned or the summary reads
// "资料齐全", else as not returned (and with every such row returned, fixed
// rows left "未交", "未交回" or "待补" without date or remark become
// returned); the obsolete presets "农民工上访" and "公司账户被冻结" go when they
// never occurred and hold nothing; each preset type takes the lowest-id row of
// its type or an older name, else gets a new not-occurred row; the summary is
// refreshed. A project already current is not written to. Answers whether
// anything changed. Runs on the caller's connection (its transaction).
bool ensure_default_records(db::Connection& conn, int64_t project_id);
// The same for every live project of the database, in one immediate
// transaction; answers how many projects changed.
int ensure_default_records_of_all_projects(const std::optional<std::filesystem::path>& database = std::nullopt);

// ---- lists (no access check; the callers run the project guards)

// Live archive rows, the fixed documents first in their order, then the others
// by id; statuses normalised.
Json archive_rows(db::Connection& conn, int64_t project_id);
// Live exception rows, one per type (the lowest id), the presets first in
// their order, then the others by id; types mapped.
Json exception_rows(db::Connection& conn, int64_t project_id);
// The rows with the company's pending and rejected requests of that record
// type ("archives" or "exceptions") for the project laid in: a pending change
// or delete marks its row, any other request becomes a draft row placed first.
Json merge_archive_approval_records(const Json& rows, int64_t project_id, const std::string& record_type,
                                    int64_t company_id);

// GET routes: the project guard (404 "项目不存在"), then the list.
Json list_project_archives(const identity::CurrentUser& user, int64_t project_id);
Json list_project_exceptions(const identity::CurrentUser& user, int64_t project_id);

// ---- changes: the checks, then either the change ({id, message}) or the
// approval answer.
Json submit_archive_create(const identity::CurrentUser& user, const Json& body);
Json submit_archive_update(const identity::CurrentUser& user, int64_t record_id, const Json& body);
Json submit_archive_delete(const identity::CurrentUser& user, int64_t record_id);
Json submit_exception_create(const identity::CurrentUser& user, const Json& body);
Json submit_exception_update(const identity::CurrentUser& user, int64_t record_id, const Json& body);
Json submit_exception_delete(const identity::CurrentUser& user, int64_t record_id);

// Applies an approved ARCHIVE request by its record type and action, in the
// reviewer's name; 400 "归档确认动作无效" for any other combination.
Json apply_archive_approval_payload(const Json& payload, const identity::CurrentUser& reviewer, const Json& request);

}  // namespace app::services::projects
