// A change, its checks and its derived rows commit together: writers racing
// a check that must hold never both pass, concurrent receipt writers leave
// every derived row equal to what the receipts imply, and a failing derived
// step leaves nothing stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

TEST_F(RecordsApi, DeletingAContractWhileAPaymentAgainstItIsSavedNeverLetsBothPass) {
  const int64_t d = create_project("合同删除竞争项目");
  const int64_t u = create_unit("乙劳务公司");
  constexpr int kRounds = 12;
  int payments_stored = 0, contracts_deleted = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto contract = post_record({{"record_type", "contract"}, {"project_id", d}, {"record_date", "2026-01-10"},
                                 {"direction", "对下"}, {"unit_id", u}, {"amount", 300000}, {"tax_rate", 3},
                                 {"business_category", "劳务分包"}});
    ASSERT_EQ(contract.status, 200) << contract.body;
    const int64_t c = contract.json["id"];
    app::testing::HttpResult paid, deleted;
    std::latch start(2);
    std::thread payer([&] {
      auto client = server_.new_client();
      client.set_token(admin_.token);
      start.arrive_and_wait();
      paid = client.post("/api/business-records",
                         {{"record_type", "downstream_payment"}, {"project_id", d}, {"record_date", "2026-02-01"},
                          {"unit_id", u}, {"amount", 1000}, {"downstream_contract_id", c}});
    });
    std::thread remover([&] {
      auto client = server_.new_client();
      client.set_token(admin_.token);
      start.arrive_and_wait();
      deleted = client.del("/api/business-records/contract/" + std::to_string(c));
    });
    payer.join();
    remover.join();

    // Exactly one of the two passes; the other is refused with its own check.
    ASSERT_NE(paid.status == 200, deleted.status == 200) << paid.body << " / " << deleted.body;
    if (paid.status == 200) {
      ++payments_stored;
      EXPECT_EQ(deleted.status, 400);
      EXPECT_EQ(deleted.json["detail"], "该合同已有关联的对下发票、付款或结算，请先处理关联记录");
    } else {
      ++contracts_deleted;
      EXPECT_EQ(paid.status, 400);
      EXPECT_EQ(paid.json["detail"], "关联的对下合同不存在");
    }
  }
  // Every stored payment points at a live contract.
  const Json rows = client().get("/api/business-records?project_id=" + std::to_string(d)).json;
  std::set<int64_t> live_contracts;
  for (const auto& row : rows)
    if (row["record_type"] == "contract") live_contracts.insert(row["record_id"].get<int64_t>());
  int payments_listed = 0;
  for (const auto& row : rows)
    if (row["record_type"] == "downstream_payment") {
      ++payments_listed;
      EXPECT_TRUE(live_contracts.contains(row["downstream_contract_id"].get<int64_t>()));
    }
  EXPECT_EQ(payments_listed, payments_stored);
  EXPECT_EQ(static_cast<int>(live_contracts.size()), payments_stored);
  EXPECT_EQ(payments_stored + contracts_deleted, kRounds);
}

// Eight people enter receipts of 25,000 into one project at once, each going
// back in time, so that most saves land before receipts already stored.
// Project: contract 1,000,000, fee 4 % withheld by cumulative receipt ratio,
// fixed guarantee 50,000.
TEST_F(RecordsApi, EightConcurrentReceiptWritersLeaveTheDeductionsTheReceiptsImply) {
  const int64_t a = create_project("八人并发回款项目");
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  std::vector<std::vector<app::testing::HttpResult>> answers(kThreads);
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto c = server_.new_client();
      c.set_token(admin_.token);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2026-0%d-%02d", 6 - i, 28 - 3 * t);
        answers[t].push_back(c.post("/api/business-records", {{"record_type", "upstream_receipt"},
                                                              {"project_id", a},
                                                              {"record_date", date},
                                                              {"amount", 25000}}));
      }
    });
  for (auto& th : threads) th.join();
  std::map<int64_t, std::string> dates;  // receipt -> date
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const auto& res = answers[t][i];
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_FALSE(res.json.contains("warning")) << res.body;
      char date[16];
      std::snprintf(date, sizeof date, "2026-0%d-%02d", 6 - i, 28 - 3 * t);
      dates[res.json["id"].get<int64_t>()] = date;
    }
  // Sequence: by date, then id.
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& [id, date] : dates) order.emplace_back(date, id);
  std::sort(order.begin(), order.end());
  std::map<int64_t, int> sequence;
  for (size_t i = 0; i < order.size(); ++i) sequence[order[i].second] = static_cast<int>(i) + 1;

  // 40 receipts of 25,000 reach the base of 1,000,000: each withholds
  // 40,000 x 25,000 / 1,000,000 = 1,000 of the fee, the last one in sequence
  // by reaching the threshold.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), size_t{kThreads * kEach});
  std::set<int64_t> fee_receipts;
  for (const auto& f : fees) {
    const int64_t receipt = f["source_receipt_id"];
    fee_receipts.insert(receipt);
    const int n = sequence.at(receipt);
    EXPECT_EQ(f["actual_amount"], 1000.0);
    EXPECT_EQ(f["receipt_sequence"], n);
    EXPECT_EQ(f["record_date"], dates.at(receipt));
    EXPECT_EQ(f["node"], "第" + std::to_string(n) + "次回款-" + (n == kThreads * kEach ? "达到阈值补扣" : "自动按累计回款比例"));
  }
  EXPECT_EQ(fee_receipts.size(), size_t{kThreads * kEach});
  // The whole guarantee of 50,000, on the earliest receipt only.
  Json guarantees = ledger("guarantees", a);
  ASSERT_EQ(guarantees.size(), 1u);
  EXPECT_EQ(guarantees[0]["amount"], 50000.0);
  EXPECT_EQ(guarantees[0]["source_receipt_id"], order.front().second);
  EXPECT_EQ(guarantees[0]["reason"], "第1次回款-自动首期全额");
  // 1,000,000 received - 40,000 fee - 50,000 guarantee.
  auto balance = client().get("/api/projects/" + std::to_string(a) + "/balance");
  ASSERT_EQ(balance.status, 200) << balance.body;
  EXPECT_EQ(balance.json["available_balance"], 910000.0);
}

TEST_F(RecordsApi, AFailingDerivedStepLeavesNothingStored) {
  // A comprehensive-package project whose stored package rate cannot be read
  // (1.5 is neither a clear percentage nor a fraction): the receipt's
  // package line cannot be written.
  const int64_t k = create_project("包干税率异常项目", {{"guarantee_mode", "不扣留"}});
  {
    app::db::Connection c(server_.database_path());
    c.execute(
        "UPDATE projects SET settlement_main_mode = '综合税费计提模式', "
        "mode_params_json = '{\"tax_package\":{\"method\":\"by_receipt\",\"rate\":1.5}}' WHERE id = ?",
        {k});
  }
  auto res = post_record({{"record_type", "upstream_receipt"}, {"project_id", k}, {"record_date", "2026-06-30"},
                          {"amount", 500000}});
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(res.json["detail"], "约定综合包干税率输入值含义不明确，请输入百分数9或小数0.09");
  // Neither the receipt nor its fee row was kept.
  EXPECT_EQ(client().get("/api/business-records?project_id=" + std::to_string(k)).json, Json::array());
  EXPECT_EQ(ledger("management-fees", k), Json::array());
  EXPECT_EQ(ledger("tax-records", k), Json::array());
}
