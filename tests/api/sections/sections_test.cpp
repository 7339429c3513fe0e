// The business sections through the HTTP interface: entry with its checks
// and warnings, the view with statuses, drafts and summaries, and the final
// settlement entered as a cumulative figure. Figures worked by hand.
#include <gtest/gtest.h>

#include "tests/api/records/records_fixture.h"

using app::Json;

namespace {

class SectionsApi : public records_test::RecordsApi {
 protected:
  // Joins the project id and section name into the section route; for example, (7,
  // "upstream-receipt") gives "/api/v4/projects/7/business/upstream-receipt". An empty section
  // leaves a trailing slash, which the bad-input test uses as a base to append section names to.
  std::string section_path(int64_t project_id, const std::string& section) {
    return "/api/v4/projects/" + std::to_string(project_id) + "/business/" + section;
  }
  // Returns the raw result so a test can inspect 400 and 404 responses as well as successes.
  app::testing::HttpResult enter(int64_t project_id, const std::string& section, const Json& body) {
    return client().post(section_path(project_id, section), body);
  }
  // Records a non-fatal failure when the status is not 200 and still returns, giving 0 when the
  // body has no id, so later steps of the test run on with id 0.
  int64_t entered(int64_t project_id, const std::string& section, const Json& body) {
    auto res = enter(project_id, section, body);
    EXPECT_EQ(res.status, 200) << section << " " << res.body;
    return res.json.value("id", int64_t{0});
  }
  // Any query is appended after "/preview" as given, so it must start with "?"; no test here
  // passes one. The response carries a tone, its reasons and the settlement calculation, and
  // stores nothing.
  Json preview(int64_t project_id, const std::string& section, const Json& body, const std::string& query = "") {
    auto res = client().post(section_path(project_id, section) + "/preview" + query, body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  Json view(int64_t project_id, const std::string& section) {
    auto res = client().get(section_path(project_id, section));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  // A project with only its owner: no contract amount, no fee, no guarantee.
  int64_t plain_project(const std::string& name) {
    // Posts straight to the project route with just a name and an owner unit. This differs from
    // create_project, whose projects carry the fee and guarantee terms that the receipt and
    // settlement tests check.
    auto res = client().post("/api/projects", Json{{"project_name", name}, {"owner_unit_name", "甲方城投公司"}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  Json balance(int64_t project_id) {
    auto res = client().get("/api/projects/" + std::to_string(project_id) + "/balance");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  // Checks no status and falls back to an empty string, so a failed lookup shows up later as a
  // mismatched contract label or number.
  std::string project_no(int64_t project_id) {
    auto res = client().get("/api/projects/" + std::to_string(project_id));
    return res.json.value("project_no", std::string());
  }
};

// The listed row with this id; null when there is none.
Json row_with_id(const Json& records, const Json& id) {
  // Compares whole JSON values, so an integer id never matches a pending row's "approval-<n>"
  // string id. The first match wins, and callers assert the result is not null before reading its
  // fields.
  for (const auto& r : records)
    if (r["id"] == id) return r;
  return Json();
}

}  // namespace

// A receipt entered through its section returns a fixed reply body and creates the fee and
// guarantee rows as side effects. The view of a project with no contracts has empty contract lists
// and a null settlement context.
TEST_F(SectionsApi, ReceiptThroughItsSectionWithDerivedRows) {
  const int64_t a = create_project("分区回款项目");
  auto res = enter(a, "upstream-receipt", {{"record_date", "2026-01-15"}, {"amount", 300000}, {"receipt_method", "银行转账"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t r1 = res.json["id"];
  // The whole object is compared, so any extra field in the reply fails the check.
  EXPECT_EQ(res.json, (Json{{"id", r1}, {"record_type", "upstream_receipt"}, {"record_type_name", "对上回款"},
                            {"message", "保存成功"}}));
  // 4 % of 1,000,000 = 40,000 due, withheld by the receipt ratio 0.3; the
  // fixed guarantee of 50,000 at the first receipt.
  const Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 1u);
  // 40,000 x 0.3 = 12,000.
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  const Json guarantees = ledger("guarantees", a);
  ASSERT_EQ(guarantees.size(), 1u);
  EXPECT_EQ(guarantees[0]["amount"], 50000.0);

  const Json v = view(a, "upstream-receipt");
  EXPECT_EQ(v["section"], "upstream-receipt");
  ASSERT_EQ(v["records"].size(), 1u);
  const Json& row = v["records"][0];
  EXPECT_EQ(row["id"], r1);
  EXPECT_EQ(row["unit_name"], "甲方城投公司");
  EXPECT_EQ(row["amount"], 300000.0);
  EXPECT_EQ(row["effective_amount"], 300000.0);
  EXPECT_EQ(row["receipt_method"], "银行转账");
  EXPECT_EQ(row["status"], "正常");
  EXPECT_EQ(row["status_tone"], "normal");
  // An empty array rather than null marks a normal row with no reasons.
  EXPECT_EQ(row["status_reasons"], Json::array());
  EXPECT_TRUE(row["linked_contract"].is_null());
  EXPECT_EQ(v["summary"]["record_count"], 1);
  EXPECT_EQ(v["summary"]["amount"], 300000.0);
  EXPECT_EQ(v["summary"]["by_contract"], Json::array());
  EXPECT_EQ(v["summary"]["by_unit"],
            (Json::array({{{"label", "甲方城投公司"}, {"amount", 300000.0}, {"fee_amount", 0.0}, {"record_count", 1}}})));
  EXPECT_TRUE(v["project_balance_warning"].is_null());
  EXPECT_EQ(v["available_contracts"], Json::array());
  EXPECT_TRUE(v["settlement_context"].is_null());
  EXPECT_EQ(v["confirmation"]["enabled"], false);

  // A receipt entered without a method stores none.
  const int64_t r2 = entered(a, "upstream-receipt", {{"record_date", "2026-02-01"}, {"amount", 100}});
  // The row is found by id rather than by position, so the check does not depend on how the view
  // orders the rows.
  const Json second = row_with_id(view(a, "upstream-receipt")["records"], r2);
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["receipt_method"], "");
}

TEST_F(SectionsApi, FinalSettlementAsACumulativeFigureRebasesTheFee) {
  const int64_t a = create_project("最终结算分区项目");
  const int64_t r1 = receipt(a, "2026-01-15", 300000);
  const int64_t r2 = receipt(a, "2026-02-15", 700000);
  // A process settlement is keyed by its period; a second one with the same period is refused
  // further down.
  const Json progress = {{"record_date", "2026-03-31"}, {"amount", 900000}, {"settlement_type", "过程结算"},
                         {"settlement_period", "第1期"}};
  // The project has no contract rows, so the upstream contract total is 0.
  EXPECT_EQ(preview(a, "upstream-settlement", progress),
            (Json{{"tone", "yellow"}, {"reasons", {"累计过程结算金额超过对上暂定合同金额"}}, {"settlement_calculation", nullptr}}));
  auto saved = enter(a, "upstream-settlement", progress);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const int64_t s1 = saved.json["id"];
  EXPECT_EQ(saved.json["message"], "对上过程结算保存成功");
  // Only the amount differs, and the repeat is still refused with 400, so the period alone
  // decides.
  Json again = progress;
  again["amount"] = 100;
  auto repeated = enter(a, "upstream-settlement", again);
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.json["detail"], "该结算期次已登记，请修改原记录或使用其他期次");

  const Json final_entry = {{"record_date", "2026-06-30"}, {"amount", 1200000}, {"settlement_type", "最终结算"}};
  // adjustment = 1,200,000 - 900,000 = 300,000; difference = 1,200,000 - 0 = 1,200,000. No
  // reasons, so the tone is normal.
  EXPECT_EQ(preview(a, "upstream-settlement", final_entry),
            (Json{{"tone", "normal"},
                  {"reasons", Json::array()},
                  {"settlement_calculation",
                   {{"process_total", 900000.0},
                    {"final_cumulative_amount", 1200000.0},
                    {"final_adjustment_amount", 300000.0},
                    {"provisional_contract_amount", 0.0},
                    {"contract_difference_amount", 1200000.0}}}}));
  saved = enter(a, "upstream-settlement", final_entry);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const int64_t s2 = saved.json["id"];
  EXPECT_EQ(saved.json["message"], "对上最终结算保存成功");
  // A second final, through the section or the settlement route: one message.
  const std::string second_final = "已经登记最终结算，请修改原最终结算记录，不要重复登记";
  EXPECT_EQ(enter(a, "upstream-settlement", final_entry).json["detail"], second_final);
  // The plain settlement route enforces the same single-final rule, even for an amount of 1.
  auto direct = client().post("/api/settlements/upstream", {{"project_id", a}, {"settlement_date", "2026-07-01"},
                                                             {"settlement_amount", 1}, {"settlement_node", "最终结算"}});
  EXPECT_EQ(direct.status, 400);
  EXPECT_EQ(direct.json["detail"], second_final);

  // This route lists the final first, the reverse of the section view below. The final's stored
  // settlement_amount is the 300,000 adjustment, and the cumulative figure survives only inside
  // source_note, formatted to two decimals.
  const Json list = client().get("/api/settlements/upstream?project_id=" + std::to_string(a)).json;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], s2);
  EXPECT_EQ(list[0]["settlement_node"], "最终结算");
  EXPECT_EQ(list[0]["settlement_amount"], 300000.0);
  EXPECT_EQ(list[0]["confirmation_status"], "正式结算文件");
  EXPECT_EQ(list[0]["source_note"], "最终累计结算金额：1200000.00；结算调整额：300000.00；结算依据：本期结算文件");
  EXPECT_EQ(list[1]["settlement_amount"], 900000.0);
  EXPECT_EQ(list[1]["source_note"], "本期结算文件");

  // Here the final comes after the process row. Its amount shows the cumulative 1,200,000, while
  // effective_amount shows the stored adjustment.
  const Json v = view(a, "upstream-settlement");
  ASSERT_EQ(v["records"].size(), 2u);
  EXPECT_EQ(v["records"][0]["id"], s1);
  EXPECT_EQ(v["records"][0]["status"], "正常");
  const Json& fin = v["records"][1];
  EXPECT_EQ(fin["id"], s2);
  EXPECT_EQ(fin["amount"], 1200000.0);
  EXPECT_EQ(fin["effective_amount"], 300000.0);
  EXPECT_EQ(fin["final_cumulative_amount"], 1200000.0);
  EXPECT_EQ(fin["final_adjustment_amount"], 300000.0);
  EXPECT_EQ(fin["process_total_before_final"], 900000.0);
  EXPECT_EQ(fin["settlement_type"], "最终结算");
  EXPECT_EQ(fin["settlement_basis"], "正式结算文件");
  EXPECT_EQ(fin["status"], "最终调增");
  EXPECT_EQ(fin["status_tone"], "normal");
  // The reason text signs the adjustment and groups thousands with commas: +300,000.00 and
  // 1,200,000.00.
  EXPECT_EQ(fin["status_reasons"], Json::array({"最终调整额：+300,000.00元；最终累计结算金额：1,200,000.00元"}));
  EXPECT_EQ(v["summary"]["amount"], 1200000.0);  // 900,000 + 300,000
  EXPECT_EQ(v["summary"]["record_count"], 2);
  EXPECT_EQ(v["settlement_context"],
            (Json{{"scope", "project"}, {"process_total", 900000.0}, {"provisional_contract_amount", 0.0}}));

  // The fee base is now 1,200,000, due 48,000. R1: 0.25 -> 12,000; R2:
  // 1,000,000 / 1,200,000 of 48,000 = 40,000, less 12,000 = 28,000.
  const Json fees = ledger("management-fees", a);
  // One fee row per receipt, linked by source_receipt_id and listed in receipt order.
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0]["source_receipt_id"], r1);
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  EXPECT_EQ(fees[1]["source_receipt_id"], r2);
  EXPECT_EQ(fees[1]["actual_amount"], 28000.0);
  // 1,000,000 received - 40,000 fee - 50,000 guarantee.
  EXPECT_EQ(balance(a)["available_balance"], 910000.0);

  // Editing the final to a cumulative 870,000 stores 870,000 - 900,000.
  auto edit = client().put(section_path(a, "upstream-settlement") + "/" + std::to_string(s2),
                           {{"record_date", "2026-06-30"}, {"amount", 870000}, {"settlement_type", "最终结算"},
                            {"settlement_basis", "最终结算文件"}});
  // The edit also sends a different settlement_basis, which the checks below do not inspect.
  ASSERT_EQ(edit.status, 200) << edit.body;
  const Json edited = row_with_id(view(a, "upstream-settlement")["records"], s2);
  ASSERT_FALSE(edited.is_null());
  // 870,000 - 900,000 = -30,000. The stored figure goes negative while the shown amount stays
  // cumulative.
  EXPECT_EQ(edited["effective_amount"], -30000.0);
  EXPECT_EQ(edited["amount"], 870000.0);
  EXPECT_EQ(edited["status"], "最终调减");
  EXPECT_EQ(edited["status_reasons"], Json::array({"最终调整额：-30,000.00元；最终累计结算金额：870,000.00元"}));
}

// A downstream payment whose warnings include a red one is refused until a remark is given. Once
// saved, the payment keeps its red status, and the project-level balance warning is reported
// separately.
TEST_F(SectionsApi, DownstreamWarningsRedNeedsARemark) {
  const int64_t p = plain_project("对下预警测试项目");
  const int64_t o = owner_unit(p);
  const int64_t u = create_unit("乙劳务公司");
  const std::string pno = project_no(p);
  entered(p, "upstream-contract",
          {{"record_date", "2026-01-05"}, {"unit_id", o}, {"amount", 1000000}, {"contract_type", "主合同"}, {"tax_rate", 9}});
  const int64_t c2 = entered(p, "downstream-contract",
                             {{"record_date", "2026-01-10"}, {"unit_id", u}, {"amount", 300000},
                              {"contract_type", "劳务分包合同"}, {"contract_content", "主体劳务"}, {"tax_rate", 3}});
  auto settled = enter(p, "downstream-settlement",
                       {{"record_date", "2026-03-31"}, {"amount", 100000}, {"downstream_contract_id", c2},
                        {"settlement_period", "第1期"}});
  ASSERT_EQ(settled.status, 200) << settled.body;
  EXPECT_EQ(settled.json["message"], "对下过程结算保存成功");
  entered(p, "downstream-invoice",
          {{"record_date", "2026-04-05"}, {"amount", 50000}, {"tax_rate", 3}, {"downstream_contract_id", c2},
           {"external_doc_no", "INV-001"}});

  // 80,000 paid > 50,000 invoiced (not > 100,000 settled); the balance,
  // -390 of stamp tax (300 + 90), goes to -80,390.
  const Json payment = {{"record_date", "2026-04-10"}, {"amount", 80000}, {"downstream_contract_id", c2}};
  // 1,000,000 x 0.0003 = 300 and 300,000 x 0.0003 = 90, the rate shown for contracts in the
  // contract-editing test.
  EXPECT_EQ(balance(p)["available_balance"], -390.0);
  // The view's tone is red when the reasons include the contract's payment-over-invoice reason
  // alongside the balance reason.
  EXPECT_EQ(preview(p, "downstream-payment", payment),
            (Json{{"tone", "red"},
                  {"reasons", {"该合同累计付款金额超过累计发票金额", "本次登记后项目可支付余额为负数，仅作项目层面提示，不阻止保存"}},
                  {"settlement_calculation", nullptr}}));
  auto refused = enter(p, "downstream-payment", payment);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "该记录属于红色异常，必须填写备注说明");
  // The refused payment left no row behind.
  EXPECT_EQ(view(p, "downstream-payment")["records"], Json::array());
  Json with_remark = payment;
  with_remark["remark"] = "甲方指定先付";
  auto paid = enter(p, "downstream-payment", with_remark);
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json["record_type"], "downstream_payment");
  EXPECT_EQ(paid.json["message"], "保存成功");

