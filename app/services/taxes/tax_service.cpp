#include "app/services/taxes/tax_service.h"

#include "app/core/clock.h"
#include "app/db/database.h"
#include "app/services/calc/tax_details.h"
#include "app/services/projects/guards.h"
#include "app/services/taxes/loader.h"

namespace app::services::taxes {

ProjectFigures compute_project_figures(int64_t project_id) {
  ProjectFigures f;
  {
    db::Connection conn = db::get_connection();
    f.data = load_project_data(conn, project_id, local_date());
  }
  f.fee = calc::calculate_management_fee(f.data);
  f.summary = calc::calculate_tax_summary(f.data, f.fee);
  f.package = calc::calculate_tax_package(f.data);
  return f;
}

Json project_balance(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  ProjectFigures f = compute_project_figures(project_id);
  return calc::calculate_project_balance(f.data, f.summary, f.package);
}

Json tax_summary(const identity::CurrentUser& user, int64_t project_id) {
  projects::ensure_project_exists(project_id, user, "VIEW");
  ProjectFigures f = compute_project_figures(project_id);
  Json rows = Json::array();
  db::Connection conn = db::get_connection();
  conn.for_each(
      "SELECT id, tax_date, tax_type, tax_category, amount, bearing_method, payment_method, reimbursement_status, "
      "deduction_status, voucher_no, remark, tax_base_amount, tax_calc_rate, tax_measure_scope, tax_measure_type, "
      "included_in_project_balance, data_source, business_direction, source_mode, source_record_type, "
      "source_record_id, tax_record_status, calc_description, is_system_generated, original_amount, "
      "original_tax_calc_rate, adjustment_reason, rule_snapshot_json FROM tax_records "
      "WHERE project_id = ? AND is_deleted = 0 ORDER BY tax_date DESC, id DESC",
      {project_id}, [&](const db::Row& r) { rows.push_back(r.to_json()); });
  Json details = calc::tax_detail_rows(rows);
  Json out = Json::object();
  out["tax_types"] = calc::tax_summary_types();
  out["totals"] = calc::tax_detail_totals(details);
  out["details"] = std::move(details);
  out["summary"] = std::move(f.summary.record);
  return out;
}

}  // namespace app::services::taxes
