#pragma once
// The what-if calculations of a project (payment simulation, final
// settlement) and the saved simulation scheme of each simulation page.
// Simulations read the project's figures once and write nothing.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/calc/simulation.h"
#include "app/services/identity/current_user.h"

namespace app::services::analysis {

// The base of a simulation on the request's database (no access check).
calc::SimulationBase get_project_simulation_base(int64_t project_id);

// POST /api/payment-simulation and POST /api/final-settlement: the project is
// chosen ("请先选择项目"), no amount is negative ("金额不能小于0"), the project
// exists for the person (404), then the calculation.
Json payment_simulation(const identity::CurrentUser& user, const Json& body);
Json final_settlement(const identity::CurrentUser& user, const Json& body);

// Saved schemes, one per project and page.
Json read_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code);
Json create_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code,
                              const Json& body);
Json update_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code,
                              const Json& body);
Json delete_simulation_scheme(const identity::CurrentUser& user, int64_t project_id, const std::string& page_code);

}  // namespace app::services::analysis
