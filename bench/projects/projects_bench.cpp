// Listing the projects of a company that holds 10,000 projects (each with its
// five tax-bearing rules, four archive rows, five exception rows and an
// upstream contract), and reading one project with its settings: through the
// service and end to end over HTTP. The list runs a fixed number of queries
// whatever the number of projects: the projects with their four party units
// joined, then one query each for the rules, fee plans, archive rows and
// upstream contracts of all listed projects.
//
//   build/bench/bench/bench_projects --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include "app/db/database.h"
#include "app/services/projects/projects.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

// Builds one shared company of 10,000 projects in a test server's database and times listing them
// and reading one, both through the service calls and over HTTP. The fixture is built lazily by
// whichever benchmark first calls fixture() and is then reused by all four, so its setup stays
// outside every timed loop. Three projects go through create_project; the other 9,997 copy the
// last of them column by column with direct SQL, together with their rules, archive, exception,
// fee plan and contract rows. The HTTP benchmarks rely on the token set on the server's client in
// the constructor.
constexpr int kProjects = 10000;

struct Fixture {
  app::testing::TestServer server;
  app::testing::SeededPerson admin;
  // Filled in by hand as the seeded company admin, so service calls can run without going through
  // a request.
  app::services::identity::CurrentUser user;
  // Ends up as the id of the third service-made project; it is both the template for the bulk rows
  // and the project read by the read benchmarks.
  int64_t some_project = 0;

  Fixture() {
    admin = app::testing::seed_company_admin(server);
    user.user_id = admin.id;
    user.legacy_user_id = admin.id;
    user.customer_company_id = admin.company_id;
    user.role = "company_admin";
    server.client().set_token(admin.token);
    // A few through the service, the rest written in bulk with the same shape.
    for (int i = 0; i < 3; ++i)
      some_project = app::services::projects::create_project(
                         user, app::Json{{"project_name", "样板项目" + std::to_string(i)},
                                         {"owner_unit_name", "业主单位甲"},
                                         {"management_fee_method", "分期扣完"},
                                         {"management_fee_trigger", "前3期扣完"}})
                         .id;
    // One immediate transaction around all the bulk inserts, committed only at the end, so the
    // whole set of rows lands in a single commit.
    app::db::Connection conn(server.database_path());
    app::db::Transaction tx(conn, true);
    auto tmpl = conn.fetch_one("SELECT * FROM projects WHERE id = ?", {some_project});
    std::string cols, marks;
    app::db::Params base;
    // Gathers every template column except id, project_no and project_name. With two columns this
    // gives ", a, b" and ", ?, ?", which are appended after the two leading names and placeholders
    // of the insert.
    for (size_t c = 0; c < tmpl->size(); ++c) {
      const std::string& name = tmpl->columns()[c];
      if (name == "id" || name == "project_no" || name == "project_name") continue;
      cols += ", " + name;
      marks += ", ?";
      base.push_back((*tmpl)[c]);
    }
    // The template's owner unit is reused as the counterparty of each bulk project's upstream
    // contract.
    int64_t unit = tmpl->get_int("owner_unit_id");
    for (int i = 0; i < kProjects - 3; ++i) {
      // Project numbers B100000 to B109996 and numbered names keep every bulk row distinct in the
      // three skipped columns.
      app::db::Params p = {"B" + std::to_string(100000 + i), "批量项目" + std::to_string(i)};
      p.insert(p.end(), base.begin(), base.end());
      // The id returned by this insert keys all of this project's child rows below.
      int64_t id = conn.execute("INSERT INTO projects (project_no, project_name" + cols + ") VALUES (?, ?" + marks + ")", p);
      conn.execute("INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance) "
                   "VALUES (?, '增值税', '项目承担', '是'), (?, '附加税', '项目承担', '是'), (?, '企业所得税', '公司承担', '否'), "
                   "(?, '印花税', '项目承担', '是'), (?, '其他税费', '项目承担', '是')",
                   {id, id, id, id, id});
      conn.execute("INSERT INTO archive_records (project_id, document_name, archive_status) VALUES "
                   "(?, '中标文件', '未交回'), (?, '合同文件', '已交回'), (?, '结算文件', '未交回'), (?, '验收文件', '未交回')",
                   {id, id, id, id});
      conn.execute("INSERT INTO project_exceptions (project_id, exception_type, is_occurred, is_handled) VALUES "
                   "(?, '行政处罚', '否', '否'), (?, '甲方约谈', '否', '否'), (?, '公司仲裁', '否', '否'), "
                   "(?, '公司诉讼', '否', '否'), (?, '农民工账户冻结', '否', '否')",
                   {id, id, id, id, id});
      // Three fee plans of 30, 30 and 40 per cent, triggered by receipt numbers 1 to 3.
      conn.execute("INSERT INTO management_fee_deduction_plans (project_id, plan_order, plan_name, deduct_type, "
                   "deduct_value, trigger_type, trigger_value) VALUES (?, 1, '第1期管理费扣留', '比例', 30, '按回款序号', 1), "
                   "(?, 2, '第2期管理费扣留', '比例', 30, '按回款序号', 2), (?, 3, '第3期管理费扣留', '比例', 40, '按回款序号', 3)",
                   {id, id, id});
      conn.execute("INSERT INTO contracts (project_id, direction, contract_no, counterparty_unit_id, amount_tax_included) "
                   "VALUES (?, '对上', ?, ?, 1000000.5)",
                   {id, "C" + std::to_string(i), unit});
    }
    tx.commit();
  }
};

Fixture& fixture() {
  // A function-local static, so the fixture is built once on first use and lives for the whole
  // process.
  static Fixture f;
  return f;
}

void BM_ListProjectsService(benchmark::State& state) {
  auto& f = fixture();
  size_t n = 0;
  for (auto _ : state) {
    auto list = app::services::projects::list_projects(f.user);
    n = list.size();
    benchmark::DoNotOptimize(list);
  }
  // Reports the size of the list from the last iteration.
  state.counters["projects"] = static_cast<double>(n);
}
BENCHMARK(BM_ListProjectsService)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListProjectsHttp(benchmark::State& state) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = f.server.client().get("/api/projects");
    if (res.status != 200) state.SkipWithError("list failed");
    bytes = res.body.size();
  }
  // Size of the last response body, in units of 1e6 bytes.
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListProjectsHttp)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadProjectService(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(app::services::projects::read_project(f.user, f.some_project));
}
// No fixed iteration count here, so the library chooses how many reads to run.
BENCHMARK(BM_ReadProjectService)->Unit(benchmark::kMicrosecond);

void BM_ReadProjectHttp(benchmark::State& state) {
  auto& f = fixture();
  std::string path = "/api/projects/" + std::to_string(f.some_project);
  for (auto _ : state) {
    auto res = f.server.client().get(path);
    if (res.status != 200) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadProjectHttp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