  // The downstream contract number is the project number plus "-X-01", while the upstream contract
  // gets "-S-01" in the contract-editing test. The amount carries thousands separators and two
  // decimals.
  const std::string label = pno + "-X-01｜乙劳务公司｜劳务分包合同｜主体劳务｜合同金额：300,000.00 元";
  Json v = view(p, "downstream-payment");
  ASSERT_EQ(v["records"].size(), 1u);
  const Json& row = v["records"][0];
  EXPECT_EQ(row["status"], "异常待核对");
  EXPECT_EQ(row["status_tone"], "red");
  // The stored row keeps only the contract reason. The negative balance moves to
  // project_balance_warning.
  EXPECT_EQ(row["status_reasons"], Json::array({"该合同累计付款金额超过累计发票金额"}));
  EXPECT_EQ(row["unit_name"], "乙劳务公司");
  EXPECT_EQ(row["business_category"], "劳务分包合同");
  EXPECT_EQ(row["remark"], "甲方指定先付");
  EXPECT_EQ(row["linked_contract"]["display_name"], label);
  EXPECT_EQ(v["project_balance_warning"],
            (Json{{"tone", "yellow"},
                  {"message", "项目可支付余额为负数，仅作项目层面提示，不阻止付款保存；手续费作为项目层面资金成本单独扣减余额。"}}));
  EXPECT_EQ(v["summary"]["by_contract"],
            (Json::array({{{"id", c2}, {"label", label}, {"amount", 80000.0}, {"fee_amount", 0.0}, {"record_count", 1}}})));
  ASSERT_EQ(v["available_contracts"].size(), 1u);
  EXPECT_EQ(v["available_contracts"][0]["id"], c2);
  // -390 - 80,000 = -80,390.
  EXPECT_EQ(balance(p)["available_balance"], -80390.0);

