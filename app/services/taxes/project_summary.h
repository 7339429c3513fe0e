#pragma once
// The project summary of one project on the request's database: the rows
// loaded once, the engine's figures, the guarantee, the balance and the
// stored project record, each computed once, and the summary assembled from
// them (calc::calculate_project_summary). No access check: callers run the
// project guard first.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/simulation.h"
#include "app/services/taxes/tax_service.h"

namespace app::services::taxes {

struct SummaryFigures {
  ProjectFigures engine;  // rows, management fee, tax summary, package
  calc::Guarantee guarantee;
  Json balance;  // calculate_project_balance
  Json project;  // the stored project record (archive state, rule confirmation)
  Json summary;  // the project summary record
};
// Throws ValidationError("项目不存在") for a missing or deleted project.
SummaryFigures compute_summary_figures(int64_t project_id);

// The base of a simulation from the project's summary figures (moved out of
// `f`) and the project columns its automatic deductions follow.
calc::SimulationBase simulation_base_of(int64_t project_id, SummaryFigures f);

}  // namespace app::services::taxes
