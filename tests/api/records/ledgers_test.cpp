// The special ledgers through the HTTP interface: the execution overview, the
// guarantee release limit, generated rows changed by hand, tax-record
// normalisation, the second-generation partner transfers, confirmation
// drafts, audit entries and the messages of bad input.
#include <gtest/gtest.h>

#include <set>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

namespace {

// LedgersApi keeps ids between helper calls: the two receipt ids, one upstream settlement created
// on first use, and the approval-request ids of the confirmation test.
class LedgersApi : public RecordsApi {
 protected:
  // Project A of 1,000,000 with receipts of 300,000 (R1) and 700,000 (R2):
  // fee rows 12,000 and 28,000 (due 40,000), one guarantee row of 50,000.
  int64_t project_with_two_receipts(const std::string& name) {
    // Each receipt call generates its fee rows in order. R1's 300,000 gives 12,000 (40,000 x
    // 300,000 / 1,000,000), and R2's 700,000 gives the remaining 28,000.
    const int64_t a = create_project(name);
    r1_ = receipt(a, "2026-01-15", 300000);
    r2_ = receipt(a, "2026-02-15", 700000);
    return a;
  }
  // Returns the execution overview JSON. A non-200 answer fails the test but still returns
  // whatever JSON came back.
  Json overview(int64_t project_id) {
    auto res = client().get("/api/ledgers/execution-overview?project_id=" + std::to_string(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  // Returns -1.0 when the balance answer has no available_balance, which no expected value in
  // these tests matches.
  double available_balance(int64_t project_id) {
    auto res = client().get("/api/projects/" + std::to_string(project_id) + "/balance");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("available_balance", -1.0);
  }
  // A project-wide rerun of the receipt deductions: every upstream
  // settlement update runs one.
  void rerun_deductions(int64_t project_id) {
    // The first call POSTs a settlement and stores its id in settlement_; each call then PUTs that
    // settlement, and each PUT triggers the rerun. A failed ASSERT returns from this helper only.
    Json body = {{"project_id", project_id}, {"settlement_date", "2026-03-31"}, {"settlement_amount", 100}};
    if (!settlement_) {
      auto res = client().post("/api/settlements/upstream", body);
      ASSERT_EQ(res.status, 200) << res.body;
      settlement_ = res.json["id"];
    }
    auto res = client().put("/api/settlements/upstream/" + std::to_string(settlement_), body);
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // Lists the LEDGER-module audit descriptions for one object id, oldest first by id.
  std::vector<std::string> audit_descriptions(const std::string& object_id) {
    app::db::Connection conn(server_.database_path());
    std::vector<std::string> out;
    for (const auto& r : conn.fetch_all(
             "SELECT description FROM audit_logs WHERE module = 'LEDGER' AND object_type = 'Ledger' "
             "AND object_id = ? ORDER BY id",
             {object_id}))
      out.push_back(r.get_text("description"));
    return out;
  }

  // q_penalty_ and q_update_ hold approval_requests ids that the confirmation test checks against
  // the listed rows.
  int64_t r1_ = 0, r2_ = 0, settlement_ = 0, q_penalty_ = 0, q_update_ = 0;
};

}  // namespace

TEST_F(LedgersApi, ExecutionOverviewAfterTwoReceipts) {
  // The guarantee here is a fixed 50,000, withheld in one row; the overview also reports the
  // fixed-ratio fee on the provisional contract amount.
  const int64_t a = project_with_two_receipts("执行概览项目");
  Json o = overview(a);
  const Json& fee = o["management_fee"];
  EXPECT_EQ(fee["mode"], "固定比例");
  EXPECT_EQ(fee["base_source"], "暂定合同额");
  EXPECT_EQ(fee["base_amount"], 1000000.0);
  EXPECT_EQ(fee["due_amount"], 40000.0);       // 1,000,000 x 0.04
  EXPECT_EQ(fee["deducted_amount"], 40000.0);  // 12,000 + 28,000
  EXPECT_EQ(fee["undeducted_amount"], 0.0);
  EXPECT_EQ(fee["receipt_amount"], 1000000.0);
  const Json& g = o["guarantee"];
  EXPECT_EQ(g["guarantee_mode"], "固定金额");
  EXPECT_EQ(g["due_amount"], 50000.0);
  EXPECT_EQ(g["deducted_amount"], 50000.0);
  EXPECT_EQ(g["guarantee_balance"], 50000.0);
  EXPECT_EQ(g["release_status"], "可释放");

  // An unknown project id gives 404 with 项目不存在.
  auto hidden = client().get("/api/ledgers/execution-overview?project_id=999999");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.json["detail"], "项目不存在");
}

TEST_F(LedgersApi, GuaranteeReleaseLimit) {
  const int64_t a = project_with_two_receipts("保证金释放项目");
  Json release = {{"project_id", a}, {"record_date", "2026-03-01"}, {"direction", "释放"}, {"amount", 60000}};
  // 50,000 is held, so a 60,000 release is refused. The message states the current unreleased
  // balance to two decimals.
  auto refused = client().post("/api/ledgers/guarantees", release);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "释放金额不得超过当前未释放保证金 50000.00 元");

  release["amount"] = 10000;
  // 10,000 is within the limit. The answer carries only the new row's id, and the balance falls to
  // 40,000.
  auto g2 = client().post("/api/ledgers/guarantees", release);
  ASSERT_EQ(g2.status, 200) << g2.body;
  EXPECT_EQ(g2.json.size(), 1u);  // {id} only
  EXPECT_EQ(overview(a)["guarantee"]["released_amount"], 10000.0);
  EXPECT_EQ(overview(a)["guarantee"]["guarantee_balance"], 40000.0);
  // 1,000,000 - 40,000 fee - (50,000 - 10,000) held = 920,000.
  EXPECT_EQ(available_balance(a), 920000.0);

  // 调减 counts against the same limit as 释放: 40,000.01 exceeds the 40,000 still held by one cent
  // and is refused.
  Json decrease = {{"project_id", a}, {"record_date", "2026-03-02"}, {"direction", "调减"}, {"amount", 40000.01}};
  EXPECT_EQ(client().post("/api/ledgers/guarantees", decrease).json["detail"],
            "释放金额不得超过当前未释放保证金 40000.00 元");
  decrease["amount"] = 40000;
  // Decreasing exactly 40,000 leaves 0, so can_release turns false and both status texts switch to
  // their nothing-left wording.
  auto g3 = client().post("/api/ledgers/guarantees", decrease);
  ASSERT_EQ(g3.status, 200) << g3.body;
  Json g = overview(a)["guarantee"];
  EXPECT_EQ(g["guarantee_balance"], 0.0);
  EXPECT_EQ(g["can_release"], false);
  EXPECT_EQ(g["release_status"], "无可释放综合风险保证金");
  EXPECT_EQ(g["status"], "无可退综合风险保证金");

  // The edited row is left out of what is held: G2 may grow back to 10,000 but not beyond.
  Json edit = release;
  // Putting G2 back at its own 10,000 passes, because the check leaves the row being edited out of
  // what has already been released.
  edit["amount"] = 10000;
  EXPECT_EQ(client().put("/api/ledgers/guarantees/" + g2.json["id"].dump(), edit).status, 200);
  edit["amount"] = 10000.01;
  EXPECT_EQ(client().put("/api/ledgers/guarantees/" + g2.json["id"].dump(), edit).json["detail"],
            "释放金额不得超过当前未释放保证金 10000.00 元");

  // A direction outside the four: 422 on create, 400 with the validation text on update.
  release["direction"] = "退款";
  // Direction outside the four allowed: body validation answers 422 on create, while update wraps
  // the same validation error in a 400 whose detail names body.direction.
  EXPECT_EQ(client().post("/api/ledgers/guarantees", release).status, 422);
  auto bad_update = client().put("/api/ledgers/guarantees/" + g2.json["id"].dump(), release);
  EXPECT_EQ(bad_update.status, 400);
  EXPECT_NE(bad_update.json["detail"].get<std::string>().find("台账数据格式不正确：body.direction"), std::string::npos);
}

TEST_F(LedgersApi, GeneratedFeeRowKeepsItsLinkAndAdjustment) {
  const int64_t a = project_with_two_receipts("手工调整项目");
  // fees[0] is R1's row, as the later check on source_receipt_id r1_ relies on.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 2u);
  const std::string f1 = fees[0]["id"].dump();
  Json full = fees[0];
  // Drops the id, timestamps and the read-only receipt columns before the PUT. The rest of the
  // row, including the link columns, is sent back unchanged.
  for (const char* k : {"id", "is_deleted", "created_at", "updated_at", "source_receipt_amount", "source_receipt_date"})
    full.erase(k);
  // An actual amount differing from the calculated 12,000 turns source_mode into manual_adjusted.
  full["actual_amount"] = 5000;
  full["adjustment_reason"] = "协商减免";
  auto res = client().put("/api/ledgers/management-fees/" + f1, full);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "台账记录修改成功");
  fees = ledger("management-fees", a);
  EXPECT_EQ(fees[0]["actual_amount"], 5000.0);
  EXPECT_EQ(fees[0]["source_mode"], "manual_adjusted");  // 5,000 != calculated 12,000