  // Invoices: 50,000 / 1.03 = 48,543.689... -> 48,543.69; tax 1,456.31.
  v = view(p, "downstream-invoice");
  ASSERT_EQ(v["records"].size(), 1u);
  // 50,000 - 48,543.69 = 1,456.31.
  EXPECT_EQ(v["records"][0]["tax_exclusive_amount"], 48543.69);
  EXPECT_EQ(v["records"][0]["tax_amount"], 1456.31);
  EXPECT_EQ(v["records"][0]["external_doc_no"], "INV-001");
  EXPECT_EQ(v["records"][0]["is_deductible"], "是");
  EXPECT_EQ(v["records"][0]["status"], "正常");
  EXPECT_EQ(v["summary"]["tax_amount"], 1456.31);

  // 100,000 settled downstream > 0 settled upstream.
  v = view(p, "downstream-settlement");
  EXPECT_EQ(v["records"][0]["status"], "流程待核对");
  EXPECT_EQ(v["records"][0]["status_tone"], "yellow");
  EXPECT_EQ(v["records"][0]["status_reasons"], Json::array({"累计对下结算金额超过累计对上结算金额"}));
  // Downstream settlements are scoped per contract, and by_contract is keyed by the contract id
  // written as a string.
  EXPECT_EQ(v["settlement_context"]["scope"], "contract");
  EXPECT_EQ(v["settlement_context"]["by_contract"][std::to_string(c2)],
            (Json{{"process_total", 100000.0}, {"provisional_contract_amount", 300000.0}}));

