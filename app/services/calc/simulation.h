#pragma once
// What-if calculations against a project's current figures: the payment
// scenario ("can this amount be paid now?") and the tail-settlement scenario
// ("does the balance close when the last owner payment arrives?"), with the
// taxes a simulated receipt and payments would cause, and the two screen
// wrappers of the payment simulation and the final settlement. Pure: the
// base is computed once by the caller; nothing is stored.
#include <array>
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/project_summary.h"
#include "app/services/calc/tax_rules.h"

namespace app::services::calc {

// The project columns the automatic deductions of a simulation follow.
struct SimulationRules {
  OptReal management_fee_rate;
  OptText management_fee_method;
  OptText management_fee_trigger;
  OptText management_fee_calc_method;
  OptReal fixed_management_fee_amount;
  OptReal management_fee_cap_amount;
  OptText guarantee_mode;
  OptReal guarantee_rate;
  OptReal guarantee_amount;
};

struct SimulationBase {
  int64_t project_id = 0;
  Json project_summary;  // calculate_project_summary
  Json tax_summary;      // the tax summary record
  std::array<TaxBearingRule, 5> tax_bearing_rules;
  SimulationRules rules;
  TaxPackage package;  // calculate_tax_package
};
// The base as reported in a result (without the tax-bearing rules).
Json simulation_base_json(const SimulationBase& base);

// `scenario` is a JSON object with the keys of the chosen scenario type;
// invalid entries throw ValidationError with the field's message.
Json calculate_project_simulation(const SimulationBase& base, const Json& scenario);

// The payment simulation screen: checks, the "payment" scenario, flat keys.
Json simulate_payment(const SimulationBase& base, const Json& body);
// The final settlement screen: checks, the "tail_settlement" scenario, the
// guarantee refund rule and the closing warnings.
Json calculate_final_settlement(const SimulationBase& base, const Json& body, const ProjectIncidents& incidents);

}  // namespace app::services::calc
