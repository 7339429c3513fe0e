#pragma once
// The system tax lines that follow their sources, one implementation for
// every caller: the stamp-tax line of a contract, the output/input VAT line
// of an invoice, the comprehensive-package accrual of a receipt, and the
// start-up pass over all system-rate contracts.
//
// Each function works on the caller's connection (inside the caller's
// transaction when one is open). Stored amounts are rounded with
// money_to_float (decimal half-up: 1,150 x 0.0003 -> 0.35), stored rates
// with rate_to_float.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "app/db/database.h"

namespace app::services::taxes {

// The stamp rate of a contract at save time. `rate_source` "manual" with a
// given rate: that rate normalised (field "印花税税率"); otherwise "system":
// the company setting for (direction as sent, category) — its rate (null as
// 0) when enabled, 0 when disabled — else the built-in default rate (none as
// 0), else for a project without company the legacy rate, else 0.
struct StampRate {
  double rate = 0;
  std::string source;  // "manual" or "system"
  double amount = 0;   // money_to_float(amount_tax_included x rate)
};
StampRate contract_stamp_rate_at_save(db::Connection& conn, int64_t project_id, const std::string& direction,
                                      const std::string& business_category, double amount_tax_included,
                                      const std::string& rate_source, const Json& manual_rate);

// Brings the contract's stamp rate, amount and stamp-tax line up to date; a
// missing or deleted contract has its lines voided. A user's correction
// survives while the generated values stay the same.
void sync_contract_stamp_tax(db::Connection& conn, int64_t contract_id);
// `record_type`: "upstream_invoice" or "downstream_invoice". A missing or
// deleted invoice, or a tax amount of 0, voids the line.
void sync_invoice_tax(db::Connection& conn, const std::string& record_type, int64_t invoice_id);
// The "综合税费计提" line of a receipt in comprehensive-package mode (rate
// from the one package-rate resolver); voided otherwise.
void sync_comprehensive_tax_accrual_for_receipt(db::Connection& conn, int64_t receipt_id);
// Voids the system lines of one source (and one tax type when given).
void void_source_tax_records(db::Connection& conn, const std::string& source_record_type, int64_t source_id,
                             const std::optional<std::string>& tax_type = std::nullopt);
// Start-up pass: every live contract whose rate source is "system" or empty,
// in id order, in one transaction, on the given database (default: the
// main database when no request is running). Answers the number synced.
int sync_all_system_contract_stamp_taxes(const std::optional<std::filesystem::path>& database = std::nullopt);
// The same for one project's contracts, on the caller's connection (a project
// back from the recycle bin gets the lines the pass voided while it was there).
int sync_project_system_contract_stamp_taxes(db::Connection& conn, int64_t project_id);

}  // namespace app::services::taxes