  // A yellow payment (balance only) saves without remark: invoices now
  // cover it, the balance stays negative.
  entered(p, "downstream-invoice",
          {{"record_date", "2026-04-20"}, {"amount", 50000}, {"tax_rate", 3}, {"downstream_contract_id", c2}});
  // Invoiced is now 100,000, which covers 80,000 + 10,000 = 90,000 paid, so only the balance
  // reason remains. The tone drops to yellow, and entered expects a 200 with no remark.
  const Json small = {{"record_date", "2026-04-21"}, {"amount", 10000}, {"downstream_contract_id", c2}};
  EXPECT_EQ(preview(p, "downstream-payment", small)["tone"], "yellow");
  entered(p, "downstream-payment", small);
}

// The single-final rule applies per downstream contract, not per project. Editing a final does not
// count as registering a second one.
TEST_F(SectionsApi, OneFinalSettlementPerDownstreamContract) {
  const int64_t p = plain_project("对下最终结算项目");
  const int64_t o = owner_unit(p);
  const int64_t u = create_unit("乙劳务公司");
  entered(p, "upstream-contract", {{"record_date", "2026-01-05"}, {"unit_id", o}, {"amount", 2000000}, {"tax_rate", 9}});
  // Both contracts share this body, giving two distinct contracts for the same unit and amount.
  const Json contract = {{"record_date", "2026-01-10"}, {"unit_id", u}, {"amount", 300000},
                         {"contract_type", "劳务分包"}, {"tax_rate", 3}};
  const int64_t c1 = entered(p, "downstream-contract", contract);
  const int64_t c2 = entered(p, "downstream-contract", contract);
  entered(p, "downstream-settlement", {{"record_date", "2026-03-31"}, {"amount", 250000}, {"downstream_contract_id", c1},
                                       {"settlement_period", "第1期"}});
  // The same period on another contract is its own.
  entered(p, "downstream-settlement", {{"record_date", "2026-03-31"}, {"amount", 10000}, {"downstream_contract_id", c2},
                                       {"settlement_period", "第1期"}});
  const Json final_c1 = {{"record_date", "2026-06-30"}, {"amount", 240000}, {"settlement_type", "最终结算"},
                         {"downstream_contract_id", c1}};
  const Json calc = preview(p, "downstream-settlement", final_c1)["settlement_calculation"];
  EXPECT_EQ(calc["process_total"], 250000.0);
  // 240,000 - 250,000 = -10,000; 240,000 - 300,000 = -60,000 against the contract amount.
  EXPECT_EQ(calc["final_adjustment_amount"], -10000.0);
  EXPECT_EQ(calc["provisional_contract_amount"], 300000.0);
  EXPECT_EQ(calc["contract_difference_amount"], -60000.0);
  const int64_t f1 = entered(p, "downstream-settlement", final_c1);
  auto second = enter(p, "downstream-settlement", final_c1);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json["detail"], "已经登记最终结算，请修改原最终结算记录，不要重复登记");
  Json final_c2 = final_c1;
  final_c2["downstream_contract_id"] = c2;
  final_c2["amount"] = 10000;
  // Contract c2 has no final yet, so its own final saves even though c1 already has one.
  entered(p, "downstream-settlement", final_c2);

