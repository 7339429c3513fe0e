/*
 * Computes a project's summary figures and the base of its simulations. compute_summary_figures
 * reads the engine data and the project record on one connection, then runs the calc steps in
 * dependency order. simulation_base_of takes those figures by value, moves parts of them into a
 * calc::SimulationBase and reads the project's fee and guarantee rules on a second connection.
 */
#include "app/services/taxes/project_summary.h"

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/calc/project_summary.h"
#include "app/services/projects/projects.h"
#include "app/services/taxes/loader.h"

namespace app::services::taxes {

SummaryFigures compute_summary_figures(int64_t project_id) {
  SummaryFigures f;
  {
    db::Connection conn = db::get_connection();
    f.engine.data = load_project_data(conn, project_id, local_date());
    f.project = projects::project_record(conn, project_id);
  }
  // The summary names the owner unit; a project without its unit row is not found.
  const Json owner = f.project.value("owner_unit_name", Json());
  // A missing, non-string or empty owner_unit_name is reported like a missing project.
  if (!owner.is_string() || owner.get<std::string>().empty()) throw ValidationError("项目不存在");
  // The order is required: the tax summary needs the fee, the balance needs the tax summary and
  // the tax package, and the project summary takes all of these with the project record.
  f.engine.fee = calc::calculate_management_fee(f.engine.data);
  f.engine.summary = calc::calculate_tax_summary(f.engine.data, f.engine.fee);
  f.engine.package = calc::calculate_tax_package(f.engine.data);
  f.guarantee = calc::calculate_guarantee(f.engine.data);
  f.balance = calc::calculate_project_balance(f.engine.data, f.engine.summary, f.engine.package);
  f.summary = calc::calculate_project_summary(
      {f.engine.data, f.engine.fee, f.engine.summary, f.guarantee, f.balance, f.project});
  return f;
}

namespace {

calc::SimulationRules read_simulation_rules(db::Connection& conn, int64_t project_id) {
  calc::SimulationRules rules;
  auto r = conn.fetch_one(
      "SELECT management_fee_rate, management_fee_method, management_fee_trigger, management_fee_calc_method, "
      "fixed_management_fee_amount, management_fee_cap_amount, guarantee_mode, guarantee_rate, guarantee_amount "
      "FROM projects WHERE id = ? AND is_deleted = 0",
      {project_id});
  // A missing or deleted project gives default rules rather than an error.
  if (!r) return rules;
  rules.management_fee_rate = opt_real(*r, "management_fee_rate");
  rules.management_fee_method = opt_text(*r, "management_fee_method");
  rules.management_fee_trigger = opt_text(*r, "management_fee_trigger");
  rules.management_fee_calc_method = opt_text(*r, "management_fee_calc_method");
  rules.fixed_management_fee_amount = opt_real(*r, "fixed_management_fee_amount");
  rules.management_fee_cap_amount = opt_real(*r, "management_fee_cap_amount");
  rules.guarantee_mode = opt_text(*r, "guarantee_mode");
  rules.guarantee_rate = opt_real(*r, "guarantee_rate");
  rules.guarantee_amount = opt_real(*r, "guarantee_amount");
  return rules;
}

}  // namespace

// f is taken by value, so a caller can move its figures in; the project summary and the tax record
// are moved out of it, while the package is copied.
calc::SimulationBase simulation_base_of(int64_t project_id, SummaryFigures f) {
  calc::SimulationBase base;
  base.project_id = project_id;
  base.project_summary = std::move(f.summary);
  base.tax_summary = std::move(f.engine.summary.record);
  base.tax_bearing_rules = calc::project_tax_bearing_rules(f.engine.data.tax_bearing_rules);
  base.package = f.engine.package;
  db::Connection conn = db::get_connection();
  base.rules = read_simulation_rules(conn, project_id);
  return base;
}

}  // namespace app::services::taxes