  // The rerun leaves R1's adjusted row at 5,000 and still records its calculated 12,000. R2's row
  // tops the fee up to the 40,000 target, so the total deducted stays 40,000.
  rerun_deductions(a);
  fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0]["actual_amount"], 5000.0);
  EXPECT_EQ(fees[0]["source_mode"], "manual_adjusted");
  EXPECT_EQ(fees[0]["calculated_amount"], 12000.0);
  // R2: target 40,000 - 5,000 deducted before = 35,000.
  EXPECT_EQ(fees[1]["actual_amount"], 35000.0);
  EXPECT_EQ(fees[1]["source_mode"], "auto");
  EXPECT_EQ(fees[1]["node"], "第2次回款-达到阈值补扣");
  EXPECT_EQ(overview(a)["management_fee"]["deducted_amount"], 40000.0);
  EXPECT_EQ(ledger("guarantees", a)[0]["amount"], 50000.0);

  // A body without the link columns cannot unlink the row: it stays the
  // generated row of R1, back to "auto" at its calculated amount.
  auto thin = client().put("/api/ledgers/management-fees/" + f1,
                           {{"project_id", a}, {"record_date", "2026-01-15"}, {"actual_amount", 12000}});
  // A PUT without the link columns keeps source_receipt_id. The next rerun therefore finds R1's
  // existing row, returns it to auto at 12,000, and adds no second row.
  ASSERT_EQ(thin.status, 200) << thin.body;
  rerun_deductions(a);
  fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 2u);  // no second row for R1
  EXPECT_EQ(fees[0]["source_receipt_id"], r1_);
  EXPECT_EQ(fees[0]["source_mode"], "auto");
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  EXPECT_EQ(fees[1]["actual_amount"], 28000.0);  // 40,000 - 12,000

  // A generated row stays in its project; a hand-made row cannot pose as generated.
  const int64_t b = create_project("另一项目");
  // A generated row cannot change project, even when the body looks like a plain manual row.
  auto moved = client().put("/api/ledgers/management-fees/" + f1,
                            {{"project_id", b}, {"record_date", "2026-01-15"}, {"actual_amount", 12000}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.json["detail"], "自动生成的台账记录不能移到其他项目");
  // A POST claiming source_mode auto and a receipt link is refused; only receipt deductions create
  // auto rows.
  auto posing = client().post("/api/ledgers/management-fees", {{"project_id", a},
                                                               {"record_date", "2026-03-01"},
                                                               {"actual_amount", 100},
                                                               {"source_mode", "auto"},
                                                               {"source_receipt_id", r2_}});
  EXPECT_EQ(posing.status, 400);
  EXPECT_EQ(posing.json["detail"], "手工登记的台账记录不能设为自动生成，自动记录由回款扣减产生");
}

