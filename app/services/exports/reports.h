#pragma once
// The fixed CSV reports: one project filter, one file layout, one formula
// guard for all of them, and the custom report that stacks several.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/exports/csv.h"
#include "app/services/identity/current_user.h"

namespace app::services::exports {

struct ReportDefinition {
  const char* code;
  const char* name;
  const char* file_name;
};
// The catalogue in the order of GET /api/reports.
const std::vector<ReportDefinition>& report_catalogue();
// 404 "报表不存在" for a code outside the catalogue.
const ReportDefinition& find_report(const std::string& code);
// [{code, name}, ...] in catalogue order.
Json report_list();

// One computed report: the header after "序号" and the rows without their number.
struct ReportTable {
  std::vector<std::string> headers;
  std::vector<CsvLine> rows;
};
// The rows of the projects the person may see (only `project_id` when given;
// an invisible or unknown id gives no rows).
ReportTable compute_report(const std::string& code, const identity::CurrentUser& user,
                           std::optional<int64_t> project_id);

// A single report's file (layout title and footer when the layout document
// has them) and its audit entry.
struct ReportFile {
  std::string file_name;
  std::string content;
};
ReportFile export_report(const std::string& code, const identity::CurrentUser& user,
                         std::optional<int64_t> project_id);
// The custom report: 400 "至少选择一个报表内容" for no sections, 404
// "报表不存在" for an unknown code; everything is computed before the file is
// returned.
std::string export_custom_report(const identity::CurrentUser& user, std::optional<int64_t> project_id,
                                 const std::string& title, const std::vector<std::string>& sections);

}  // namespace app::services::exports
