#pragma once
// The rules of the business sections (the eight entry screens of a
// project's upstream and downstream business): the warning light of a
// record about to be saved, the status of every stored record, the final
// settlement entered as a cumulative figure, the downstream contract label
// and the section summary. Plain values in, plain values out; the service
// (services/records/business_sections) loads the figures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace app::services::calc::records {

enum class SectionKind {
  UpstreamContract,
  UpstreamInvoice,
  UpstreamReceipt,
  UpstreamSettlement,
  DownstreamContract,
  DownstreamInvoice,
  DownstreamPayment,
  DownstreamSettlement,
};

struct Section {
  const char* key;                  // "upstream-receipt", ...
  SectionKind kind;
  bool upstream;
  const char* record_type;          // business record type; nullptr for settlements
  const char* confirmation_module;  // contracts, invoices, receipts, payments, settlements
  bool is_settlement() const { return record_type == nullptr; }
  bool is_contract() const { return kind == SectionKind::UpstreamContract || kind == SectionKind::DownstreamContract; }
  // Downstream invoices, payments and settlements: tied to one downstream contract.
  bool needs_contract() const { return !upstream && !is_contract(); }
};
// nullptr for a key outside the eight.
const Section* find_section(std::string_view key);

// ---- running totals of a project (live rows, each sum rounded to cents)

struct ContractSums {
  double contract_amount = 0;
  double settlement = 0;
  double invoice = 0;
  double payment = 0;
};
struct ProjectTotals {
  double upstream_contract = 0;
  double downstream_contract = 0;
  double upstream_settlement = 0;  // final adjustments included
  double downstream_settlement = 0;
  double upstream_invoice = 0;
  double downstream_invoice = 0;
  double downstream_payment = 0;
  std::map<int64_t, ContractSums> by_contract;  // key: downstream contract id, 0 without one
  double available_balance = 0;
  // Zero sums for a contract without records.
  ContractSums contract(std::optional<int64_t> id) const;
};

// ---- warnings and statuses

inline constexpr const char* TONE_NORMAL = "normal";
inline constexpr const char* TONE_YELLOW = "yellow";
inline constexpr const char* TONE_RED = "red";
inline constexpr const char* TONE_BLUE = "blue";

struct Warning {
  std::string tone = TONE_NORMAL;
  std::vector<std::string> reasons;
};

// A record about to be saved.
struct Candidate {
  double amount = 0;  // for a final settlement: the adjustment (cumulative - process total)
  double fee = 0;
  std::optional<int64_t> contract_id;
  double old_amount = 0;  // the edited record's stored amount and fee (0 for a new one)
  double old_fee = 0;
  bool is_final = false;
};
Warning candidate_warning(const Section& section, const ProjectTotals& totals, const Candidate& candidate);

struct RowStatus {
  std::string status = "正常";
  std::string tone = TONE_NORMAL;
  std::vector<std::string> reasons;
};
// A stored record other than a final settlement.
RowStatus effective_status(const Section& section, const ProjectTotals& totals, std::optional<int64_t> contract_id);
// A stored final settlement: 最终调增 / 最终调减 / 最终无调整.
RowStatus final_settlement_status(double adjustment, double cumulative);

// ---- final settlement as a cumulative figure

// The adjustment stored for a final settlement: cumulative - process total,
// rounded to cents.
double final_adjustment(double cumulative, double process_total);
// "最终累计结算金额：{cumulative}；结算调整额：{adjustment}；结算依据：{basis}".
std::string final_settlement_note(double cumulative, double adjustment, const std::string& basis);
// The cumulative amount written in a note, nullopt when the note holds none.
std::optional<double> cumulative_from_note(std::string_view note);
// The preview's `settlement_calculation`.
Json settlement_calculation(double process_total, double cumulative, double provisional_contract_amount);
// The settlement's confirmation status for an entry basis ("本期结算文件"
// when empty).
std::string settlement_confirmation_status(const std::string& basis, bool upstream);

// ---- downstream contracts and summaries

struct ContractDescriptor {
  int64_t id = 0;
  std::optional<int64_t> unit_id;
  std::string unit_name;
  std::string contract_type;     // category
  std::string contract_content;  // name
  std::string external_doc_no;   // document number, else the contract number
  double amount = 0;
};
// "{doc}｜{unit}｜{type}[｜{content}]｜合同金额：{amount} 元".
std::string display_name(const ContractDescriptor& contract);
Json to_json(const ContractDescriptor& contract);

// An invoice's tax-exclusive amount and tax, each rounded to cents (the tax
// from the unrounded exclusive amount).
struct InvoiceAmounts {
  double tax_exclusive = 0;
  double tax = 0;
};
InvoiceAmounts invoice_amounts(double amount, double rate);

// A stored row as the summary counts it.
struct SummaryRow {
  double amount = 0;  // the effective (stored) amount
  double fee = 0;
  double tax_exclusive = 0;
  double tax = 0;
  std::optional<int64_t> contract_id;
  std::string unit_name;
};
// `record_count`, `amount`, `fee_amount`, `tax_exclusive_amount`,
// `tax_amount`, `by_contract` (in order of first appearance, labelled by the
// contract's display name) and `by_unit` ("未填写单位" for no unit).
Json section_summary(const std::vector<SummaryRow>& rows, const std::vector<ContractDescriptor>& contracts);

}  // namespace app::services::calc::records
