/*
 * Reads JSON numbers with 0 as the fallback, and passes project figure computation through to the
 * taxes summary.
 */
#include "app/services/exports/project_figures.h"

namespace app::services::exports {

double number_at(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<double>();
}

ReportFigures compute_report_figures(int64_t project_id) { return taxes::compute_summary_figures(project_id); }

}  // namespace app::services::exports
