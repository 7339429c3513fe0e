#pragma once
// The complete project export: the catalogue of 26 sheets, their rows and
// totals from one project's records and figures, the one-project workbook
// (rendered from the template) and the multi-project summary workbook.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/exports/template_workbook.h"

namespace app::services::exports {

struct SheetDefinition {
  std::string key;
  std::string name;
  std::string title;
  std::vector<ExportColumn> columns;
  bool portrait = false;
};
// COMPLETE_SHEET_DEFINITIONS, in workbook order.
const std::vector<SheetDefinition>& complete_sheet_definitions();

// The selected sheets of one project, built in catalogue order. Sheet keys:
// none means all; ValidationError "请至少选择一个导出模块" for an empty list,
// "导出模块不存在：" + the first unknown key in sorted order, "项目不存在",
// "按当前页面记录导出时只能选择一个模块" when record ids go with more than one sheet.
struct ProjectSheets {
  std::string project_name;
  std::vector<ExportSheet> sheets;
};
ProjectSheets build_project_sheets(int64_t project_id, const std::optional<std::vector<std::string>>& sheet_keys,
                                   const std::optional<std::vector<int64_t>>& record_ids);

// build_project_complete_xlsx: the template workbook of those sheets.
std::string build_project_complete_xlsx(int64_t project_id, const std::optional<std::vector<std::string>>& sheet_keys,
                                        const std::optional<std::vector<int64_t>>& record_ids);

// One project: the complete workbook with the chosen sheets; several: the
// summary workbook ("请至少选择一个项目", "多项目汇总不支持选择明细模块").
// `progress` is told after each project of a summary workbook.
std::string build_project_package_xlsx(const std::vector<int64_t>& project_ids,
                                       const std::optional<std::vector<std::string>>& sheet_keys,
                                       const std::function<void(size_t done, size_t total)>& progress = {});

// The summary workbook's rows from the projects' figures, computed one
// project at a time, and its package (exported for the benchmark and tests).
std::string build_summary_workbook(const std::vector<int64_t>& project_ids, const std::string& export_time,
                                   const std::function<void(size_t done, size_t total)>& progress = {});

}  // namespace app::services::exports
