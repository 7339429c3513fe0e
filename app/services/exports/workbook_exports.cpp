/*
 * Runs the two report downloads. Each one checks view access on every project it names before
 * building anything, then builds the workbook bytes through the complete-export builders. Next it
 * writes one REPORT/EXPORT audit entry naming the projects, and it returns the bytes with a fixed
 * ASCII name and a UTF-8 download name that carries the local date. The audit entry is written
 * only after the build returns, so a build that throws leaves no entry.
 */
#include "app/services/exports/workbook_exports.h"

#include <set>

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/audit/audit.h"
#include "app/services/exports/complete_export.h"

namespace app::services::exports {

namespace {

// Every export audit row shares the REPORT module and the EXPORT action. Only the description,
// object type, object id and after-data differ between the two downloads.
void write_export_audit(const identity::CurrentUser& user, const std::string& description, const std::string& type,
                        const std::string& object_id, Json after) {
  auto entry = audit::audit_entry_for(user, "REPORT", "EXPORT", description);
  entry.object_type = type;
  entry.object_id = object_id;
  entry.after_data = std::move(after);
  audit::write_audit_log(entry);
}

}  // namespace

WorkbookFile export_project_workbook(const identity::CurrentUser& user, int64_t project_id,
                                     const std::string& sheet_key, const std::optional<std::vector<int64_t>>& record_ids) {
  identity::ensure_project_access(project_id, &user, "VIEW");
  std::string content = build_project_complete_xlsx(project_id, std::vector<std::string>{sheet_key}, record_ids);
  write_export_audit(user, "导出项目模块：" + sheet_key, "ProjectWorkbook", std::to_string(project_id),
                     Json{{"project_id", project_id}, {"sheet_key", sheet_key}});
  return {"project-workbook.xlsx", "项目模块数据_" + local_date() + ".xlsx", std::move(content)};
}

WorkbookFile export_project_package(const identity::CurrentUser& user, const std::vector<int64_t>& project_ids,
                                    const std::optional<std::vector<std::string>>& sheet_keys) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  // Repeated ids are dropped while first-seen order is kept, so [7, 3, 7] becomes [7, 3]. The size
  // limit, the access checks and the audit list all use this deduplicated list.
  for (int64_t id : project_ids)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) throw ValidationError("请至少选择一个项目");
  if (ids.size() > MAX_PACKAGE_PROJECTS)
    throw ValidationError("一次最多导出" + std::to_string(MAX_PACKAGE_PROJECTS) + "个项目");
  // All access checks run before the build. One project that is missing or out of reach therefore
  // fails the whole package before any of it is built.
  for (int64_t id : ids) identity::ensure_project_access(id, &user, "VIEW");
  std::string content = build_project_package_xlsx(ids, sheet_keys);
  std::vector<std::string> texts;
  for (int64_t id : ids) texts.push_back(std::to_string(id));
  // The audit object id is the comma-joined id list, for example "7,3".
  write_export_audit(user, "导出项目资料：" + std::to_string(ids.size()) + "个项目", "ProjectPackage", join(texts, ","),
                     Json{{"project_ids", ids}});
  // A single project gets the complete-data name, and two or more get the summary name.
  return {"project-package.xlsx", std::string(ids.size() == 1 ? "项目完整数据" : "项目汇总资料") + "_" + local_date() + ".xlsx",
          std::move(content)};
}

}  // namespace app::services::exports