TEST_F(LedgersApi, TaxRecordNormalisationAndBalance) {
  const int64_t a = project_with_two_receipts("税费台账项目");
  // Sent as company-borne, counted in the balance and system-generated. The server overrides the
  // last two: a company-borne tax is not counted and a hand entry is not a system line.
  auto t1 = client().post("/api/ledgers/tax-records", {{"project_id", a},
                                                       {"tax_date", "2026-03-01"},
                                                       {"tax_type", "水利基金"},
                                                       {"amount", 1000},
                                                       {"bearing_method", "公司承担"},
                                                       {"included_in_project_balance", "是"},
                                                       {"is_system_generated", 1}});
  ASSERT_EQ(t1.status, 200) << t1.body;
  // Stored with payment_method cut to 项目人员代缴 and the reimbursement status set to 已报销 from the note
  // in brackets; it is counted as a company-project prepayment.
  Json prepayment = {{"project_id", a},
                     {"tax_date", "2026-03-02"},
                     {"tax_type", "预缴增值税"},
                     {"amount", 20000},
                     {"source_record_type", "actual_prepayment"},
                     {"payment_method", "项目人员代缴（公司报销）"},
                     {"reimbursement_status", "未报销"},
                     {"bearing_method", "项目承担"}};
  ASSERT_EQ(client().post("/api/ledgers/tax-records", prepayment).status, 200);
  // The positive adjustment of 8,000 adds to the available balance below.
  auto adj = client().post("/api/ledgers/positive-adjustments", {{"project_id", a},
                                                                 {"registered_at", "2026-03-03"},
                                                                 {"adjustment_type", "项目奖励"},
                                                                 {"adjustment_reason", "提前完工"},
                                                                 {"amount", 8000}});
  ASSERT_EQ(adj.status, 200) << adj.body;

  Json rows = ledger("tax-records", a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], t1.json["id"]);
  EXPECT_EQ(rows[0]["included_in_project_balance"], "否");  // company-borne, whatever the body said
  EXPECT_EQ(rows[0]["tax_category"], "其他税费");
  EXPECT_EQ(rows[0]["data_source"], "税费补录台账");
  EXPECT_EQ(rows[0]["source_mode"], "manual");
  EXPECT_EQ(rows[0]["is_system_generated"], 0);  // a hand entry never poses as a system line
  EXPECT_EQ(rows[0]["is_company_project_prepayment"], false);
  EXPECT_EQ(rows[1]["payment_method"], "项目人员代缴");
  EXPECT_EQ(rows[1]["reimbursement_status"], "已报销");
  EXPECT_EQ(rows[1]["tax_category"], "增值税");
  EXPECT_EQ(rows[1]["included_in_project_balance"], "是");
  EXPECT_EQ(rows[1]["is_company_project_prepayment"], true);

  // 1,000,000 + 8,000 - 40,000 fee - 50,000 guarantee - 20,000 prepayment = 898,000;
  // the company-borne 水利基金 does not count.
  EXPECT_EQ(available_balance(a), 898000.0);

  // patch is merged over the valid prepayment body. detail is the exact 400 message expected for
  // it.
  struct Case {
    Json patch;
    std::string detail;
  };
  // Since the unpatched body saves with 200, each 400 here comes from the patched fields. The last
  // case shows a tax_calc_rate of 1.5 is refused as neither a percent nor a fraction.
  for (const Case& c : {
           Case{{{"payment_method", "老板代缴"}}, "缴纳主体必须为公司直接缴纳、公司人员代缴或项目人员代缴"},
           Case{{{"payment_method", "公司直接缴纳"}, {"reimbursement_status", "已报销"}},
                "公司直接缴纳或公司人员代缴的报销状态必须为“不适用”"},
           Case{{{"payment_method", "项目人员代缴"}, {"reimbursement_status", ""}},
                "项目人员代缴必须选择“未报销”或“已报销”"},
           Case{{{"bearing_method", "老板承担"}}, "实际预缴税费承担方必须选择项目承担或公司承担"},
           Case{{{"source_record_type", "contract"}}, "手工税费记录的来源类型只能为手工登记、实际预缴或进项税额转出"},
           Case{{{"tax_calc_rate", 1.5}}, "税费测算税率输入值含义不明确，请输入百分数9或小数0.09"},
       }) {
    Json body = prepayment;
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) body[it.key()] = it.value();
    auto res = client().post("/api/ledgers/tax-records", body);
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(res.json["detail"], c.detail) << body.dump();
  }

  // Input VAT transferred out is refused on a simplified project.
  const int64_t s = create_project("简易计税项目", {{"vat_tax_method", "简易计税"}});
  // On a project using simplified VAT (简易计税), an input VAT transfer-out line is refused outright.
  auto vat = client().post("/api/ledgers/tax-records", {{"project_id", s},
                                                        {"tax_date", "2026-03-01"},
                                                        {"tax_type", "进项转出"},
                                                        {"amount", 100},
                                                        {"source_record_type", "vat_input_transfer"}});
  EXPECT_EQ(vat.status, 400);
  EXPECT_EQ(vat.json["detail"], "简易计税项目不允许登记或修改进项税额转出");
}

