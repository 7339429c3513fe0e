#pragma once
// The ticket-tax preview: how much VAT and total tax a receipt would cause,
// given the invoices the project expects to obtain, and how far that is from
// target burden rates. The taxes themselves come from the payment simulation
// run as an independent measure (simulation.h); this file holds the checks of
// the entries, the simulation entries built from them, and the burden and
// target arithmetic on the simulated tax record. Pure; nothing is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::calc {

// An invoice the project expects to obtain. Rates are fractions.
struct TicketTaxLine {
  double invoice_amount = 0;
  double tax_rate = 0;
  bool is_deductible = true;
  bool simple_vat_deductible_subcontract = false;
  std::string category = "其他";  // accepted, not used
  double stamp_tax_rate = 0;      // range-checked, not used
};

struct TicketTaxInput {
  double receipt_amount = 0;
  std::optional<double> receipt_tax_rate;
  std::optional<double> prepaid_vat_rate;
  std::optional<double> surcharge_tax_rate;
  std::optional<double> prepaid_income_tax_rate;
  std::optional<double> stamp_tax_amount;
  double target_vat_burden_rate = 0;
  double target_total_tax_rate = 0;
  double other_tax_amount = 0;
  double income_tax_adjustment = 0;
  double available_funds = 0;
  double upstream_stamp_tax_rate = 0;  // range-checked, not used
  double income_tax_rate = 0;          // range-checked, not used
  std::vector<TicketTaxLine> input_lines;
};

// The checks, in order: amounts, rates, lines; each refusal throws
// ValidationError with its message.
void check_ticket_tax_input(const TicketTaxInput& in);

// The body of `simulate_payment` for the preview: an independent measure
// with taxes worked out automatically, paying the expected invoices.
Json ticket_tax_simulation_body(const TicketTaxInput& in);

// The preview's answer from the entries and the simulated tax record `tax`
// (the `simulation_tax` of the payment simulation's result).
Json ticket_tax_answer(int64_t project_id, const TicketTaxInput& in, const Json& tax);

}  // namespace app::services::calc
