#pragma once
// The rows of one project that the tax engine reads, as plain structs.
//
// The loader (app/services/taxes) fills them with one query per table, rows
// of the project with is_deleted = 0, in id order; every money sum of the
// engine runs over them in that order. A null column is an empty optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::services::calc {

using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;

struct ProjectRow {
  int64_t id = 0;
  std::optional<int64_t> customer_company_id;
  double contract_amount = 0;
  OptReal management_fee_rate;
  OptText management_fee_calc_method;
  OptReal fixed_management_fee_amount;
  OptReal management_fee_cap_amount;
  OptText management_fee_tax_link_mode;
  OptText guarantee_mode;
  OptReal guarantee_rate;
  OptReal guarantee_amount;
  OptText income_tax_bearing;
  OptText income_tax_handling;
  OptText offset_benefit_owner;
  OptText settlement_main_mode;
  OptText mode_params_json;
  OptText vat_tax_method;
  OptReal vat_rate;
  OptReal vat_levy_rate;
  OptReal prepaid_vat_rate;
  OptReal surcharge_tax_rate;
  bool is_cross_region = false;
  OptText project_location_type;
  OptReal project_city_tax_rate;
  OptText institution_location_type;
  OptReal institution_city_tax_rate;
  OptReal education_surcharge_rate;
  OptReal local_education_surcharge_rate;
  OptReal surcharge_reduction_rate;
  OptText surcharge_reduction_expiry;
  bool surcharge_location_configured = false;
  OptReal prepaid_income_tax_rate;
  OptReal income_tax_measure_rate;
};

struct ContractRow {
  int64_t id = 0;
  OptText direction;
  OptReal amount_tax_included;
  OptReal final_settlement_amount;
  OptText contract_no;
};

struct UpstreamInvoiceRow {
  int64_t id = 0;
  OptReal amount_tax_included;
  OptReal tax_rate;
  OptText invoice_type;
};

struct DownstreamInvoiceRow {
  int64_t id = 0;
  OptReal amount_tax_included;
  OptReal tax_rate;
  OptText invoice_type;
  OptText is_deductible;
  OptText simple_vat_deductible_subcontract;
};

struct TaxRecordRow {
  int64_t id = 0;
  OptText tax_type;
  OptText tax_category;
  OptReal amount;
  OptText bearing_method;
  OptText payment_method;
  OptText reimbursement_status;
  OptText deduction_status;
  OptText tax_measure_type;
  OptText included_in_project_balance;
  OptText source_mode;
  OptText source_record_type;
  OptText tax_record_status;
};

struct UpstreamSettlementRow {
  int64_t id = 0;
  OptReal settlement_amount;
  OptText settlement_node;
  OptText contract_source;
};

struct DownstreamSettlementRow {
  int64_t id = 0;
  std::optional<int64_t> downstream_contract_id;
  OptReal settlement_amount;
};

// Rows whose only figure is one amount: receipts, positive adjustments,
// project deductions, management-fee records (their actual_amount).
struct AmountRow {
  int64_t id = 0;
  OptReal amount;
};

struct DownstreamPaymentRow {
  int64_t id = 0;
  OptReal amount;
  OptReal fee_amount;
};

struct GuaranteeRow {
  int64_t id = 0;
  OptText direction;
  OptReal amount;
};

struct PartnerTransactionRow {
  int64_t id = 0;
  OptText direction;
  OptText direction_effect;
  OptReal amount;
};

struct TaxBearingRuleRow {
  int64_t id = 0;
  OptText tax_category;
  OptText bearing_method;
  OptText remark;
};

// Everything the management fee, the tax summary, the balance and the
// project summary read.
struct ProjectData {
  ProjectRow project;
  std::vector<TaxBearingRuleRow> tax_bearing_rules;
  std::vector<ContractRow> contracts;  // all directions
  std::vector<UpstreamInvoiceRow> upstream_invoices;
  std::vector<DownstreamInvoiceRow> downstream_invoices;
  std::vector<TaxRecordRow> tax_records;
  std::vector<AmountRow> upstream_receipts;
  std::vector<UpstreamSettlementRow> upstream_settlements;
  std::vector<DownstreamSettlementRow> downstream_settlements;
  std::vector<AmountRow> management_fee_records;  // amount = actual_amount
  std::vector<DownstreamPaymentRow> downstream_payments;
  std::vector<GuaranteeRow> guarantee_records;
  std::vector<PartnerTransactionRow> partner_transactions;
  std::vector<AmountRow> positive_adjustments;
  std::vector<AmountRow> project_deductions;
  // The local date (YYYY-MM-DD) against which the surtax reduction expiry is
  // compared; the caller reads the clock, the engine does not.
  std::string today;
};

}  // namespace app::services::calc
