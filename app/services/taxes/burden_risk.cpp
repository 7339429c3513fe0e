/*
 * Builds the tax burden risk board from figures computed by the caller, plus the project's number,
 * name, VAT method and two target rates, read by f.data.project.id.
 */
#include "app/services/taxes/burden_risk.h"

#include "app/db/database.h"
#include "app/services/calc/burden_risk.h"
#include "app/services/taxes/loader.h"

namespace app::services::taxes {

Json tax_burden_risk_of(const ProjectFigures& f) {
  calc::OptText project_no, project_name, vat_tax_method;
  calc::OptReal target_vat, target_total;
  auto project = db::fetch_one(
      "SELECT project_no, project_name, vat_tax_method, target_vat_burden_rate, target_total_tax_rate FROM projects "
      "WHERE id = ? AND is_deleted = 0",
      {f.data.project.id});
  // A missing or deleted project leaves all five empty; number and name then reach the calculation
  // as empty strings, while the method and both targets stay nullopt.
  if (project) {
    project_no = opt_text(*project, "project_no");
    project_name = opt_text(*project, "project_name");
    vat_tax_method = opt_text(*project, "vat_tax_method");
    target_vat = opt_real(*project, "target_vat_burden_rate");
    target_total = opt_real(*project, "target_total_tax_rate");
  }
  return calc::calculate_tax_burden_risk({f.data, f.summary, project_no.value_or(""), project_name.value_or(""),
                                          vat_tax_method, target_vat, target_total});
}

}  // namespace app::services::taxes