  Json row = row_with_id(view(p, "downstream-settlement")["records"], f1);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["status"], "最终调减");
  EXPECT_EQ(row["effective_amount"], -10000.0);
  EXPECT_EQ(row["amount"], 240000.0);
  EXPECT_EQ(row["linked_contract"]["id"], c1);
  // Editing the final keeps it the only one of its contract.
  Json edit = final_c1;
  edit["amount"] = 260000;
  auto res = client().put(section_path(p, "downstream-settlement") + "/" + std::to_string(f1), edit);
  ASSERT_EQ(res.status, 200) << res.body;
  row = row_with_id(view(p, "downstream-settlement")["records"], f1);
  // 260,000 - 250,000 = +10,000, which turns the status into an upward adjustment.
  EXPECT_EQ(row["effective_amount"], 10000.0);
  EXPECT_EQ(row["status"], "最终调增");
}

// Editing a contract keeps its assigned contract number and recomputes its stamp tax. An invoice
// edit that omits the document number keeps the stored one. Edits or deletes through the wrong
// project or section are answered as not found.
TEST_F(SectionsApi, EditingAContractKeepsItsNumber) {
  const int64_t n = plain_project("合同编辑项目");
  const int64_t o = owner_unit(n);
  const std::string pno = project_no(n);
  const int64_t c1 = entered(n, "upstream-contract", {{"record_date", "2026-01-01"}, {"unit_id", o},
                                                      {"amount", 1000000}, {"contract_type", "主合同"}, {"tax_rate", 9}});
  auto res = client().put(section_path(n, "upstream-contract") + "/" + std::to_string(c1),
                          {{"record_date", "2026-01-01"}, {"unit_id", o}, {"amount", 1200000},
                           {"contract_type", "主合同"}, {"tax_rate", 9}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "修改成功");
  // The plain record list sees one row, so the edit updated the contract in place rather than
  // adding a second one.
  const Json rows = client().get("/api/business-records?project_id=" + std::to_string(n)).json;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["contract_no"], pno + "-S-01");
  EXPECT_EQ(rows[0]["contract_name"], "主合同");
  EXPECT_EQ(rows[0]["stamp_tax_amount"], 360.0);  // 1,200,000 x 0.0003
  EXPECT_TRUE(rows[0]["external_doc_no"].is_null());

  // An edit that does not send the document number keeps the invoice number.
  const int64_t inv = entered(n, "upstream-invoice", {{"record_date", "2026-02-01"}, {"amount", 1090}, {"tax_rate", 9},
                                                       {"external_doc_no", "FP-9"}});
  auto inv_edit = client().put(section_path(n, "upstream-invoice") + "/" + std::to_string(inv),
                               {{"record_date", "2026-02-01"}, {"amount", 2180}, {"tax_rate", 9}});
  ASSERT_EQ(inv_edit.status, 200) << inv_edit.body;
  const Json invoice = row_with_id(view(n, "upstream-invoice")["records"], inv);
  EXPECT_EQ(invoice["external_doc_no"], "FP-9");
  EXPECT_EQ(invoice["amount"], 2180.0);
  // 2,180 / 1.09 = 2,000 and 2,180 - 2,000 = 180, recomputed from the edited amount.
  EXPECT_EQ(invoice["tax_exclusive_amount"], 2000.0);  // 2,180 / 1.09
  EXPECT_EQ(invoice["tax_amount"], 180.0);

  // A record of another section or project is not this section's.
  const int64_t other = plain_project("另一个项目");
  // The record id exists, but under another project it is reported as not found; only the detail
  // is checked here, not the status.
  EXPECT_EQ(client().put(section_path(other, "upstream-contract") + "/" + std::to_string(c1),
                         {{"record_date", "2026-01-01"}, {"unit_id", o}, {"amount", 1}, {"tax_rate", 9}})
                .json["detail"],
            "业务记录不存在");
  // Deleting through the wrong section gives that section's own not-found message, and the
  // contract stays in place until the real delete below.
  auto gone = client().del(section_path(n, "downstream-contract") + "/" + std::to_string(c1));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["detail"], "对下合同不存在或已删除");
  auto del = client().del(section_path(n, "upstream-contract") + "/" + std::to_string(c1));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["message"], "删除成功");
  EXPECT_EQ(view(n, "upstream-contract")["records"], Json::array());
}

