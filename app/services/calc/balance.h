#pragma once
// The project balance (ten ordered items with a running balance), the
// comprehensive risk guarantee and the comprehensive-package tax deduction.
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/services/calc/project_rows.h"
#include "app/services/calc/tax_summary.h"

namespace app::services::calc {

struct TaxPackage {
  bool enabled = false;
  std::optional<std::string> method;
  double base_amount = 0;
  std::optional<double> rate;
  double deduct_amount = 0;
  std::optional<std::string> warning;
};
// Throws ValidationError with the rate message ("约定综合包干税率…") when the
// stored package rate cannot be read.
TaxPackage calculate_tax_package(const ProjectData& data);
Json to_json(const TaxPackage& p);

struct Guarantee {
  std::string guarantee_mode;
  std::string base_source;
  double base_amount = 0;
  double guarantee_rate = 0;
  double due_amount = 0;
  double deducted_amount = 0;
  double released_amount = 0;
  double undeducted_amount = 0;
  double over_deducted_amount = 0;
  double guarantee_balance = 0;  // not clamped
};
Guarantee calculate_guarantee(const ProjectData& data);
Json to_json(const Guarantee& g);

// The held guarantee as the balance counts it: positive minus negative
// directions, rounded, never below 0.
double guarantee_held_for_balance(const std::vector<GuaranteeRow>& rows);
// The balance rule for partner transactions: +1 adds, -1 subtracts, 0 neither.
int partner_sign_for_balance(const PartnerTransactionRow& row);

// `summary` and `package` are computed once by the caller for the same data.
Json calculate_project_balance(const ProjectData& data, const TaxSummary& summary, const TaxPackage& package);

}  // namespace app::services::calc
