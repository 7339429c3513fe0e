#pragma once
// The project tax summary: VAT by the project's method, surtaxes, stamp and
// other taxes, income tax on the project's profit, the split between the
// project and the company, prepayments and what is still to settle.
#include <string>

#include "app/core/json.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/project_rows.h"

namespace app::services::calc {

struct TaxSummary {
  // The flat record with every key in its order, aliases included.
  Json record;
  // Figures that the balance and other callers read.
  double project_bearing_tax_total = 0;
  double project_balance_excluded_prepayment_total = 0;
  double company_project_prepayment_total = 0;
  double project_remaining_tax_total = 0;
  Json company_project_prepayment_by_category;
  Json project_remaining_tax_by_category;
  bool comprehensive_package_enabled = false;
};

// `fee` is calculate_management_fee(data), computed once by the caller.
// Throws ValidationError when a stored invoice cannot be split or a stored
// project-staff prepayment has an unknown reimbursement status.
TaxSummary calculate_tax_summary(const ProjectData& data, const ManagementFee& fee);

// True when the first 10 characters of `expiry` are a calendar date
// (YYYY-MM-DD) earlier than `today`.
bool reduction_expired(const OptText& expiry, const std::string& today);

}  // namespace app::services::calc
