/*
 * Seeds one worked project for a company by writing rows straight into the test server's database
 * file through a database connection, with no API call involved. It creates an owner unit, then
 * the project owned by that unit, then the project's invoices, tax record, receipts, fee,
 * guarantee and payment rows. It returns the project id and unit id, so tests can ask the API for
 * figures computed from these rows.
 */
#include "tests/support/project_fixtures.h"

#include "app/db/database.h"

namespace app::testing {

SeededProject seed_general_project(TestServer& server, int64_t company_id, const std::string& project_name) {
  db::Connection c(server.database_path());
  // The unit is inserted first because the project, the invoices, the receipts and the payment all
  // take its id as owner, payer or downstream unit.
  const int64_t unit = c.execute(
      "INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '甲方城投公司', '建设单位')", {company_id});
  const int64_t p = c.execute(
      "INSERT INTO projects (customer_company_id, project_name, owner_unit_id, contract_amount, "
      "management_fee_rate, management_fee_calc_method) VALUES (?, ?, ?, 1000000, 0.03, '固定比例')",
      {company_id, project_name, unit});
  c.execute("INSERT INTO upstream_invoices (project_id, owner_unit_id, invoice_type, amount_tax_included, tax_rate) "
            "VALUES (?, ?, '专票', 1090000, 0.09)",
            {p, unit});
  c.execute("INSERT INTO downstream_invoices (project_id, unit_id, downstream_contract_id, invoice_type, "
            "amount_tax_included, tax_rate, is_deductible) VALUES (?, ?, 1, '专票', 545000, 0.09, '是')",
            {p, unit});
  c.execute("INSERT INTO tax_records (project_id, tax_type, amount, source_record_type, bearing_method, "
            "payment_method, reimbursement_status) VALUES (?, '预缴增值税', 20000, 'actual_prepayment', "
            "'项目承担', '公司直接缴纳', '不适用')",
            {p});
  // Two live receipts of 500,000 and 300,000, so 800,000 is received in all.
  for (double amount : {500000.0, 300000.0})
    c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, amount) VALUES (?, ?, ?)", {p, unit, amount});
  c.execute("INSERT INTO management_fee_records (project_id, actual_amount) VALUES (?, 24000)", {p});
  c.execute("INSERT INTO guarantee_records (project_id, direction, amount) VALUES (?, '扣留', 10000)", {p});
  c.execute("INSERT INTO downstream_payments (project_id, unit_id, downstream_contract_id, payment_purpose, amount, "
            "fee_amount) VALUES (?, ?, 1, '工程款', 400000, 20)",
            {p, unit});
  // This receipt has is_deleted = 1. A total that counted it would differ from the expected
  // figures by exactly 999.
  c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, amount, is_deleted) VALUES (?, ?, 999, 1)",
            {p, unit});
  // The values follow SeededProject's field order: project id first, then owner_unit_id.
  return {p, unit};
}

}  // namespace app::testing
