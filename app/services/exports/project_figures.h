#pragma once
// Every figure an export reads for one project, loaded and computed once:
// the engine's figures (app/services/taxes), the balance, the project record
// and the project summary record.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/taxes/tax_service.h"

namespace app::services::exports {

struct ReportFigures {
  taxes::ProjectFigures engine;  // rows, management fee, tax summary, package
  Json balance;                  // calculate_project_balance
  Json guarantee;                // calculate_guarantee as JSON
  Json project;                  // the project record (archive state included)
  Json summary;                  // the project summary record
};

// Throws ApiError 404 "项目不存在" for a missing or deleted project; no access
// check (callers select visible projects first).
ReportFigures compute_report_figures(int64_t project_id);

// A number of a JSON record; absent, null or non-numeric values read 0.
double number_at(const Json& record, const char* key);

}  // namespace app::services::exports
