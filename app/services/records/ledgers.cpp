#include "app/services/records/ledgers.h"

#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/projects/guards.h"

namespace app::services::records {

namespace {

struct LedgerType {
  const char* key;
  const char* table;
  const char* confirmation_module;
  bool generic;  // served by the generic list, update and delete routes
};

constexpr LedgerType LEDGER_TYPES[] = {
    {"tax-records", "tax_records", "tax_records", true},
    {"management-fees", "management_fee_records", "management_fees", true},
    {"guarantees", "guarantee_records", "guarantees", true},
    {"partner-transactions", "project_partner_transactions", "partner_transactions", true},
    {"partner-transactions-v2", "project_partner_transactions", "partner_transactions", false},
    {"penalties", "project_penalties", "penalties", true},
    {"deductions", "project_deductions", "deductions", true},
    {"positive-adjustments", "project_positive_adjustments", "positive_adjustments", true},
};

const LedgerType& generic_type(const std::string& key) {
  for (const auto& t : LEDGER_TYPES)
    if (key == t.key && t.generic) return t;
  throw ApiError(404, "台账类型不存在");
}

}  // namespace

Json list_ledger(const identity::CurrentUser& user, const std::string& ledger_type, int64_t project_id) {
  const LedgerType& t = generic_type(ledger_type);
  projects::ensure_project_exists(project_id, user, "VIEW");
  auto conn = db::get_connection();
  const std::string key = t.key;
  std::string sql;
  if (key == "management-fees" || key == "guarantees")
    sql = std::string("SELECT l.*, r.amount AS source_receipt_amount, r.receipt_date AS source_receipt_date FROM ") +
          t.table +
          " l LEFT JOIN upstream_receipts r ON r.id = l.source_receipt_id AND r.is_deleted = 0 "
          "WHERE l.project_id = ? AND l.is_deleted = 0 ORDER BY l.id";
  else
    sql = std::string("SELECT * FROM ") + t.table + " WHERE project_id = ? AND is_deleted = 0 ORDER BY id";
  Json out = Json::array();
  for (const auto& r : conn.fetch_all(sql, {project_id})) out.push_back(r.to_json());
  return out;
}

}  // namespace app::services::records