TEST_F(LedgersApi, BadInputAnswersItsMessage) {
  const int64_t a = create_project("台账校验项目");
  const std::string p = std::to_string(a);
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  // Each case gives method, path, body, status and detail. Blank text counts as empty, including a
  // full-width space in trans_date. Unknown ledger names give 台账类型不存在, unknown ids give 台账记录不存在,
  // and unknown projects give 项目不存在.
  const Case cases[] = {
      {"POST", "/api/ledgers/deductions",
       {{"project_id", a}, {"record_date", "2026-03-01"}, {"deduction_type", "罚款"}, {"reason", "迟到"}, {"amount", 0}},
       400, "扣减金额必须大于0"},
      {"POST", "/api/ledgers/deductions", {{"project_id", a}, {"record_date", "2026-03-01"}, {"reason", "x"}, {"amount", 1}},
       400, "扣减类型不能为空"},
      {"POST", "/api/ledgers/deductions",
       {{"project_id", a}, {"record_date", "2026-03-01"}, {"deduction_type", "罚款"}, {"amount", 1}}, 400,
       "扣减原因不能为空"},
      {"POST", "/api/ledgers/positive-adjustments",
       {{"project_id", a}, {"registered_at", "2026-03-01"}, {"adjustment_type", "奖金"}, {"adjustment_reason", "x"},
        {"amount", 10}},
       400, "调整类型只能选择项目奖励或其他正向调整"},
      {"POST", "/api/ledgers/positive-adjustments",
       {{"project_id", a}, {"registered_at", "2026-03-01"}, {"adjustment_type", "项目奖励"}, {"adjustment_reason", " "},
        {"amount", 10}},
       400, "调整原因不能为空"},
      {"POST", "/api/ledgers/penalties",
       {{"project_id", a}, {"penalty_date", "2026-03-01"}, {"penalty_reason", ""}, {"proposed_amount", 100}}, 400,
       "罚款原因不能为空"},
      {"POST", "/api/ledgers/tax-records",
       {{"project_id", a}, {"tax_date", "2026-03-01"}, {"tax_type", ""}, {"amount", 1}}, 400, "税费类型不能为空"},
      {"POST", "/api/ledgers/partner-transactions", {{"project_id", a}, {"trans_date", "　"}, {"amount", 1}}, 400,
       "日期不能为空"},
      {"POST", "/api/ledgers/partner-transactions", {{"project_id", a}, {"trans_date", "2026-03-01"}, {"amount", -1}},
       400, "金额不能小于0"},
      {"POST", "/api/ledgers/penalties",
       {{"project_id", 999999}, {"penalty_date", "2026-03-01"}, {"proposed_amount", 100}}, 404, "项目不存在"},
      {"GET", "/api/ledgers/partner-transactions-v2?project_id=" + p, nullptr, 404, "台账类型不存在"},
      {"GET", "/api/ledgers/refunds?project_id=" + p, nullptr, 404, "台账类型不存在"},
      {"GET", "/api/ledgers/penalties?project_id=999999", nullptr, 404, "项目不存在"},
      {"PUT", "/api/ledgers/management-fees/999999", {{"project_id", a}, {"record_date", "2026-03-01"}, {"actual_amount", 1}},
       404, "台账记录不存在"},
      {"PUT", "/api/ledgers/refunds/1", {{"project_id", a}}, 404, "台账类型不存在"},
      {"DELETE", "/api/ledgers/penalties/999999", nullptr, 404, "台账记录不存在"},
      {"PUT", "/api/ledgers/v2/partner-transactions/999999",
       {{"project_id", a}, {"trans_date", "2026-03-01"}, {"trans_type", "借款"}, {"amount", 1}}, 404,
       "项目往来记录不存在"},
  };
  for (const Case& c : cases) {
    // Any method other than GET, PUT or POST is sent as DELETE.
    auto res = c.method == "GET"    ? client().get(c.path)
               : c.method == "PUT"  ? client().put(c.path, c.body)
               : c.method == "POST" ? client().post(c.path, c.body)
                                    : client().del(c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.method << " " << c.path;
  }
  // A penalty without a reason is "其他"; its amount is kept to the cent.
  auto penalty = client().post("/api/ledgers/penalties",
                               {{"project_id", a}, {"penalty_date", "2026-03-01"}, {"proposed_amount", 100.005}});
  ASSERT_EQ(penalty.status, 200) << penalty.body;
  // With no reason sent, the penalty reason becomes 其他. 100.005 is rounded half-up to 100.01.
  Json rows = ledger("penalties", a);
  EXPECT_EQ(rows[0]["penalty_reason"], "其他");
  EXPECT_EQ(rows[0]["proposed_amount"], 100.01);  // half-up on the decimal value
}

TEST_F(LedgersApi, PartnerTransfersOfBothGenerationsWithAudit) {
  const int64_t a = create_project("项目往来项目");
  const int64_t b = create_project("其他往来项目");
  // v2 fields map onto the classic columns: counterparty_name becomes account_name and
  // fund_purpose becomes content. 1234.567 is rounded to 1234.57 and the direction is stored as
  // 项目往来.
  Json v2 = {{"project_id", a},        {"trans_date", "2026-03-01"},     {"trans_type", "借款"},
             {"direction_effect", "减少余额"}, {"amount", 1234.567},        {"counterparty_name", "张三"},
             {"fund_purpose", "周转"},  {"repayment_method", "月底归还"}};
  auto created = client().post("/api/ledgers/partner-transactions-v2", v2);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json["id"].dump();
  Json rows = ledger("partner-transactions", a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["direction"], "项目往来");
  EXPECT_EQ(rows[0]["account_name"], "张三");
  EXPECT_EQ(rows[0]["content"], "周转");
  EXPECT_EQ(rows[0]["amount"], 1234.57);  // second-generation amounts are kept to the cent
  EXPECT_EQ(rows[0]["trans_type"], "借款");

  v2["project_id"] = b;
  // The v2 update looks the record up within the project in the body, so the id under project b
  // answers 404 even though the record exists in a.
  auto elsewhere = client().put("/api/ledgers/v2/partner-transactions/" + id, v2);
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.json["detail"], "项目往来记录不存在");
  v2["project_id"] = a;
  v2["counterparty_name"] = "李四";
  auto updated = client().put("/api/ledgers/v2/partner-transactions/" + id, v2);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["message"], "项目往来修改成功");
  EXPECT_EQ(ledger("partner-transactions", a)[0]["account_name"], "李四");

  // The classic form, stored as sent.
  auto classic = client().post("/api/ledgers/partner-transactions",
                               {{"project_id", a}, {"trans_date", "2026-03-02"}, {"amount", 10.123}, {"content", "押金"}});
  // The classic POST keeps 10.123 unrounded and the default direction 收入.
  ASSERT_EQ(classic.status, 200) << classic.body;
  rows = ledger("partner-transactions", a);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["direction"], "收入");
  EXPECT_EQ(rows[1]["amount"], 10.123);

  // A v2 record can be deleted through the classic route. A second delete of the same id answers
  // 404.
  auto removed = client().del("/api/ledgers/partner-transactions/" + id);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["message"], "台账记录已删除");
  EXPECT_EQ(ledger("partner-transactions", a).size(), 1u);
  EXPECT_EQ(client().del("/api/ledgers/partner-transactions/" + id).status, 404);

  // Both creation routes log 新增项目往来. Updates and deletes name the route used, so this record's log
  // names partner-transactions-v2 for the update and partner-transactions for the delete.
  EXPECT_EQ(audit_descriptions(id), (std::vector<std::string>{"新增项目往来", "修改台账记录：partner-transactions-v2",
                                                              "删除台账记录：partner-transactions"}));
  EXPECT_EQ(audit_descriptions(classic.json["id"].dump()), std::vector<std::string>{"新增项目往来"});
}

