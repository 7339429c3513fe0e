// A bill of 20,000 lines under 200 headings as an uploaded workbook (about
// 5 MB of xlsx with varied, barely compressible names): reading and
// recognising it (the preview), and the whole import through the routes
// (preview, then confirmation with the previewed rows). Peak memory (max RSS
// of the process) is reported as a counter; run each benchmark alone
// (--benchmark_filter=...) for its own peak.
//
//   build/<dir>/bench/bench_planning --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "app/core/crypto.h"
#include "app/services/planning/bill_rows.h"
#include "app/services/planning/import_template.h"
#include "bench/support/peak_memory.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

namespace {

constexpr int kLines = 20000;
constexpr int kLinesPerHeading = 100;

// Headings coded 1, 2, ... and lines coded 1.1, 1.2, ... with long names of
// random characters (as long bills' descriptions are), so that the package
// stays about 5 MB instead of shrinking to nothing.
std::string random_chinese(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> pick(0, 2999);
  std::string out;
  for (int i = 0; i < n; ++i) {
    const int c = 0x4E00 + pick(rng);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

const std::string& workbook_base64() {
  static const std::string b64 = [] {
    std::mt19937 rng(20251215);
    std::uniform_int_distribution<int> digit(0, 999999);
    const char* names[] = {"C30商品混凝土 有梁板", "现浇构件钢筋 HRB400", "蒸压加气混凝土砌块墙", "SBS改性沥青防水卷材",
                           "电力电缆 YJV-4×95+1×50", "PPR给水管 De25", "内墙乳胶漆 两遍", "防滑地砖 600×600"};
    std::vector<app::services::planning::PlainLine> lines;
    for (int i = 0; i < kLines; ++i) {
      const int h = i / kLinesPerHeading + 1;
      if (i % kLinesPerHeading == 0) lines.push_back({std::to_string(h), "分部工程" + std::to_string(h), "", 0, 0});
      std::string name = std::string(names[i % 8]) + " 部位" + std::to_string(digit(rng)) + " " + random_chinese(rng, 110);
      lines.push_back({std::to_string(h) + "." + std::to_string(i % kLinesPerHeading + 1), name, "m3",
                       1 + digit(rng) / 1000.0, 10 + digit(rng) / 100.0});
    }
    return app::base64_encode(app::services::planning::build_planning_xlsx(lines));
  }();
  return b64;
}

void BM_PreviewTwentyThousandLines(benchmark::State& state) {
  const std::string& b64 = workbook_base64();
  for (auto _ : state) {
    auto preview = app::services::planning::preview_v4_planning_xlsx(b64);
    benchmark::DoNotOptimize(preview.rows.data());
    if (!preview.can_confirm) state.SkipWithError("the preview found errors");
  }
  state.counters["xlsx_mb"] = static_cast<double>(b64.size()) * 3 / 4 / (1 << 20);
  bench_support::record_peak_memory(state);
}
BENCHMARK(BM_PreviewTwentyThousandLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportTwentyThousandLinesThroughTheRoutes(benchmark::State& state) {
  app::testing::TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  auto& client = server.client();
  client.set_token(admin.token);
  const int64_t pid = client.post("/api/projects", app::Json{{"project_name", "大清单"}, {"owner_unit_name", "业主"}}).json["id"];
  const std::string base = "/api/planning/" + std::to_string(pid);
  for (auto _ : state) {
    auto preview = client.post(base + "/blocks/xlsx-preview", app::Json{{"content_base64", workbook_base64()}});
    auto confirm = client.post(base + "/blocks/xlsx-confirm", app::Json{{"rows", preview.json["rows"]},
                                                                        {"preview_token", preview.json["preview_token"]},
                                                                        {"replace", true}});
    if (confirm.status != 200) state.SkipWithError(confirm.body.c_str());
  }
  bench_support::record_peak_memory(state);
}
BENCHMARK(BM_ImportTwentyThousandLinesThroughTheRoutes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
