// Four people entering receipts on one project at the same time: no receipt
// is lost and the generated rows match the receipts afterwards.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

TEST_F(RecordsApi, ConcurrentReceiptsKeepDeductionsConsistent) {
  const int64_t a = create_project("并发回款项目");
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> statuses(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto c = server_.new_client();
      c.set_token(admin_.token);
      for (int i = 0; i < kEach; ++i)
        statuses[t].push_back(c.post("/api/business-records", {{"record_type", "upstream_receipt"},
                                                               {"project_id", a},
                                                               {"record_date", "2026-01-15"},
                                                               {"amount", 50000}})
                                  .status);
    });
  for (auto& th : threads) th.join();
  for (const auto& s : statuses)
    for (int status : s) EXPECT_EQ(status, 200);

  auto list = client().get("/api/business-records?project_id=" + std::to_string(a));
  ASSERT_EQ(list.json.size(), size_t{kThreads * kEach});
  // 20 receipts of 50,000 = 1,000,000 = the base: each withholds
  // 40,000 x 50,000 / 1,000,000 = 2,000, together the whole 40,000.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), size_t{kThreads * kEach});
  std::map<int64_t, int> per_receipt;
  double total = 0;
  for (const auto& f : fees) {
    per_receipt[f["source_receipt_id"].get<int64_t>()] += 1;
    total += f["actual_amount"].get<double>();
    EXPECT_EQ(f["actual_amount"], 2000.0);
  }
  EXPECT_EQ(per_receipt.size(), size_t{kThreads * kEach});
  EXPECT_DOUBLE_EQ(total, 40000);
  // One guarantee row of 50,000, on the first receipt.
  Json guarantees = ledger("guarantees", a);
  ASSERT_EQ(guarantees.size(), 1u);
  EXPECT_EQ(guarantees[0]["amount"], 50000.0);
  EXPECT_EQ(guarantees[0]["receipt_sequence"], 1);
}
