#pragma once
// The two workbook downloads: access checks, the build, the audit entry and
// the file names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services/identity/current_user.h"

namespace app::services::exports {

// The most projects one package request may name (after repeated ids are
// removed); more answers 400 "一次最多导出200个项目".
inline constexpr size_t MAX_PACKAGE_PROJECTS = 200;

inline constexpr const char* XLSX_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct WorkbookFile {
  std::string plain_name;     // the ASCII file name
  std::string download_name;  // the UTF-8 download name
  std::string content;
};

// POST /api/reports/project-workbook.xlsx
WorkbookFile export_project_workbook(const identity::CurrentUser& user, int64_t project_id,
                                     const std::string& sheet_key, const std::optional<std::vector<int64_t>>& record_ids);
// POST /api/reports/project-package.xlsx
WorkbookFile export_project_package(const identity::CurrentUser& user, const std::vector<int64_t>& project_ids,
                                    const std::optional<std::vector<std::string>>& sheet_keys);

}  // namespace app::services::exports
