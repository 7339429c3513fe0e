// Business records through the HTTP interface: the receipt pipeline with its
// generated fee and guarantee rows, downstream rules, checks and messages.
#include <gtest/gtest.h>

#include "tests/api/records/records_fixture.h"

using app::Json;
using records_test::RecordsApi;

// A single receipt of 300,000 on a fresh project: its listed defaults, then the fee and guarantee
// rows generated from it, then a second receipt that completes the fee.
TEST_F(RecordsApi, ReceiptEndToEndWithGeneratedRows) {
  const int64_t a = create_project("回款测试项目");
  const int64_t owner = owner_unit(a);
  // Only type, project, date and amount are sent. Every other field in the listed row is filled in
  // by the server.
  auto res = post_record({{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-01-15"},
                          {"amount", 300000}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The returned id is used again to match the list row and the generated rows' source_receipt_id.
  const int64_t r1 = res.json["id"];
  EXPECT_EQ(res.json["record_type"], "upstream_receipt");
  EXPECT_EQ(res.json["record_type_name"], "对上回款");
  EXPECT_EQ(res.json["message"], "保存成功");

  auto list = client().get("/api/business-records?project_id=" + std::to_string(a));
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 1u);
  const Json& row = list.json[0];
  EXPECT_EQ(row["record_id"], r1);
  EXPECT_EQ(row["record_date"], "2026-01-15");
  EXPECT_EQ(row["unit_id"], owner);  // payer defaults to the owner
  EXPECT_EQ(row["unit_name"], "甲方城投公司");
  EXPECT_EQ(row["amount"], 300000.0);
  // A receipt lists with tax rate 0, bank transfer as summary, project settlement as category, an
  // empty contract number and a null invoice type.
  EXPECT_EQ(row["tax_rate"], 0);
  EXPECT_EQ(row["summary"], "银行转账");
  EXPECT_EQ(row["business_category"], "项目结算");
  EXPECT_EQ(row["contract_no"], "");
  EXPECT_EQ(row["fee_amount"], 0);
  EXPECT_EQ(row["simple_vat_deductible_subcontract"], "否");
  EXPECT_TRUE(row["invoice_type"].is_null());

  // Fee: due 1,000,000 x 0.04 = 40,000; ratio 0.3 -> 12,000.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  EXPECT_EQ(fees[0]["calculated_amount"], 12000.0);
  // The node names the receipt's sequence and the rule used. It is marked auto with no plan_id
  // because the cumulative-ratio rule generated it, not a deduction plan.
  EXPECT_EQ(fees[0]["node"], "第1次回款-自动按累计回款比例");
  EXPECT_EQ(fees[0]["source_mode"], "auto");
  EXPECT_EQ(fees[0]["source_receipt_id"], r1);
  EXPECT_EQ(fees[0]["source_receipt_amount"], 300000.0);
  EXPECT_TRUE(fees[0]["plan_id"].is_null());
  // Guarantee: the first receipt withholds the fixed 50,000.
  Json guarantees = ledger("guarantees", a);
  ASSERT_EQ(guarantees.size(), 1u);
  EXPECT_EQ(guarantees[0]["amount"], 50000.0);
  EXPECT_EQ(guarantees[0]["direction"], "扣留");
  // The fixed guarantee is withheld in full on the first receipt.
  EXPECT_EQ(guarantees[0]["reason"], "第1次回款-自动首期全额");

  // Second receipt reaches ratio 1: 40,000 - 12,000 = 28,000; no guarantee.
  receipt(a, "2026-02-15", 700000);
  fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[1]["actual_amount"], 28000.0);
  EXPECT_EQ(fees[1]["node"], "第2次回款-达到阈值补扣");
  // Still one guarantee row: once the fixed amount has been taken, the second receipt withholds
  // nothing more.
  EXPECT_EQ(ledger("guarantees", a).size(), 1u);
}

TEST_F(RecordsApi, DeletingTheFirstReceiptMovesTheDeductionsToTheNext) {
  const int64_t a = create_project("删除回款项目");
  const int64_t r1 = receipt(a, "2026-01-15", 300000);
  const int64_t r2 = receipt(a, "2026-02-15", 700000);
  // The delete route names the record type as well as the id.
  auto del = client().del("/api/business-records/upstream_receipt/" + std::to_string(r1));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["message"], "删除成功");
  // R2 is now sequence 1: 700,000 / 1,000,000 -> 28,000 and the full guarantee.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 1u);
  // R2 moves to sequence 1, and its own ratio 700,000 / 1,000,000 = 0.7 gives 40,000 x 0.7 =
  // 28,000, now labelled as a first receipt rather than a top-up.
  EXPECT_EQ(fees[0]["source_receipt_id"], r2);
  EXPECT_EQ(fees[0]["actual_amount"], 28000.0);
  EXPECT_EQ(fees[0]["node"], "第1次回款-自动按累计回款比例");
  Json guarantees = ledger("guarantees", a);
  ASSERT_EQ(guarantees.size(), 1u);
  EXPECT_EQ(guarantees[0]["source_receipt_id"], r2);
  EXPECT_EQ(guarantees[0]["amount"], 50000.0);
  // A second delete of the same id finds nothing and answers 404.
  auto again = client().del("/api/business-records/upstream_receipt/" + std::to_string(r1));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["detail"], "业务记录不存在");
}

