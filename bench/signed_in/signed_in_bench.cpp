// Signed-in requests against the frame: requests per second of GET
// /api/auth/me and GET /api/projects (a company with 20 projects) next to the
// same server's GET /api/health, each from 8 client threads with keep-alive
// connections, in one run. Compare items_per_second of the three rows.
//
//   build/bench/bench/bench_signed_in --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/services/projects/projects.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

constexpr int kProjects = 20;
constexpr int kClients = 8;

struct Fixture {
  app::testing::TestServer server;
  app::testing::SeededPerson admin;

  Fixture() {
    admin = app::testing::seed_company_admin(server);
    app::services::identity::CurrentUser user;
    user.user_id = admin.id;
    user.legacy_user_id = admin.id;
    user.customer_company_id = admin.company_id;
    user.role = "company_admin";
    for (int i = 0; i < kProjects; ++i)
      app::services::projects::create_project(user, app::Json{{"project_name", "项目" + std::to_string(i)},
                                                              {"owner_unit_name", "业主单位甲"}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every client thread sends `path` over its own keep-alive connection.
void send_from_clients(benchmark::State& state, const std::string& path, bool signed_in) {
  auto& f = fixture();
  httplib::Client c("127.0.0.1", f.server.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers headers;
  if (signed_in) headers.emplace("Authorization", "Bearer " + f.admin.token);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get(path, headers);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = r->body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_Health(benchmark::State& state) { send_from_clients(state, "/api/health", false); }
void BM_AuthMe(benchmark::State& state) { send_from_clients(state, "/api/auth/me", true); }
void BM_Projects20(benchmark::State& state) { send_from_clients(state, "/api/projects", true); }

}  // namespace

BENCHMARK(BM_Health)->Threads(kClients)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_AuthMe)->Threads(kClients)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Projects20)->Threads(kClients)->MinTime(3.0)->UseRealTime();
BENCHMARK_MAIN();
