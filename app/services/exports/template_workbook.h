#pragma once
// The template-filling engine: a workbook is made by filling the template
// that ships with the program (one designed worksheet per export sheet)
// with the rows of the requested sheets.
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::exports {

struct ExportColumn {
  std::string key;
  std::string title;
  double width = 0;
  std::string kind = "text";  // text, integer, money, percent, date
};

struct ExportSheet {
  std::string key;
  std::string name;   // the template's worksheet name
  std::string title;
  std::vector<ExportColumn> columns;
  // Each row maps column keys to values; an optional "_kinds" object
  // overrides a column's kind for that row only.
  std::vector<Json> rows;
  std::optional<Json> total_row;
  bool portrait = false;
};

// Cell style indexes the template's style sheet defines for created cells.
struct TemplateStyles {
  static constexpr int data_text = 18, data_money = 23, data_percent = 24, data_date = 52;
  static constexpr int total_text = 35, total_money = 36, total_percent = 51, total_date = 48;
  static constexpr int no_data = 58;
};

// The template file: templates/exports/project_complete_export_template.xlsx
// under the program's base folder.
std::string export_template_path();

// Fills the template with the sheets (in their order) and returns the
// package bytes. `export_date` (YYYY-MM-DD) defaults to today, local time.
// ValidationError: "请至少选择一个导出模块", "导出模块在模板中不存在：" + name.
// std::runtime_error for a broken template ("项目导出模板不存在",
// "项目导出模板缺少工作表定义", "导出模板工作表缺少数据区：" + name,
// "导出模板工作表结构不完整：" + name, "导出模板列数与数据定义不一致：" + name).
std::string build_template_workbook(const std::vector<ExportSheet>& sheets, const std::string& project_name,
                                    const std::optional<std::string>& export_date = std::nullopt);
// The same from template bytes already read (tests give their own template).
std::string fill_template(const std::string& template_bytes, const std::vector<ExportSheet>& sheets,
                          const std::string& project_name, const std::string& export_date);

}  // namespace app::services::exports
