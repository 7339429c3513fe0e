#pragma once
// The company management fee of a project and the allocation of income and
// taxes between the project and the company.
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/services/calc/project_rows.h"

namespace app::services::calc {

struct ManagementFee {
  std::string calc_method;  // also reported as `mode`
  std::string base_source;
  double base_amount = 0;
  double due_amount = 0;
  double deducted_amount = 0;
  double undeducted_amount = 0;
  double over_deducted_amount = 0;
  bool is_historical_method = false;
  double receipt_amount = 0;
  double management_fee_rate = 0;  // as stored, not rounded
  double fixed_management_fee_amount = 0;
  double management_fee_cap_amount = 0;
  double adjustment_amount = 0;
  double variance = 0;
};
// "固定比例费率" -> "固定比例", "固定公司管理费金额" -> "固定金额", empty -> "固定比例".
std::string read_management_fee_method(const OptText& stored);
ManagementFee calculate_management_fee(const ProjectData& data);
Json to_json(const ManagementFee& fee);

struct IncomeAllocationInput {
  double upstream_gross_amount = 0;
  std::string calc_method;
  double management_fee_rate = 0;
  double fixed_management_fee_amount = 0;  // not used by the formula
  double due_amount = 0;
  double base_amount = 0;
};
struct IncomeAllocation {
  double upstream_gross_amount = 0;
  double matched_management_fee_amount = 0;
  double project_gross_amount = 0;
  double company_gross_amount = 0;
  double project_share_rate = 1.0;
  double company_share_rate = 0.0;
  std::vector<std::string> warnings;
};
IncomeAllocation calculate_income_allocation(const IncomeAllocationInput& in);
Json to_json(const IncomeAllocation& a);

// Each invoice's tax-included amount x share, split at its own rate by
// calculate_invoice (decimal half-up of the product's shortest text), the
// tax-excluded parts summed and rf2-rounded.
double calculate_general_project_income(const std::vector<UpstreamInvoiceRow>& invoices, double project_share_rate);
// rf2(project gross - simple VAT payable x share).
double calculate_simplified_project_income(double project_gross_amount, double simple_vat_payable,
                                           double project_share_rate);

struct BearingSplit {
  double project_amount = 0;
  double company_amount = 0;
};
// total = rf2(max(total, 0)); "项目承担": all to the project; "公司承担":
// project = rf2(total x share), company = rf2(total - project).
BearingSplit split_bearing_amount(double total, double project_share_rate, const std::string& link_mode);

}  // namespace app::services::calc
