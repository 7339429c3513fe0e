// The project balance at 1,000 / 10,000 / 100,000 business rows: GET
// /api/projects/{id}/balance end to end, the compute alone, load + compute,
// and SQLite alone running the loader's statements over the same rows; peak
// memory (max RSS of the process) is reported as a counter. Run each size
// alone (--benchmark_filter=/100000) for the peak of that size.
//
//   build/<dir>/bench/bench_balance --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <memory>

#include "app/core/clock.h"
#include "app/db/database.h"
#include "app/services/calc/balance.h"
#include "app/services/taxes/loader.h"
#include "bench/support/peak_memory.h"
#include "bench/support/project_rows.h"
#include "bench/support/sqlite_floor.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

namespace calc = app::services::calc;

struct Fixture {
  std::unique_ptr<app::testing::TestServer> server;
  app::testing::SeededPerson admin;
  int64_t project_id = 0;
};

// The project's rows: bench/support/project_rows.h.
Fixture& fixture(int64_t rows) {
  static std::map<int64_t, Fixture> cache;
  auto it = cache.find(rows);
  if (it != cache.end()) return it->second;
  Fixture& f = cache[rows];
  f.server = std::make_unique<app::testing::TestServer>();
  f.admin = app::testing::seed_company_admin(*f.server);
  f.server->client().set_token(f.admin.token);
  app::db::Connection c(f.server->database_path());
  app::db::Transaction tx(c);
  const int64_t unit = c.execute(
      "INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '甲方', '建设单位')", {f.admin.company_id});
  f.project_id = bench_support::insert_project(c, f.admin.company_id, unit);
  bench_support::insert_business_rows(c, f.project_id, unit, rows);
  tx.commit();
  return f;
}

void BM_BalanceEndToEnd(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::string path = "/api/projects/" + std::to_string(f.project_id) + "/balance";
  for (auto _ : state) {
    auto res = f.server->client().get(path);
    if (res.status != 200) state.SkipWithError("balance failed");
    benchmark::DoNotOptimize(res.body);
  }
  bench_support::record_peak_memory(state);
}

void BM_LoadAndCompute(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    app::db::Connection c = app::db::get_connection(f.server->database_path());
    auto data = app::services::taxes::load_project_data(c, f.project_id, "2030-01-01");
    auto fee = calc::calculate_management_fee(data);
    auto summary = calc::calculate_tax_summary(data, fee);
    benchmark::DoNotOptimize(calc::calculate_project_balance(data, summary, calc::calculate_tax_package(data)));
  }
  bench_support::record_peak_memory(state);
}

void BM_ComputeOnly(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  app::db::Connection c(f.server->database_path());
  auto data = app::services::taxes::load_project_data(c, f.project_id, "2030-01-01");
  for (auto _ : state) {
    auto fee = calc::calculate_management_fee(data);
    auto summary = calc::calculate_tax_summary(data, fee);
    benchmark::DoNotOptimize(calc::calculate_project_balance(data, summary, calc::calculate_tax_package(data)));
  }
}

// SQLite alone (bench/support/sqlite_floor.h) over the same project, on a
// pooled connection like the service, so neither side pays for opening one.
void BM_SqliteSameQueries(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    app::db::Connection c = app::db::get_connection(f.server->database_path());
    benchmark::DoNotOptimize(bench_support::read_project_rows(c, f.project_id));
  }
}

}  // namespace

BENCHMARK(BM_BalanceEndToEnd)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndCompute)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSameQueries)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
