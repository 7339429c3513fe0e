// The project dashboard against the balance and against SQLite alone:
//  - one project of 10,000 rows: GET .../dashboard and GET .../balance end to
//    end (they read the same rows once; the dashboard should stay within 2x);
//  - 1,000 projects of 100 rows each: every dashboard fetched one after
//    another, against SQLite running the loader's statements for each
//    project (within 2x).
//
//   build/bench/bench/bench_dashboard --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <vector>

#include "app/db/database.h"
#include "bench/support/peak_memory.h"
#include "bench/support/project_rows.h"
#include "bench/support/sqlite_floor.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

struct Fixture {
  std::unique_ptr<app::testing::TestServer> server;
  std::vector<int64_t> projects;
};

Fixture make_fixture(int64_t project_count, int64_t rows_each) {
  Fixture f;
  f.server = std::make_unique<app::testing::TestServer>();
  auto admin = app::testing::seed_company_admin(*f.server);
  f.server->client().set_token(admin.token);
  app::db::Connection c(f.server->database_path());
  app::db::Transaction tx(c);
  const int64_t unit = c.execute(
      "INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '甲方', '建设单位')", {admin.company_id});
  for (int64_t i = 0; i < project_count; ++i) {
    const int64_t p = bench_support::insert_project(c, admin.company_id, unit);
    bench_support::insert_business_rows(c, p, unit, rows_each);
    f.projects.push_back(p);
  }
  tx.commit();
  return f;
}

Fixture& large_project() {
  static Fixture f = make_fixture(1, 10000);
  return f;
}

Fixture& many_projects() {
  static Fixture f = make_fixture(1000, 100);
  return f;
}

// Each project's `tail` route, one after another over one keep-alive
// connection, as the browser fetches them.
void get_each(benchmark::State& state, Fixture& f, const char* tail) {
  httplib::Client c("127.0.0.1", f.server->port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"Authorization", "Bearer " + f.server->client().token()}};
  for (auto _ : state)
    for (int64_t p : f.projects) {
      auto res = c.Get("/api/projects/" + std::to_string(p) + tail, headers);
      if (!res || res->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
      benchmark::DoNotOptimize(res->body);
    }
  bench_support::record_peak_memory(state);
}

void BM_Dashboard10000Rows(benchmark::State& state) { get_each(state, large_project(), "/dashboard"); }
void BM_Balance10000Rows(benchmark::State& state) { get_each(state, large_project(), "/balance"); }
void BM_Dashboards1000Projects(benchmark::State& state) { get_each(state, many_projects(), "/dashboard"); }
void BM_Balances1000Projects(benchmark::State& state) { get_each(state, many_projects(), "/balance"); }

// SQLite alone (bench/support/sqlite_floor.h) for every project, on one
// pooled connection.
void BM_Sqlite1000Projects(benchmark::State& state) {
  Fixture& f = many_projects();
  for (auto _ : state) {
    app::db::Connection c = app::db::get_connection(f.server->database_path());
    double sum = 0;
    for (int64_t p : f.projects) sum += bench_support::read_project_rows(c, p);
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

BENCHMARK(BM_Dashboard10000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Balance10000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dashboards1000Projects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Balances1000Projects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Sqlite1000Projects)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
