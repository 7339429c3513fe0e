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
  if (!owner.is_string() || owner.get<std::string>().empty()) throw ValidationError("项目不存在");
  f.engine.fee = calc::calculate_management_fee(f.engine.data);
  f.engine.summary = calc::calculate_tax_summary(f.engine.data, f.engine.fee);
  f.engine.package = calc::calculate_tax_package(f.engine.data);
  f.guarantee = calc::calculate_guarantee(f.engine.data);
  f.balance = calc::calculate_project_balance(f.engine.data, f.engine.summary, f.engine.package);
  f.summary = calc::calculate_project_summary(
      {f.engine.data, f.engine.fee, f.engine.summary, f.guarantee, f.balance, f.project});
  return f;
}

}  // namespace app::services::taxes
