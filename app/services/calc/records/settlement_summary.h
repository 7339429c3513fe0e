#pragma once
// The settlement summary: per counterparty, category and contract, the four
// stages of each side of a project side by side, with differences and tips.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::calc::records {

enum class Stage { Contract, Settlement, Invoice, Receipt, Payment };

// One record as it enters the summary (unit, category and contract already
// resolved by the loader).
struct SummaryRecord {
  Stage stage = Stage::Contract;
  std::string unit_name;
  std::string business_category;
  std::optional<int64_t> contract_id;  // records tied to a downstream contract by id
  std::string contract_no;
  std::string contract_name;
  std::optional<std::string> contract_external_doc_no;
  double amount = 0;
};

// Owner side: contract, settlement, invoice and receipt stages.
Json upstream_settlement_summary(const std::vector<SummaryRecord>& records);
// Subcontractor side: contract, settlement, invoice and payment stages, with
// the whole owner side's contract and settlement totals.
Json downstream_settlement_summary(const std::vector<SummaryRecord>& records, double upstream_contract_total,
                                   double upstream_settlement_total);

}  // namespace app::services::calc::records