// With approval switched on for receipts and settlements, new entries, edits and deletes become
// requests that the section view shows among the stored rows. Pending and returned entries appear
// as drafts with string ids. Edits and deletes mark the stored row.
TEST_F(SectionsApi, RequestsShowInPlace) {
  const int64_t p = create_project("数据确认测试项目", {{"contract_amount", 500000}, {"guarantee_mode", "不扣留"}});
  const int64_t beside = create_project("旁边的项目");  // before approvals hold project creation
  const int64_t stored = entered(p, "upstream-receipt", {{"record_date", "2026-02-01"}, {"amount", 100000}});
  const int64_t doomed = entered(p, "upstream-receipt", {{"record_date", "2026-04-01"}, {"amount", 1000}});
  // Only the receipts and settlements modules are listed, so invoice sections stay outside
  // approval.
  auto settings = client().put(
      "/api/company/confirmation-settings",
      Json{{"approval_enabled", true},
           {"items", Json::array({{{"module_code", "receipts"}, {"confirm_mode", "admin_self"}},
                                  {{"module_code", "settlements"}, {"confirm_mode", "admin_self"}}})}});
  ASSERT_EQ(settings.status, 200) << settings.body;

  auto held = enter(p, "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", 50000}});
  ASSERT_EQ(held.status, 200) << held.body;
  // The reply carries a request id instead of a record id, so nothing is stored until it is
  // confirmed.
  EXPECT_EQ(held.json["approval_required"], true);
  const int64_t q2 = held.json["approval_request_id"];
  auto rejected = client().post("/api/company/approval-requests/" + std::to_string(q2) + "/reject",
                                Json{{"comment", "金额有误"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  // A pending edit of the stored receipt, and a pending new one dated before it.
  auto edit = client().put(section_path(p, "upstream-receipt") + "/" + std::to_string(stored),
                           {{"record_date", "2026-02-01"}, {"amount", 120000}});
  ASSERT_EQ(edit.json["approval_required"], true) << edit.body;
  const int64_t q3 = edit.json["approval_request_id"];
  auto early = enter(p, "upstream-receipt", {{"record_date", "2026-01-20"}, {"amount", 7000}});
  const int64_t q4 = early.json["approval_request_id"];
  auto removal = client().del(section_path(p, "upstream-receipt") + "/" + std::to_string(doomed));
  ASSERT_EQ(removal.json["approval_required"], true) << removal.body;
  // A held settlement shows in the settlement section of its direction only.
  auto settlement = enter(p, "upstream-settlement", {{"record_date", "2026-05-31"}, {"amount", 80000},
                                                     {"settlement_period", "第1期"}});
  ASSERT_EQ(settlement.json["approval_required"], true) << settlement.body;

  const Json v = view(p, "upstream-receipt");
  // The view sorts by date: 2026-01-20 draft, 2026-02-01 stored, 2026-03-01 returned, then
  // 2026-04-01 to be deleted.
  ASSERT_EQ(v["records"].size(), 4u) << v.dump();
  const Json& to_delete = v["records"][3];
  EXPECT_EQ(to_delete["id"], doomed);
  EXPECT_EQ(to_delete["status"], "删除待确认");
  EXPECT_EQ(to_delete["status_tone"], "blue");
  EXPECT_EQ(to_delete["approval_request_id"], removal.json["approval_request_id"]);
  const Json& pending = v["records"][0];
  EXPECT_EQ(pending["id"], "approval-" + std::to_string(q4));
  EXPECT_EQ(pending["status"], "待确认");
  EXPECT_EQ(pending["status_tone"], "blue");
  EXPECT_EQ(pending["amount"], 7000.0);
  const Json& marked = v["records"][1];
  EXPECT_EQ(marked["id"], stored);
  EXPECT_EQ(marked["status"], "修改待确认");
  EXPECT_EQ(marked["status_tone"], "blue");
  EXPECT_EQ(marked["approval_request_id"], q3);
  // A row with a pending edit still shows its stored 100,000, not the requested 120,000.
  EXPECT_EQ(marked["amount"], 100000.0);
  const Json& draft = v["records"][2];  // 2026-03-01, before the receipt of 2026-04-01
  EXPECT_EQ(draft["id"], "approval-" + std::to_string(q2));
  EXPECT_EQ(draft["record_date"], "2026-03-01");
  EXPECT_EQ(draft["amount"], 50000.0);
  EXPECT_EQ(draft["status"], "已退回");
  EXPECT_EQ(draft["status_tone"], "red");
  EXPECT_EQ(draft["status_reasons"], Json::array({"金额有误"}));
  EXPECT_EQ(draft["approval_request_id"], q2);
  // Drafts do not count.
  EXPECT_EQ(v["summary"]["record_count"], 2);
  // Only the two stored rows count: 100,000 + 1,000 = 101,000. The row marked for deletion still
  // counts, and the drafts of 7,000 and 50,000 do not.
  EXPECT_EQ(v["summary"]["amount"], 101000.0);
  EXPECT_EQ(v["confirmation"]["enabled"], true);
  const Json settlements = view(p, "upstream-settlement")["records"];
  ASSERT_EQ(settlements.size(), 1u);
  // Dumping an integer id gives its bare digits, which matches the "approval-<n>" form.
  EXPECT_EQ(settlements[0]["id"], "approval-" + settlement.json["approval_request_id"].dump());
  EXPECT_EQ(settlements[0]["amount"], 80000.0);
  // The request sent no type or basis, yet the draft shows a process settlement on a formal
  // document.
  EXPECT_EQ(settlements[0]["settlement_type"], "过程结算");
  EXPECT_EQ(settlements[0]["settlement_basis"], "正式结算文件");
  EXPECT_EQ(settlements[0]["status"], "待确认");
  EXPECT_EQ(view(p, "downstream-settlement")["records"], Json::array());
  // Other sections and projects do not show them.
  EXPECT_EQ(view(p, "upstream-invoice")["records"], Json::array());
  EXPECT_EQ(view(beside, "upstream-receipt")["records"], Json::array());
  // The invoice section reports confirmation disabled, since invoices were not among the
  // configured modules.
  EXPECT_EQ(view(p, "upstream-invoice")["confirmation"]["enabled"], false);
}

// Each malformed or misdirected request gets its status and message. Afterwards the project has no
// business records and no fee rows, so none of the failures stored anything on the way.
TEST_F(SectionsApi, BadInputChangesNothing) {
  const int64_t a = create_project("分区校验项目");
  const int64_t o = owner_unit(a);
  // A null detail means only the status is checked, which is how the 422 cases are written. A null
  // body goes with GET and DELETE.
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
    const char* detail;
  };
  // Has a trailing slash, so each case appends a section name directly.
  const std::string base = section_path(a, "");
  const Case cases[] = {
      {"GET", base + "upstream-foo", nullptr, 404, "业务页面不存在"},
      {"POST", base + "upstream-foo", {{"record_date", "2026-03-01"}, {"amount", 100}}, 404, "业务页面不存在"},
      {"POST", base + "upstream-foo/preview", {{"record_date", "2026-03-01"}, {"amount", 100}}, 404, "业务页面不存在"},
      {"PUT", base + "upstream-foo/1", {{"record_date", "2026-03-01"}, {"amount", 100}}, 404, "业务页面不存在"},
      {"DELETE", base + "upstream-foo/1", nullptr, 404, "业务页面不存在"},
      {"GET", section_path(999999, "upstream-receipt"), nullptr, 404, "项目不存在"},
      {"POST", base + "upstream-receipt", {{"record_date", " \u3000"}, {"amount", 100}}, 400, "登记日期不能为空"},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", 0}}, 400, "金额必须大于0"},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", -5}}, 400, "金额必须大于0"},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", 100}, {"fee_amount", -1}}, 400,
       "手续费不能小于0"},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", 100}, {"receipt_method", "支付宝"}},
       400, "收付款方式不在允许范围内"},
      {"POST", base + "upstream-invoice", {{"record_date", "2026-03-01"}, {"amount", 1090}}, 400, "发票税率必须大于0"},
      {"POST", base + "downstream-invoice", {{"record_date", "2026-03-01"}, {"amount", 100}, {"tax_rate", 3}}, 400,
       "对下业务必须选择具体对下合同"},
      // The contract's sums are 0, so the payment is red before the contract is looked at.
      {"POST", base + "downstream-payment", {{"record_date", "2026-03-01"}, {"amount", 100}, {"downstream_contract_id", 999999}},
       400, "该记录属于红色异常，必须填写备注说明"},
      {"POST", base + "downstream-payment",
       {{"record_date", "2026-03-01"}, {"amount", 100}, {"downstream_contract_id", 999999}, {"remark", "x"}}, 400,
       "对下业务必须选择当前项目的具体对下合同"},
      {"PUT", base + "downstream-contract/999999",
       {{"record_date", "2026-03-01"}, {"unit_id", o}, {"amount", 100}, {"tax_rate", 3}, {"remark", "x"}}, 404,
       "对下合同不存在或已删除"},
      {"PUT", base + "upstream-receipt/999999", {{"record_date", "2026-03-01"}, {"amount", 100}}, 404, "业务记录不存在"},
      {"DELETE", base + "upstream-settlement/999999", nullptr, 404, "过程结算记录不存在"},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}}, 422, nullptr},
      {"POST", base + "upstream-receipt", {{"record_date", "2026-03-01"}, {"amount", "abc"}}, 422, nullptr},
  };
  for (const auto& c : cases) {
    const std::string m = c.method;
    // Any method other than GET, DELETE or PUT is sent as a POST.
    auto res = m == "GET"      ? client().get(c.path)
               : m == "DELETE" ? client().del(c.path)
               : m == "PUT"    ? client().put(c.path, c.body)
                               : client().post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << m << " " << c.path << " " << c.body.dump() << " " << res.body;
    if (c.detail) {
      EXPECT_EQ(res.json["detail"], c.detail) << c.path << " " << c.body.dump();
    }
  }
  // Checked once after every case, so it catches a record left by any of them.
  EXPECT_EQ(client().get("/api/business-records?project_id=" + std::to_string(a)).json, Json::array());
  EXPECT_EQ(ledger("management-fees", a), Json::array());
}

// A final posted straight to the settlement route has no cumulative note. The view then treats the
// stored 5,000 as both the cumulative figure and the adjustment, with a process total of 0 before
// it, so the status reads as an upward adjustment.
TEST_F(SectionsApi, AFinalWithoutItsCumulativeNoteShowsItsStoredAmount) {
  const int64_t a = create_project("直接登记最终结算项目");
  auto res = client().post("/api/settlements/upstream", {{"project_id", a}, {"settlement_date", "2026-06-30"},
                                                         {"settlement_amount", 5000}, {"settlement_node", "最终结算"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json row = view(a, "upstream-settlement")["records"][0];
  EXPECT_EQ(row["amount"], 5000.0);
  EXPECT_EQ(row["final_cumulative_amount"], 5000.0);
  EXPECT_EQ(row["final_adjustment_amount"], 5000.0);
  EXPECT_EQ(row["process_total_before_final"], 0.0);
  EXPECT_EQ(row["status"], "最终调增");
  EXPECT_EQ(row["status_reasons"], Json::array({"最终调整额：+5,000.00元；最终累计结算金额：5,000.00元"}));
}
