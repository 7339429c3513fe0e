// Settlements and the settlement summary through the HTTP interface.
#include <gtest/gtest.h>

#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

// Receipts of 300,000 and 700,000 reach the full contract amount. Tracing the fee through
// progress, final and deletion shows the final settlement alone moving the base.
TEST_F(RecordsApi, FinalSettlementRebasesTheFee) {
  const int64_t a = create_project("结算测试项目");
  receipt(a, "2026-01-15", 300000);
  receipt(a, "2026-02-15", 700000);
  auto progress = client().post("/api/settlements/upstream",
                                {{"project_id", a}, {"settlement_date", "2026-03-31"}, {"settlement_amount", 900000},
                                 {"settlement_node", "过程结算"}, {"settlement_period", "第1期"},
                                 {"confirmation_status", "正式结算文件"}});
  ASSERT_EQ(progress.status, 200) << progress.body;
  EXPECT_EQ(progress.json["message"], "对上过程结算保存成功");
  Json final_body = {{"project_id", a}, {"settlement_date", "2026-06-30"}, {"settlement_amount", -100000},
                     {"settlement_node", "最终结算"}, {"confirmation_status", "正式结算文件"}};
  auto final_res = client().post("/api/settlements/upstream", final_body);
  ASSERT_EQ(final_res.status, 200) << final_res.body;
  EXPECT_EQ(final_res.json["message"], "对上最终结算保存成功");
  // Base 900,000 - 100,000 = 800,000; due 32,000. R1: 0.375 x 32,000 = 12,000;
  // R2: ratio 1 -> 32,000 - 12,000 = 20,000.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  EXPECT_EQ(Json::parse(fees[0]["rule_snapshot_json"].get<std::string>())["receipt_ratio_base"], 800000.0);
  EXPECT_EQ(fees[1]["actual_amount"], 20000.0);
  // A second final settlement is refused.
  auto second = client().post("/api/settlements/upstream", final_body);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json["detail"], "已经登记最终结算，请修改原最终结算记录，不要重复登记");

  // The final settlement, dated later, comes first. The older progress row carries the project's
  // owner unit name and the category "项目结算".
  auto list = client().get("/api/settlements/upstream?project_id=" + std::to_string(a));
  ASSERT_EQ(list.json.size(), 2u);
  EXPECT_EQ(list.json[0]["settlement_node"], "最终结算");
  EXPECT_EQ(list.json[1]["owner_unit_name"], "甲方城投公司");
  EXPECT_EQ(list.json[1]["business_category"], "项目结算");

  // Deleting the final returns the base to 1,000,000: R2 gets 28,000 again.
  auto del = client().del("/api/settlements/upstream/" + final_res.json["id"].dump());
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.json["message"], "过程结算记录已删除");
  fees = ledger("management-fees", a);
  // With the base back at 1,000,000 the due fee is 40,000. R1 keeps 0.3 x 40,000 = 12,000, and R2
  // takes the rest: 40,000 - 12,000 = 28,000.
  EXPECT_EQ(fees[1]["actual_amount"], 28000.0);
}

// Each invalid upstream body patches one key of a valid base, so each 400 is tied to that key's
// detail message.
TEST_F(RecordsApi, SettlementChecks) {
  const int64_t a = create_project("结算校验项目");
  const int64_t u = create_unit("乙劳务公司");
  Json up = {{"project_id", a}, {"settlement_date", "2026-03-31"}, {"settlement_amount", 500000}};
  struct Case {
    Json patch;
    std::string detail;
  };
  for (const Case& c : {Case{{{"settlement_amount", -1}}, "金额不能小于0"},
                        Case{{{"confirmation_status", "口头确认"}}, "对上结算依据不支持"},
                        Case{{{"settlement_date", ""}}, "结算日期不能为空"}}) {
    Json body = up;
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) body[it.key()] = it.value();
    auto res = client().post("/api/settlements/upstream", body);
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(res.json["detail"], c.detail);
  }
  // Updating an unknown id and deleting under an unknown direction each get their own detail; the
  // direction comes from the path and gives 404.
  EXPECT_EQ(client().put("/api/settlements/upstream/999999", up).json["detail"], "过程结算记录不存在");
  auto sideways = client().del("/api/settlements/sideways/1");
  EXPECT_EQ(sideways.status, 404);
  EXPECT_EQ(sideways.json["detail"], "过程结算方向不存在");

  auto contract = post_record({{"record_type", "contract"}, {"project_id", a}, {"record_date", "2026-01-10"},
                               {"direction", "对下"}, {"unit_id", u}, {"amount", 300000}, {"tax_rate", 3},
                               {"business_category", "劳务分包"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  Json down = {{"project_id", a}, {"downstream_contract_id", contract.json["id"]}, {"settlement_date", "2026-03-31"},
               {"settlement_amount", 100000}, {"downstream_unit_name", "甲方城投公司"}};
  // A given downstream unit name must match the linked contract's unit; once the name is dropped,
  // the same body saves.
  EXPECT_EQ(client().post("/api/settlements/downstream", down).json["detail"], "对下过程结算单位必须与关联合同单位一致");
  down.erase("downstream_unit_name");
  auto saved = client().post("/api/settlements/downstream", down);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["message"], "对下过程结算保存成功");
  // Each side accepts its own set of confirmation bases, so the invoice-based basis valid upstream
  // is refused here.
  down["confirmation_status"] = "按发票确认";
  EXPECT_EQ(client().post("/api/settlements/downstream", down).json["detail"], "对下结算依据不支持");
  down["confirmation_status"] = "按收票确认";
  down["downstream_contract_id"] = 999999;
  EXPECT_EQ(client().post("/api/settlements/downstream", down).json["detail"], "对下过程结算关联合同不存在");

  // Summary: contract 300,000 and settlement 100,000 of 乙劳务公司 share one group.
  auto summary = client().get("/api/settlements/downstream/summary?project_id=" + std::to_string(a));
  ASSERT_EQ(summary.status, 200) << summary.body;
  // The contract and the settlement share unit 乙劳务公司, so they fold into one row with entity_count
  // 2.
  ASSERT_EQ(summary.json.size(), 1u);
  const Json& row = summary.json[0];
  EXPECT_EQ(row["downstream_unit_name"], "乙劳务公司");
  EXPECT_EQ(row["contract_amount"], 300000.0);
  EXPECT_EQ(row["settlement_total"], 100000.0);
  EXPECT_EQ(row["unsettled_contract_amount"], 200000.0);  // 300,000 - 100,000
  EXPECT_EQ(row["entity_count"], 2);
  // The owner side has no contract and no settlement: both cross-side tips.
  EXPECT_EQ(row["status_tip"], "付款低于结算；对下合同金额高于对上合同金额；对下结算金额高于对上结算金额");
  // 999999 names no project here, so the upstream summary answers with the same 404 as the lists.
  auto hidden = client().get("/api/settlements/upstream/summary?project_id=999999");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.json["detail"], "项目不存在");
}
