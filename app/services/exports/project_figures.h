#pragma once
// Every figure an export reads for one project, loaded and computed once:
// the project summary figures of app/services/taxes (the engine's figures,
// the guarantee, the balance, the project record and the project summary).
#include <cstdint>

#include "app/core/json.h"
#include "app/services/taxes/project_summary.h"

namespace app::services::exports {

using ReportFigures = taxes::SummaryFigures;

// Throws ValidationError("项目不存在") for a missing or deleted project; no
// access check (callers select visible projects first).
ReportFigures compute_report_figures(int64_t project_id);

// A number of a JSON record; absent, null or non-numeric values read 0.
double number_at(const Json& record, const char* key);

}  // namespace app::services::exports