TEST_F(LedgersApi, ConfirmationRequestsAsDraftsAndMarks) {
  const int64_t a = create_project("台账确认项目");
  auto d1 = client().post("/api/ledgers/deductions", {{"project_id", a},
                                                      {"record_date", "2026-03-01"},
                                                      {"deduction_type", "其他扣减"},
                                                      {"reason", "材料损耗"},
                                                      {"amount", 500}});
  ASSERT_EQ(d1.status, 200) << d1.body;
  const int64_t d1_id = d1.json["id"];
  // A second company whose pending request must not show in this company's lists.
  const int64_t other_company = app::testing::seed_company_admin(server_, "另一建设公司").company_id;
  {
    // Requests as the approval service stores them: a new penalty, a change
    // of the stored deduction, a rejected transfer, and one of another company.
    app::db::Connection conn(server_.database_path());
    // Inserts one approval request and returns the highest id, which is this insert's id since the
    // inserts run one after another on this connection. A null comment is stored as SQL NULL.
    auto add = [&](int64_t company, const char* action, const char* status, const Json& payload,
                   std::optional<std::string> object_id, const char* comment) {
      conn.execute(
          "INSERT INTO approval_requests (customer_company_id, module, action, object_type, object_id, title, "
          "payload_json, status, review_comment) VALUES (?, 'LEDGER', ?, 'Ledger', ?, 't', ?, ?, ?)",
          {company, action, object_id, payload.dump(), status, comment ? app::db::Value(comment) : app::db::Value()});
      return conn.fetch_one("SELECT MAX(id) AS id FROM approval_requests")->get_int("id");
    };
    // A pending penalty creation. The _data_confirmation_assigned_user_id key in its payload must
    // not appear in the listed draft.
    q_penalty_ = add(admin_.company_id, "CREATE", "pending",
                     {{"project_id", a},
                      {"penalty_date", "2026-03-05"},
                      {"penalty_reason", "安全检查罚款"},
                      {"proposed_amount", 2000},
                      {"_ledger_type", "penalties"},
                      {"_data_confirmation_assigned_user_id", 1}},
                     std::nullopt, nullptr);
    // A pending change of d1 to 600, tied to d1 through object_id and _ledger_record_id.
    q_update_ = add(admin_.company_id, "UPDATE", "pending",
                    {{"project_id", a}, {"amount", 600}, {"_ledger_type", "deductions"}, {"_ledger_record_id", d1_id}},
                    std::to_string(d1_id), nullptr);
    // A rejected v2 partner creation with a review comment; it should surface as a returned draft.
    add(admin_.company_id, "CREATE", "rejected",
        {{"project_id", a},
         {"trans_date", "2026-03-06"},
         {"direction_effect", "减少余额"},
         {"counterparty_name", "张三"},
         {"fund_purpose", "周转"},
         {"amount", 100},
         {"_ledger_type", "partner-transactions-v2"}},
        std::nullopt, "金额有误");
    add(other_company, "CREATE", "pending",
        {{"project_id", a}, {"penalty_date", "2026-03-07"}, {"proposed_amount", 1}, {"_ledger_type", "penalties"}},
        std::nullopt, nullptr);
  }
  // With include_approvals, the deductions list shows the pending penalty as a draft with its
  // fields mapped (penalty_reason to reason, proposed_amount to amount, type 罚款) ahead of the
  // stored d1. The other company's request is left out.
  auto res = client().get("/api/ledgers/deductions?project_id=" + std::to_string(a) + "&include_approvals=true");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json.size(), 2u) << res.body;
  const Json& draft = res.json[0];
  EXPECT_EQ(draft["id"], "approval-" + std::to_string(q_penalty_));
  EXPECT_EQ(draft["approval_draft"], true);
  EXPECT_EQ(draft["approval_action"], "CREATE");
  EXPECT_EQ(draft["approval_status"], "pending");
  EXPECT_EQ(draft["status"], "待确认");
  EXPECT_EQ(draft["status_tone"], "blue");
  EXPECT_EQ(draft["source_ledger_type"], "penalties");
  EXPECT_EQ(draft["record_date"], "2026-03-05");
  EXPECT_EQ(draft["deduction_type"], "罚款");
  EXPECT_EQ(draft["amount"], 2000);
  EXPECT_EQ(draft["reason"], "安全检查罚款");
  EXPECT_FALSE(draft.contains("_data_confirmation_assigned_user_id"));
  const Json& marked = res.json[1];
  EXPECT_EQ(marked["id"], d1_id);
  EXPECT_EQ(marked["amount"], 500.0);  // the stored value until the change is confirmed
  EXPECT_EQ(marked["status"], "修改待确认");
  EXPECT_EQ(marked["status_tone"], "blue");
  EXPECT_EQ(marked["approval_request_id"], q_update_);
  EXPECT_EQ(marked["approval_draft"], false);

  // The rejected v2 request is listed as a draft: direction 往 for 减少余额, status 已退回 in red, with
  // its review comment.
  auto partners = client().get("/api/ledgers/partner-transactions?project_id=" + std::to_string(a) +
                               "&include_approvals=true");
  ASSERT_EQ(partners.json.size(), 1u) << partners.body;
  EXPECT_EQ(partners.json[0]["direction"], "往");
  EXPECT_EQ(partners.json[0]["account_name"], "张三");
  EXPECT_EQ(partners.json[0]["status"], "已退回");
  EXPECT_EQ(partners.json[0]["status_tone"], "red");
  EXPECT_EQ(partners.json[0]["review_comment"], "金额有误");

  // Without include_approvals only stored rows are listed.
  EXPECT_EQ(ledger("penalties", a), Json::array());
  EXPECT_EQ(ledger("deductions", a).size(), 1u);
}

