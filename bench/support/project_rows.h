#pragma once
// Business rows of one project for the benchmarks, spread over the tables the
// balance reads: receipts, invoices, payments, tax records, fee records. The
// project takes a management fee, so its income share is below 1 and every
// upstream invoice is also split at its share (the general path of the
// income tax). Runs on the caller's connection (inside its transaction).
#include <cstdint>

#include "app/db/database.h"

namespace bench_support {

// A project of the company with its owner unit; answers the project id.
inline int64_t insert_project(app::db::Connection& c, int64_t company_id, int64_t unit) {
  return c.execute(
      "INSERT INTO projects (customer_company_id, project_name, owner_unit_id, contract_amount, management_fee_rate) "
      "VALUES (?, 'p', ?, 1e8, 0.03)",
      {company_id, unit});
}

inline void insert_business_rows(app::db::Connection& c, int64_t p, int64_t unit, int64_t rows) {
  for (int64_t i = 0; i < rows; ++i) {
    switch (i % 6) {
      case 0: c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, amount) VALUES (?, ?, ?)",
                        {p, unit, 1000.0 + i % 97}); break;
      case 1: c.execute("INSERT INTO upstream_invoices (project_id, owner_unit_id, invoice_type, amount_tax_included, "
                        "tax_rate) VALUES (?, ?, '专票', ?, 0.09)", {p, unit, 1090.0 + i % 89}); break;
      case 2: c.execute("INSERT INTO downstream_invoices (project_id, unit_id, downstream_contract_id, invoice_type, "
                        "amount_tax_included, tax_rate, is_deductible) VALUES (?, ?, 1, '专票', ?, 0.13, '是')",
                        {p, unit, 565.0 + i % 83}); break;
      case 3: c.execute("INSERT INTO downstream_payments (project_id, unit_id, downstream_contract_id, payment_purpose, "
                        "amount, fee_amount) VALUES (?, ?, 1, '工程款', ?, 1.5)", {p, unit, 500.0 + i % 79}); break;
      case 4: c.execute("INSERT INTO tax_records (project_id, tax_type, amount) VALUES (?, '水利基金', ?)",
                        {p, 1.0 + i % 7}); break;
      default: c.execute("INSERT INTO management_fee_records (project_id, actual_amount) VALUES (?, ?)",
                         {p, 30.0 + i % 11}); break;
    }
  }
}

}  // namespace bench_support
