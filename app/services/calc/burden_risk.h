#pragma once
// The tax burden risk board: the project's VAT burden and total tax rate
// against the targets of its settlement configuration, the closure of
// subcontractor payments by invoices received and by the money that came in,
// and a suggestion with an amount for every gap. Pure and read-only.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/calc/project_rows.h"
#include "app/services/calc/tax_summary.h"

namespace app::services::calc {

inline constexpr const char* TAX_INCLUSION_SCOPE_RULES = "tax_rules";
// The inclusion scopes as catalogue entries (`code`, `label`).
Json tax_inclusion_scopes();

struct BurdenRiskInput {
  const ProjectData& data;  // downstream invoices and payments, receipts, partner transactions
  const TaxSummary& tax;
  std::string project_no;
  std::string project_name;
  OptText vat_tax_method;  // the project's stored method
  OptReal target_vat_burden_rate;
  OptReal target_total_tax_rate;
};
Json calculate_tax_burden_risk(const BurdenRiskInput& in);

}  // namespace app::services::calc