TEST_F(RecordsApi, DownstreamRulesAndInvoiceFlags) {
  const int64_t d = create_project("对下测试项目");
  const int64_t owner = owner_unit(d);
  const int64_t u = create_unit("乙劳务公司");
  auto contract = post_record({{"record_type", "contract"}, {"project_id", d}, {"record_date", "2026-01-10"},
                               {"direction", "对下"}, {"unit_id", u}, {"amount", 300000}, {"tax_rate", 3},
                               {"business_category", "劳务分包"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  const int64_t c = contract.json["id"];

  // The payment first names the owner unit, which is not the contract's unit, so it is refused.
  // The retry with the contract's unit passes.
  Json payment = {{"record_type", "downstream_payment"}, {"project_id", d}, {"record_date", "2026-02-01"},
                  {"unit_id", owner}, {"amount", 50000}, {"downstream_contract_id", c}};
  auto refused = post_record(payment);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "对下合同单位与本次记录单位不一致");
  payment["unit_id"] = u;
  ASSERT_EQ(post_record(payment).status, 200);

  // A special invoice of 10,300 at 3 % against the same downstream contract.
  auto invoice = post_record({{"record_type", "downstream_invoice"}, {"project_id", d}, {"record_date", "2026-02-05"},
                              {"unit_id", u}, {"amount", 10300}, {"tax_rate", 3}, {"invoice_type", "专票"},
                              {"downstream_contract_id", c}, {"invoice_no", "FP001"}});
  ASSERT_EQ(invoice.status, 200) << invoice.body;

  auto list = client().get("/api/business-records?project_id=" + std::to_string(d));
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 3u);  // invoice (02-05), payment (02-01), contract (01-10)
  const Json& inv = list.json[0];
  EXPECT_EQ(inv["record_type"], "downstream_invoice");
  // On this project, made with default settings, the special invoice is marked deductible and the
  // simplified-method subcontract flag stays at no.
  EXPECT_EQ(inv["is_deductible"], "是");
  EXPECT_EQ(inv["simple_vat_deductible_subcontract"], "否");
  // The rate sent as 3 lists as the fraction 0.03.
  EXPECT_EQ(inv["tax_rate"], 0.03);
  const Json& pay = list.json[1];
  EXPECT_EQ(pay["record_type_name"], "对下付款");
  EXPECT_EQ(pay["unit_name"], "乙劳务公司");
  // The payment takes its category from the contract: 劳务分包 becomes 劳务分包款, and the business
  // category is copied as is.
  EXPECT_EQ(pay["payment_category"], "劳务分包款");
  EXPECT_EQ(pay["business_category"], "劳务分包");
  EXPECT_EQ(pay["payment_method"], "银行转账");
  EXPECT_EQ(pay["downstream_contract_id"], c);
  const Json& con = list.json[2];
  // The payment shows the linked contract's number, which the server generated because none was
  // sent.
  EXPECT_EQ(pay["contract_no"], con["contract_no"]);
  EXPECT_TRUE(con["contract_no"].get<std::string>().ends_with("-X-01")) << con["contract_no"];
  // With no stamp tax rate sent, its source is recorded as system.
  EXPECT_EQ(con["stamp_tax_rate_source"], "system");
}

TEST_F(RecordsApi, BadInputAnswersItsMessage) {
  const int64_t a = create_project("错误输入项目");
  const int64_t owner = owner_unit(a);
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // Lays extra keys over a valid upstream receipt, so each case differs from a passing body only
  // in the keys it names. invoice_body does the same for an upstream invoice of 1,090.
  auto receipt_body = [&](Json extra) {
    Json b = {{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-03-01"}, {"amount", 100}};
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b;
  };
  auto invoice_body = [&](Json extra) {
    Json b = {{"record_type", "upstream_invoice"}, {"project_id", a}, {"record_date", "2026-03-01"}, {"amount", 1090}};
    for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
    return b;
  };
  // A key can't be removed by overlaying, so the missing-date body is built by erasing the key.
  Json no_date = receipt_body(Json::object());
  no_date.erase("record_date");
  // A date of only an ideographic space and a space counts as empty. An unknown type gives 400, an
  // unknown project 404. 1.5 is refused as unclear between percent and fraction. The contract case
  // has no date yet fails on its amount, so the amount is checked first there.
  const Case cases[] = {
      {receipt_body({{"amount", -5}}), 400, "金额不能小于0"},
      {no_date, 400, "日期不能为空"},
      {receipt_body({{"record_date", "\u3000 "}}), 400, "日期不能为空"},
      {receipt_body({{"record_type", "refund"}}), 400, "业务类型不支持"},
      {receipt_body({{"project_id", 999999}}), 404, "项目不存在"},
      {invoice_body({{"tax_rate", 3}, {"invoice_type", "不开票"}}), 400, "不开票记录税率必须为0"},
      {invoice_body({{"tax_rate", 0}, {"invoice_type", "电子专票"}}), 400, "专票税率不能为0"},
      {invoice_body({{"tax_rate", 5}, {"invoice_type", "专票"}}), 400, "税率仅支持0%、1%、3%、6%、9%、13%"},
      {invoice_body({{"tax_rate", 1.5}, {"invoice_type", "专票"}}), 400, "税率输入值含义不明确，请输入百分数9或小数0.09"},
      {{{"record_type", "downstream_payment"}, {"project_id", a}, {"record_date", "2026-03-01"}, {"unit_id", owner},
        {"amount", 100}},
       400,
       "对下发票和对下付款必须选择具体对下合同"},
      {{{"record_type", "downstream_payment"}, {"project_id", a}, {"record_date", "2026-03-01"}, {"amount", 100}},
       400,
       "单位不能为空"},
      {{{"record_type", "contract"}, {"project_id", a}, {"direction", "对下"}, {"unit_id", owner}, {"amount", -1},
        {"tax_rate", 3}},
       400,
       "金额不能小于0"},
  };
  for (const auto& c : cases) {
    auto res = post_record(c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump() << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.body.dump();
  }
  // A missing amount fails schema validation with 422 and a loc path, unlike the 400 answers from
  // the business checks above.
  Json missing_amount = receipt_body(Json::object());
  missing_amount.erase("amount");
  auto res = post_record(missing_amount);
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.json["detail"][0]["loc"], Json::parse(R"(["body","amount"])"));

  const int64_t r1 = receipt(a, "2026-03-01", 100);
  // Sending an invoice body to a receipt's edit route is refused, since an edit can't change the
  // record type.
  auto put = client().put("/api/business-records/upstream_receipt/" + std::to_string(r1),
                          invoice_body({{"tax_rate", 9}, {"invoice_type", "专票"}}));
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.json["detail"], "编辑时不能改变业务类型");
  EXPECT_EQ(client().del("/api/business-records/upstream_receipt/999999").json["detail"], "业务记录不存在");
  // An unknown type in the delete route is refused with 400 by the type check, not with the 404
  // for a missing record.
  auto unknown = client().del("/api/business-records/refund/1");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json["detail"], "业务类型不支持");
  // Invoices may be negative (red-letter).
  EXPECT_EQ(post_record(invoice_body({{"amount", -1090}, {"tax_rate", 9}, {"invoice_type", "专票"}})).status, 200);
}

TEST_F(RecordsApi, ProjectUpdateBringsTheReceiptDeductionsAlong) {
  const int64_t a = create_project("费率调整项目");
  receipt(a, "2026-01-15", 300000);
  // The ratio 0.3 is 300,000 / 1,000,000.
  ASSERT_EQ(ledger("management-fees", a)[0]["actual_amount"], 12000.0);  // 1,000,000 x 4 % x 0.3

  // The update sends the new rate as the percentage 5 together with the name, owner, contract
  // amount and guarantee settings.
  auto res = client().put("/api/projects/" + std::to_string(a),
                          Json{{"project_name", "费率调整项目"}, {"owner_unit_name", "甲方城投公司"},
                               {"contract_amount", 1000000}, {"management_fee_rate", 5},
                               {"guarantee_mode", "固定金额"}, {"guarantee_amount", 50000}});
  ASSERT_EQ(res.status, 200) << res.body;
  // A clean update carries no warning key in its answer.
  EXPECT_FALSE(res.json.contains("warning")) << res.body;
  // Due 1,000,000 x 5 % = 50,000; the receipt's ratio 0.3 gives 15,000.
  Json fees = ledger("management-fees", a);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0]["actual_amount"], 15000.0);
}

