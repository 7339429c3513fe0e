#pragma once
// Read operations of the tax engine: the project balance, the tax summary
// answer. Each loads the project's rows once (app/services/taxes/loader) and
// computes the management fee, the tax summary, the package deduction and
// the balance once each.
#include <cstdint>

#include "app/core/json.h"
#include "app/services/calc/balance.h"
#include "app/services/identity/current_user.h"

namespace app::services::taxes {

// Everything one request may need, computed once from one load.
struct ProjectFigures {
  calc::ProjectData data;
  calc::ManagementFee fee;
  calc::TaxSummary summary;
  calc::TaxPackage package;
};
// Loads and computes on the request's database (no access check).
ProjectFigures compute_project_figures(int64_t project_id);

// GET /api/projects/{id}/balance: the project access check (404), then the balance record.
Json project_balance(const identity::CurrentUser& user, int64_t project_id);
// GET /api/taxes/summary: `tax_types`, `totals`, `details`, `summary`.
Json tax_summary(const identity::CurrentUser& user, int64_t project_id);
// GET /api/taxes/invoice-details: `rows`, the project's live invoices whose
// counterparty exists, as tax rows (calc::invoice_detail_rows).
Json invoice_details(const identity::CurrentUser& user, int64_t project_id);

}  // namespace app::services::taxes
