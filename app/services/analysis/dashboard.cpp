#include "app/services/analysis/dashboard.h"

#include "app/db/database.h"
#include "app/services/analysis/incidents.h"
#include "app/services/calc/burden_risk.h"
#include "app/services/calc/project_summary.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/project_summary.h"

namespace app::services::analysis {

namespace {

calc::OptText text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
calc::OptReal number_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

Json project_dashboard(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  taxes::SummaryFigures f = taxes::compute_summary_figures(project_id);
  calc::ProjectIncidents incidents;
  {
    db::Connection conn = db::get_connection();
    incidents = load_project_incidents(conn, project_id);
  }
  return calc::project_dashboard(std::move(f.summary), f.engine.summary,
                                 calc::calculate_project_horizontal_progress(f.engine.data), incidents);
}

Json tax_burden_risk(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  taxes::ProjectFigures f = taxes::compute_project_figures(project_id);
  auto project = db::fetch_one(
      "SELECT project_no, project_name, vat_tax_method, target_vat_burden_rate, target_total_tax_rate FROM projects "
      "WHERE id = ? AND is_deleted = 0",
      {project_id});
  const Json p = project ? project->to_json() : Json::object();
  return calc::calculate_tax_burden_risk({f.data, f.summary, text_of(p, "project_no").value_or(""),
                                          text_of(p, "project_name").value_or(""), text_of(p, "vat_tax_method"),
                                          number_of(p, "target_vat_burden_rate"), number_of(p, "target_total_tax_rate")});
}

}  // namespace app::services::analysis
