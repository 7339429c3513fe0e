// The complete export of 200 projects of 1,000 business rows each, through
// the routes as the front end calls them: the multi-project summary workbook
// in one request (POST /api/reports/project-package.xlsx with 200 ids), and
// the complete 26-sheet workbook of every project one request after another.
// Peak memory (max RSS of the process) is reported as a counter; run each
// benchmark alone (--benchmark_filter=...) for its own peak.
//
//   build/<dir>/bench/bench_exports --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>

#include "app/db/database.h"
#include "bench/support/peak_memory.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

// 200 projects of 1,000 rows each give 200,000 business rows plus 400 contracts, all inserted in
// one transaction.
constexpr int kProjects = 200;
constexpr int kRowsPerProject = 1000;

// Both benchmarks share this through the static in fixture(), so the data is built once per
// process.
struct Fixture {
  std::unique_ptr<app::testing::TestServer> server;
  app::testing::SeededPerson admin;
  std::vector<int64_t> project_ids;
};

// Each project: rows spread over receipts, invoices on both sides, payments,
// tax records, fee and guarantee records, with two contracts.
Fixture& fixture() {
  static Fixture f;
  // A set server marks the fixture as built. Later calls return the same data without inserting
  // again.
  if (f.server) return f;
  f.server = std::make_unique<app::testing::TestServer>();
  f.admin = app::testing::seed_company_admin(*f.server);
  f.server->client().set_token(f.admin.token);
  app::db::Connection c(f.server->database_path());
  // A single transaction around all inserts, so the whole data set is committed together at the
  // end.
  app::db::Transaction tx(c);
  const int64_t unit = c.execute(
      "INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '甲方', '建设单位')", {f.admin.company_id});
  for (int n = 0; n < kProjects; ++n) {
    // Project numbers run from P-1000 to P-1199. Each project has a contract amount of 1e8 and a
    // management fee rate of 0.03.
    const int64_t p = c.execute(
        "INSERT INTO projects (customer_company_id, project_no, project_name, owner_unit_id, contract_amount, "
        "management_fee_rate) VALUES (?, ?, ?, ?, 1e8, 0.03)",
        {f.admin.company_id, "P-" + std::to_string(1000 + n), "项目" + std::to_string(n), unit});
    f.project_ids.push_back(p);
    // Only the downstream contract's id is kept, because downstream invoices and payments refer to
    // it. No row refers to the upstream contract inserted next.
    const int64_t contract = c.execute(
        "INSERT INTO contracts (project_id, direction, contract_no, contract_date, counterparty_unit_id, "
        "amount_tax_included) VALUES (?, '对下', 'D-1', '2024-01-01', ?, 5e7)",
        {p, unit});
    c.execute("INSERT INTO contracts (project_id, direction, contract_no, contract_date, counterparty_unit_id, "
              "amount_tax_included) VALUES (?, '对上', 'U-1', '2024-01-01', ?, 1e8)",
              {p, unit});
    for (int i = 0; i < kRowsPerProject; ++i) {
      // Months cycle through 10 to 12 and days through 10 to 28. For example, i = 25 gives
      // "2024-11-16".
      const std::string day = "2024-" + std::to_string(10 + i % 3) + "-" + std::to_string(10 + i % 19);
      // Rows rotate through six kinds by i % 6. Each project therefore gets 167 receipts, 167
      // upstream invoices, 167 downstream invoices, 167 payments, and 166 each of tax and
      // guarantee records.
      switch (i % 6) {
        case 0: c.execute("INSERT INTO upstream_receipts (project_id, receipt_date, payer_unit_id, amount) VALUES (?, ?, ?, ?)",
                          {p, day, unit, 1000.0 + i % 97}); break;
        case 1: c.execute("INSERT INTO upstream_invoices (project_id, invoice_date, owner_unit_id, invoice_type, "
                          "amount_tax_included, tax_rate) VALUES (?, ?, ?, '专票', ?, 0.09)", {p, day, unit, 1090.0 + i % 89}); break;
        case 2: c.execute("INSERT INTO downstream_invoices (project_id, invoice_date, unit_id, downstream_contract_id, "
                          "invoice_type, amount_tax_included, tax_rate, is_deductible) VALUES (?, ?, ?, ?, '专票', ?, 0.13, '是')",
                          {p, day, unit, contract, 565.0 + i % 83}); break;
        case 3: c.execute("INSERT INTO downstream_payments (project_id, payment_date, unit_id, downstream_contract_id, "
                          "payment_purpose, amount, fee_amount) VALUES (?, ?, ?, ?, '工程款', ?, 1.5)",
                          {p, day, unit, contract, 500.0 + i % 79}); break;
        case 4: c.execute("INSERT INTO tax_records (project_id, tax_date, tax_type, amount) VALUES (?, ?, '水利基金', ?)",
                          {p, day, 1.0 + i % 7}); break;
        default: c.execute("INSERT INTO guarantee_records (project_id, record_date, direction, amount) VALUES (?, ?, '扣留', ?)",
                           {p, day, 30.0 + i % 11}); break;
      }
    }
  }
  tx.commit();
  return f;
}

void BM_SummaryWorkbookOf200Projects(benchmark::State& state) {
  Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // All 200 ids go in one request, so the timing covers a single summary workbook over every
    // project.
    auto res = f.server->client().post("/api/reports/project-package.xlsx", {{"project_ids", f.project_ids}});
    // A failed request passes its response body as the skip message.
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    bytes = res.body.size();
  }
  // Size of the last iteration's workbook. With Iterations(1) that is the only one.
  state.counters["workbook_kb"] = static_cast<double>(bytes) / 1024.0;
  bench_support::record_peak_memory(state);
}
BENCHMARK(BM_SummaryWorkbookOf200Projects)->Unit(benchmark::kSecond)->Iterations(1);

void BM_CompleteWorkbooksOf200ProjectsInTurn(benchmark::State& state) {
  Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset in each iteration so the counter reflects one full pass of 200 requests.
    bytes = 0;
    for (int64_t id : f.project_ids) {
      // One id per request, so each response is a single project's complete workbook.
      auto res = f.server->client().post("/api/reports/project-package.xlsx", {{"project_ids", {id}}});
      if (res.status != 200) state.SkipWithError(res.body.c_str());
      bytes += res.body.size();
    }
  }
  // Total bytes of all 200 workbooks, in MiB.
  state.counters["total_mb"] = static_cast<double>(bytes) / 1024.0 / 1024.0;
  bench_support::record_peak_memory(state);
}
BENCHMARK(BM_CompleteWorkbooksOf200ProjectsInTurn)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
