/*
 * Builds the ticket-tax preview: it checks the entries, confirms the project for the person, runs
 * the payment simulation on the project's base with a body built from the entries, and passes the
 * resulting simulation_tax to the answer.
 */
#include "app/services/analysis/ticket_tax.h"

#include "app/services/analysis/simulation.h"
#include "app/services/calc/simulation.h"
#include "app/services/projects/guards.h"

namespace app::services::analysis {

Json preview_ticket_tax(const identity::CurrentUser& user, int64_t project_id, const calc::TicketTaxInput& in) {
  calc::check_ticket_tax_input(in);
  projects::ensure_project_exists(project_id, user);
  const Json result = calc::simulate_payment(get_project_simulation_base(project_id), calc::ticket_tax_simulation_body(in));
  return calc::ticket_tax_answer(project_id, in, result.at("simulation_tax"));
}

}  // namespace app::services::analysis
