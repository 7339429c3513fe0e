/*
 * Builds two read-only analyses of one project. Each first runs the project guard with VIEW, then
 * computes the project's figures once and passes them to the calc layer, which shapes the answer.
 * The dashboard also reads the incident rows on a connection scoped to a small block.
 */
#include "app/services/analysis/dashboard.h"

#include "app/db/database.h"
#include "app/services/analysis/incidents.h"
#include "app/services/calc/project_summary.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/burden_risk.h"
#include "app/services/taxes/project_summary.h"

namespace app::services::analysis {

Json project_dashboard(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  taxes::SummaryFigures f = taxes::compute_summary_figures(project_id);
  calc::ProjectIncidents incidents;
  {
    // The connection goes out of scope at the end of this block, before the dashboard itself is
    // calculated.
    db::Connection conn = db::get_connection();
    incidents = load_project_incidents(conn, project_id);
  }
  return calc::project_dashboard(std::move(f.summary), f.engine.summary,
                                 calc::calculate_project_horizontal_progress(f.engine.data), incidents);
}

Json tax_burden_risk(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  return taxes::tax_burden_risk_of(taxes::compute_project_figures(project_id));
}

}  // namespace app::services::analysis