TEST_F(RecordsApi, AnEditThatDoesNotSendTheNotesKeepsThem) {
  const int64_t a = create_project("凭证保留项目");
  auto res = post_record({{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-03-01"},
                          {"amount", 1000}, {"voucher_no", "记-0008"}, {"attachment_remark", "回单已归档"},
                          {"remark", "首笔"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t id = res.json["id"];
  auto listed = client().get("/api/business-records?project_id=" + std::to_string(a));
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["voucher_no"], "记-0008");
  EXPECT_EQ(listed.json[0]["attachment_remark"], "回单已归档");

  // This edit leaves out voucher_no, attachment_remark and remark entirely, and all three keep
  // their stored values.
  auto edit = client().put("/api/business-records/upstream_receipt/" + std::to_string(id),
                           Json{{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-03-02"},
                                {"amount", 1200}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  listed = client().get("/api/business-records?project_id=" + std::to_string(a));
  EXPECT_EQ(listed.json[0]["amount"], 1200.0);
  EXPECT_EQ(listed.json[0]["voucher_no"], "记-0008");
  EXPECT_EQ(listed.json[0]["attachment_remark"], "回单已归档");
  EXPECT_EQ(listed.json[0]["remark"], "首笔");

  // A note sent empty is cleared on purpose.
  edit = client().put("/api/business-records/upstream_receipt/" + std::to_string(id),
                      Json{{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-03-02"},
                           {"amount", 1200}, {"voucher_no", nullptr}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  listed = client().get("/api/business-records?project_id=" + std::to_string(a));
  // A key sent as null is stored as null and lists as null.
  EXPECT_TRUE(listed.json[0]["voucher_no"].is_null());
}

// The payment category and the simplified-method subcontract flag follow the
// contract's category exactly: the full contract types pay as "工程款" and
// leave the flag at "否" unless the user sends it.
TEST_F(RecordsApi, PaymentCategoryAndSubcontractFlagMatchTheCategoryExactly) {
  // The project is created with the simplified VAT method, which decides the invoice's deductible
  // mark below.
  const int64_t s = create_project("简易计税类别项目", Json{{"vat_tax_method", "简易计税"}});
  const int64_t u = create_unit("丙分包公司");
  struct Case {
    std::string category;       // the downstream contract's business category
    Json flag;                  // simple_vat_deductible_subcontract as sent (null: not sent)
    std::string stored_category;
    std::string payment_category;
    std::string subcontract;    // the invoice's flag
  };
  // Only the five short category names map to "<category>款". Names ending in 合同, unlisted ones
  // such as 设备租赁 and the empty one fall back to 工程款, and the empty one is stored as 未分类. The flag
  // defaults to 是 only for 专业分包 and 劳务分包, and a sent flag wins either way.
  const Case cases[] = {
      {"专业分包", nullptr, "专业分包", "专业分包款", "是"},
      {"劳务分包", nullptr, "劳务分包", "劳务分包款", "是"},
      {"材料采购", nullptr, "材料采购", "材料采购款", "否"},
      {"机械租赁", nullptr, "机械租赁", "机械租赁款", "否"},
      {"设备采购", nullptr, "设备采购", "设备采购款", "否"},
      {"劳务分包合同", nullptr, "劳务分包合同", "工程款", "否"},
      {"专业分包合同", nullptr, "专业分包合同", "工程款", "否"},
      {"材料采购合同", nullptr, "材料采购合同", "工程款", "否"},
      {"设备租赁", nullptr, "设备租赁", "工程款", "否"},
      {"", nullptr, "未分类", "工程款", "否"},
      {"劳务分包合同", "是", "劳务分包合同", "工程款", "是"},
      {"劳务分包", "否", "劳务分包", "劳务分包款", "否"},
  };
  // Each case adds its own contract, payment and invoice to the same project, so the list keeps
  // growing and each row is picked out by id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " / " + c.flag.dump());
    auto contract = post_record({{"record_type", "contract"}, {"project_id", s}, {"record_date", "2026-01-10"},
                                 {"direction", "对下"}, {"unit_id", u}, {"amount", 100000}, {"tax_rate", 3},
                                 {"business_category", c.category}});
    ASSERT_EQ(contract.status, 200) << contract.body;
    const int64_t contract_id = contract.json["id"];
    auto payment = post_record({{"record_type", "downstream_payment"}, {"project_id", s}, {"record_date", "2026-02-01"},
                                {"unit_id", u}, {"amount", 1000}, {"downstream_contract_id", contract_id}});
    ASSERT_EQ(payment.status, 200) << payment.body;
    Json invoice = {{"record_type", "downstream_invoice"}, {"project_id", s}, {"record_date", "2026-02-05"},
                    {"unit_id", u}, {"amount", 1030}, {"tax_rate", 3}, {"invoice_type", "专票"},
                    {"downstream_contract_id", contract_id}};
    // The flag is set only when the case gives one, so the null cases test the default.
    if (!c.flag.is_null()) invoice["simple_vat_deductible_subcontract"] = c.flag;
    auto saved = post_record(invoice);
    ASSERT_EQ(saved.status, 200) << saved.body;

    auto list = client().get("/api/business-records?project_id=" + std::to_string(s));
    ASSERT_EQ(list.status, 200);
    for (const Json& row : list.json) {
      // The id is compared together with record_type, because records are addressed by type and
      // id.
      if (row["record_id"] == payment.json["id"] && row["record_type"] == "downstream_payment") {
        EXPECT_EQ(row["business_category"], c.stored_category);
        EXPECT_EQ(row["payment_category"], c.payment_category);
      }
      if (row["record_id"] == saved.json["id"] && row["record_type"] == "downstream_invoice") {
        EXPECT_EQ(row["simple_vat_deductible_subcontract"], c.subcontract);
        EXPECT_EQ(row["is_deductible"], "否");  // never deductible on a simplified project
      }
    }
  }
}

TEST_F(RecordsApi, OverlongTextsAreRefusedAtTheirFieldAndNothingIsStored) {
  const int64_t p = create_project("长文本项目");
  std::string name;
  // 10,000 copies of one character make a contract name that is refused at its field.
  for (int i = 0; i < 10000; ++i) name += "长";
  auto res = post_record({{"record_type", "contract"}, {"project_id", p}, {"record_date", "2026-01-01"},
                          {"direction", "对上"}, {"unit_id", owner_unit(p)}, {"amount", 1000}, {"contract_name", name}});
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(res.json["detail"][0]["loc"], Json::array({"body", "contract_name"}));
  // The refused contract left no record in the project.
  EXPECT_EQ(client().get("/api/business-records?project_id=" + std::to_string(p)).json.size(), 0u);
  // A 101-character project name is also refused with 422.
  std::string project_name(101, 'x');
  auto project = client().post("/api/projects", Json{{"project_name", project_name}, {"owner_unit_name", "甲"}});
  EXPECT_EQ(project.status, 422) << project.body;
}