TEST_F(LedgersApi, AnotherCompanysProjectStaysHidden) {
  auto other = app::testing::seed_company_admin(server_, "另一建设公司");
  auto theirs = server_.new_client();
  theirs.set_token(other.token);
  auto project = theirs.post("/api/projects", {{"project_name", "别家项目"}, {"owner_unit_name", "别家甲方"}});
  ASSERT_EQ(project.status, 200) << project.body;
  const int64_t p = project.json["id"];
  auto fee = theirs.post("/api/ledgers/management-fees",
                         {{"project_id", p}, {"record_date", "2026-03-01"}, {"actual_amount", 10}});
  ASSERT_EQ(fee.status, 200) << fee.body;
  const std::string id = fee.json["id"].dump();

  const Json body = {{"project_id", p}, {"record_date", "2026-03-01"}, {"actual_amount", 1}};
  // Every route answers 404 with 项目不存在 for another company's project, exactly as for a project
  // that does not exist.
  for (const auto& res : {client().get("/api/ledgers/management-fees?project_id=" + std::to_string(p)),
                          client().get("/api/ledgers/execution-overview?project_id=" + std::to_string(p)),
                          client().post("/api/ledgers/management-fees", body),
                          client().put("/api/ledgers/management-fees/" + id, body),
                          client().del("/api/ledgers/management-fees/" + id)}) {
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_EQ(res.json["detail"], "项目不存在");
  }
  // The owner still sees its row, so none of the requests above changed it.
  EXPECT_EQ(theirs.get("/api/ledgers/management-fees?project_id=" + std::to_string(p)).json.size(), 1u);
}

