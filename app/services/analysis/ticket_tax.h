#pragma once
// The ticket-tax preview of a project: the entries are checked, the payment
// simulation runs as an independent measure on the project's figures, and the
// burdens are set against the targets. Nothing is written.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/calc/ticket_tax.h"
#include "app/services/identity/current_user.h"

namespace app::services::analysis {

// Checks first (400 with the entry's message), then the project must be
// visible to the person (404); a failing simulation answers 400.
Json preview_ticket_tax(const identity::CurrentUser& user, int64_t project_id, const calc::TicketTaxInput& in);

}  // namespace app::services::analysis
