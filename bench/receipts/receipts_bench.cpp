// Saving owner-side receipts: POST /api/business-records end to end for the
// 10th and the 1,000th receipt of a project (appended after the others, and
// back-dated before all of them), the deduction step alone, and eight
// concurrent writers of 200 receipts each into one project, checked against
// the fee the receipts imply.
//
//   build/<dir>/bench/bench_receipts --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/db/database.h"
#include "app/services/records/receipt_deductions.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

using app::Json;
namespace records = app::services::records;

constexpr double kReceipt = 1000;

struct Fixture {
  std::unique_ptr<app::testing::TestServer> server;
  app::testing::SeededPerson admin;
  int64_t project_id = 0;
  int64_t owner_unit_id = 0;
};

// A project of the given contract amount, fee 4 % withheld by cumulative
// receipt ratio, fixed guarantee 50,000.
Fixture new_project(double contract_amount) {
  Fixture f;
  f.server = std::make_unique<app::testing::TestServer>();
  f.admin = app::testing::seed_company_admin(*f.server);
  f.server->client().set_token(f.admin.token);
  auto res = f.server->client().post(
      "/api/projects", Json{{"project_name", "回款基准项目"}, {"owner_unit_name", "甲方城投公司"},
                            {"contract_amount", contract_amount}, {"management_fee_rate", 4},
                            {"guarantee_mode", "固定金额"}, {"guarantee_amount", 50000}});
  f.project_id = res.json.value("id", int64_t{0});
  f.owner_unit_id = f.server->client().get("/api/projects/" + std::to_string(f.project_id)).json["owner_unit_id"].get<int64_t>();
  return f;
}

// A project holding `stored` receipts of 1,000 (dated 2026-01-01 on, one a
// day) with their generated rows, one per benchmark (a signed-in session
// does not outlive its idle time). The base (1e9) is never reached.
Fixture& with_receipts(const std::string& benchmark, int64_t stored) {
  static std::map<std::pair<std::string, int64_t>, Fixture> cache;
  auto it = cache.find({benchmark, stored});
  if (it != cache.end()) return it->second;
  Fixture& f = cache[{benchmark, stored}] = new_project(1e9);
  app::db::Connection c(f.server->database_path());
  app::db::Transaction tx(c, /*immediate=*/true);
  for (int64_t i = 0; i < stored; ++i)
    c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, receipt_date, receipt_method, amount) "
              "VALUES (?, ?, date('2026-01-01', ? || ' days'), '银行转账', ?)",
              {f.project_id, f.owner_unit_id, i, kReceipt});
  records::sync_project_receipt_deductions(c, f.project_id);
  tx.commit();
  return f;
}

Json receipt_body(const Fixture& f, const std::string& date) {
  return Json{{"record_type", "upstream_receipt"}, {"project_id", f.project_id}, {"record_date", date},
              {"amount", kReceipt}};
}

// Takes the saved receipt and its rows out again, and brings the other
// receipts' rows back to what they were.
void remove_saved(Fixture& f, int64_t receipt_id) {
  app::db::Connection c(f.server->database_path());
  app::db::Transaction tx(c, /*immediate=*/true);
  c.execute("DELETE FROM upstream_receipts WHERE id = ?", {receipt_id});
  c.execute("DELETE FROM management_fee_records WHERE source_receipt_id = ?", {receipt_id});
  c.execute("DELETE FROM guarantee_records WHERE source_receipt_id = ?", {receipt_id});
  c.execute("DELETE FROM tax_records WHERE source_record_type = 'upstream_receipt' AND source_record_id = ?",
            {std::to_string(receipt_id)});
  records::sync_project_receipt_deductions(c, f.project_id);
  tx.commit();
}

void save_and_remove(benchmark::State& state, const std::string& date) {
  Fixture& f = with_receipts(date, state.range(0) - 1);
  for (auto _ : state) {
    auto res = f.server->client().post("/api/business-records", receipt_body(f, date));
    if (res.status != 200) {
      state.SkipWithError(("save failed: " + res.body).c_str());
      break;
    }
    state.PauseTiming();
    remove_saved(f, res.json.value("id", int64_t{0}));
    state.ResumeTiming();
  }
}

// The n-th receipt, dated after every stored one (the usual case).
void BM_SaveReceipt(benchmark::State& state) { save_and_remove(state, "2030-01-01"); }
// The n-th receipt, dated before every stored one: every receipt moves on.
void BM_SaveBackDatedReceipt(benchmark::State& state) { save_and_remove(state, "2025-01-01"); }

// The deduction step of a save alone, for a receipt appended after the
// stored ones, in a transaction that is rolled back.
void BM_DeductionStepAlone(benchmark::State& state) {
  Fixture& f = with_receipts("step", state.range(0) - 1);
  app::db::Connection c(f.server->database_path());
  for (auto _ : state) {
    app::db::Transaction tx(c, /*immediate=*/true);
    const int64_t id =
        c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, receipt_date, amount) "
                  "VALUES (?, ?, '2030-01-01', ?)",
                  {f.project_id, f.owner_unit_id, kReceipt});
    records::resync_after_receipt_change(c, id, std::nullopt);
  }
}

// Eight clients each save 200 receipts of 1,000 into one project of
// 1,600,000: every receipt withholds 64,000 x 1,000 / 1,600,000 = 40.
void BM_EightConcurrentWriters(benchmark::State& state) {
  constexpr int kWriters = 8, kEach = 200;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f = new_project(kWriters * kEach * kReceipt);
    std::atomic<int> failures{0};
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&] {
        auto client = f.server->new_client();
        client.set_token(f.admin.token);
        for (int i = 0; i < kEach; ++i)
          if (client.post("/api/business-records", receipt_body(f, "2026-03-01")).status != 200) ++failures;
      });
    for (auto& w : writers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.PauseTiming();
    auto fees = f.server->client().get("/api/ledgers/management-fees?project_id=" + std::to_string(f.project_id));
    int wrong = 0;
    for (const auto& row : fees.json)
      if (row["actual_amount"] != 40.0) ++wrong;
    auto guarantees = f.server->client().get("/api/ledgers/guarantees?project_id=" + std::to_string(f.project_id));
    state.counters["errors"] = failures.load();
    state.counters["fee_rows"] = static_cast<double>(fees.json.size());
    state.counters["wrong_fees"] = wrong;
    state.counters["guarantee_rows"] = static_cast<double>(guarantees.json.size());
    state.counters["saves_per_s"] = kWriters * kEach / seconds;
    state.ResumeTiming();
    if (failures || wrong || fees.json.size() != size_t{kWriters * kEach} || guarantees.json.size() != 1)
      state.SkipWithError("a save failed or a derived row differs from what the receipts imply");
  }
}

}  // namespace

BENCHMARK(BM_SaveReceipt)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBackDatedReceipt)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeductionStepAlone)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightConcurrentWriters)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