// The ledger field lists the front end builds its forms from are the ones the
// routes declare: every field listed as required is the one a bare body misses.
TEST_F(LedgersApi, FieldListsAreTheDeclaredBodies) {
  auto res = client().get("/api/ledgers/fields");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json& lists = res.json;
  ASSERT_TRUE(lists.is_object());
  // The field-list endpoint holds eight ledger types.
  EXPECT_EQ(lists.size(), 8u);

  const int64_t a = create_project("台账字段项目");
  // For each ledger, the fields marked required, other than project_id, must equal the
  // missing-field errors of a body holding only project_id. Element 1 of loc is the field name
  // after "body".
  for (auto it = lists.begin(); it != lists.end(); ++it) {
    SCOPED_TRACE(it.key());
    std::set<std::string> required, missing;
    for (const Json& f : it.value())
      if (f["required"] == true && f["key"] != "project_id") required.insert(f["key"].get<std::string>());
    auto bare = client().post("/api/ledgers/" + it.key(), Json{{"project_id", a}});
    ASSERT_EQ(bare.status, 422) << bare.body;
    for (const Json& e : bare.json["detail"])
      if (e["type"] == "missing") missing.insert(e["loc"][1].get<std::string>());
    EXPECT_EQ(missing, required);
  }

  // The guarantee directions: the form's choices are the only ones the route takes.
  const Json* direction = nullptr;
  // Finds the guarantee direction field, so the form's options can be compared with what the route
  // accepts.
  for (const Json& f : lists["guarantees"])
    if (f["key"] == "direction") direction = &f;
  ASSERT_NE(direction, nullptr);
  EXPECT_EQ((*direction)["options"], Json::parse(R"(["扣留","调增","释放","调减"])"));
  EXPECT_EQ((*direction)["default"], "扣留");
  EXPECT_EQ((*direction)["label"], "方向");
  // 退还 is not among the four options, so the route refuses it with 422.
  Json body = {{"project_id", a}, {"record_date", "2026-03-01"}, {"amount", 100}, {"direction", "退还"}};
  EXPECT_EQ(client().post("/api/ledgers/guarantees", body).status, 422);

  auto anonymous = server_.new_client();
  // The field lists need a login: a client without a token gets 401.
  EXPECT_EQ(anonymous.get("/api/ledgers/fields").status, 401);
}
