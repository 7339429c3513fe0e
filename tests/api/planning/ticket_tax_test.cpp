// The ticket-tax preview through its route: hand-worked burdens and targets
// in both VAT methods, the order of the entry checks, and that a preview
// writes nothing.
#include "tests/api/planning/planning_fixture.h"

using app::Json;

namespace {

class TicketTax : public planning_test::PlanningProject {
 protected:
  // An empty base means the fixture's project. The simple-method test passes the base of a second
  // project.
  app::testing::HttpResult preview(const Json& body, const std::string& base = "") {
    return client_.post((base.empty() ? base_ : base) + "/ticket-tax/preview", body);
  }
  // Every row of every table, as text.
  std::string database_text() {
    // The snapshot uses its own connection, so it reads what the server committed.
    app::db::Connection c(server_.database_path());
    std::string out;
    // Tables are read in name order and every value is read as text, with NULL marked. Two
    // snapshots are equal only if no row in any table was added, changed or removed.
    for (const auto& t : c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      const std::string table = t[0].as_text();
      out += table + "\n";
      for (const auto& row : c.fetch_all("SELECT * FROM \"" + table + "\"")) {
        for (size_t i = 0; i < row.size(); ++i) out += row[i].as_text("NULL") + "|";
        out += "\n";
      }
    }
    return out;
  }
};

// A line without is_deductible is treated as deductible, as the first preview's input tax shows.
Json line(double amount, double rate) { return {{"invoice_amount", amount}, {"tax_rate", rate}}; }

// A receipt of 2180 at 9 %: sales base 2000, output tax 180; prepaid VAT 2 %
// (40), surcharge 12 % on the prepaid VAT and on the VAT to pay, prepaid
// income tax 0.2 % (4), stamp tax 0.65, other tax 3, adjustment 2.
Json general_body(const Json& lines) {
  // Available funds are 1000. The targets are a 3 % VAT burden and a 5 % total tax rate, both
  // measured against the sales base.
  return {{"receipt_amount", 2180},        {"receipt_tax_rate", 0.09},      {"prepaid_vat_rate", 0.02},
          {"surcharge_tax_rate", 0.12},    {"prepaid_income_tax_rate", 0.002}, {"stamp_tax_amount", 0.65},
          {"other_tax_amount", 3},         {"income_tax_adjustment", 2},    {"available_funds", 1000},
          {"target_vat_burden_rate", 0.03}, {"target_total_tax_rate", 0.05}, {"input_lines", lines}};
}

}  // namespace

TEST_F(TicketTax, GeneralMethodWithADeductibleInvoice) {
  // One 9 % invoice of 1090 brings 1090 - 1000 = 90 of input tax.
  auto res = preview(general_body(Json::array({line(1090, 0.09)})));
  ASSERT_EQ(res.status, 200) << res.body;
  const Json& a = res.json;
  EXPECT_EQ(a["project_id"], pid_);
  // The preview labels itself as temporary; the last test shows it writes nothing.
  EXPECT_EQ(a["write_scope"], "temporary_preview_only");
  EXPECT_EQ(a["vat_tax_method"], "一般计税");
  EXPECT_EQ(a["sales_base_amount"], 2000.0);
  EXPECT_EQ(a["tax"]["simulated_input_tax"], 90.0);  // 1090 - 1090 / 1.09

  // VAT 180 - 90 = 90 against 3 % of 2000 = 60.
  EXPECT_EQ(a["vat_burden"], Json({{"amount", 90.0}, {"rate", 0.045}, {"target_rate", 0.03}, {"target_amount", 60.0},
                                   {"over_target_amount", 30.0}}));
  // Surcharge 12 % of the prepaid 40 (4.8) and of the VAT to pay 90 - 40 = 50
  // (6): 10.8. Total 90 + 10.8 + 4 + 0.65 + 3 + 2 = 110.45 against 100.
  EXPECT_EQ(a["total_tax_burden"], Json({{"amount", 110.45}, {"rate", 0.055225}, {"target_rate", 0.05},
                                         {"target_amount", 100.0}, {"over_target_amount", 10.45}}));
  // Prepaid VAT is 2 % of 2000 = 40, its surcharge is 12 % of 40 = 4.8 and income tax is 0.2 % of
  // 2000 = 4. That leaves 90 - 40 = 50 of VAT to pay.
  EXPECT_EQ(a["prepayment"], Json({{"vat_paid_or_offset", 40.0}, {"surcharge_paid", 4.8}, {"income_tax_paid", 4.0},
                                   {"vat_remaining_to_pay", 50.0}}));
  // The funds gap is 1000 - 1090 = -90. The current action is the 90 of input tax, measured
  // against the full output VAT of 180, so the action gap is 90 - 180.
  EXPECT_EQ(a["ticket_match"], Json({{"method", "general_input_tax"}, {"available_funds", 1000.0},
                                     {"invoice_amount_total", 1090.0}, {"available_funds_gap", -90.0},
                                     {"current_action_amount", 90.0}, {"full_vat_reference", 180.0},
                                     {"action_gap", -90.0}}));
  // Output 180 beyond the target 60 needs 120 of input tax; 90 is there.
  EXPECT_EQ(a["vat_target"], Json({{"burden_base_amount", 2000.0}, {"vat_amount", 90.0}, {"rate", 0.045},
                                   {"target_rate", 0.03}, {"target_amount", 60.0}, {"action_basis", "可抵扣进项税额"},
                                   {"required_action_amount", 120.0}, {"action_gap", 30.0}}));
  // 90 + 10.8 + 0.65 + 4 = 105.45 against 5 % of 2000.
  EXPECT_EQ(a["comprehensive_target"],
            Json({{"burden_base_amount", 2000.0}, {"vat_amount", 90.0}, {"surcharge_amount", 10.8},
                  {"stamp_tax_amount", 0.65}, {"upstream_stamp_tax", 0.65}, {"downstream_stamp_tax", 0.0},
                  {"income_tax_amount", 4.0}, {"taxable_profit_amount", 0.0}, {"amount", 105.45},
                  {"rate", 0.052725}, {"target_rate", 0.05}, {"target_amount", 100.0}, {"target_gap", 5.45}}));
  // Unlike the total burden, the comprehensive amount above leaves out the other tax 3 and the
  // adjustment 2. That gives 110.45 - 5 = 105.45, at the rate 105.45 / 2000.
  EXPECT_EQ(a["compliance_note"],
            "本结果仅按临时输入和当前项目规则作经营测算；拟取得发票不等于已取得合规发票，不能据此自动抵扣、付款或申报。");
}

TEST_F(TicketTax, AnInvoiceNotDeductibleBringsNoInputTax) {
  Json l = line(1090, 0.09);
  l["is_deductible"] = false;
  auto res = preview(general_body(Json::array({l})));
  ASSERT_EQ(res.status, 200) << res.body;
  // Without deduction the whole 180 of output tax is the VAT burden, and the invoice counts as no
  // action.
  EXPECT_EQ(res.json["tax"]["simulated_input_tax"], 0.0);
  EXPECT_EQ(res.json["vat_burden"]["amount"], 180.0);
  EXPECT_EQ(res.json["ticket_match"]["current_action_amount"], 0.0);
  EXPECT_EQ(res.json["vat_target"]["action_gap"], 120.0);  // 120 required, nothing obtained
  // Surcharge 4.8 + 12 % of (180 - 40) = 16.8: 21.6.
  EXPECT_EQ(res.json["comprehensive_target"]["amount"], 206.25);  // 180 + 21.6 + 0.65 + 4
}

TEST_F(TicketTax, NoTargetMeansNothingOverIt) {
  Json body = general_body(Json::array({line(1090, 0.09)}));
  // With zero targets, nothing counts as over the target, and the required input tax is the whole
  // output tax.
  body["target_vat_burden_rate"] = 0;
  body["target_total_tax_rate"] = 0;
  auto res = preview(body);
  ASSERT_EQ(res.status, 200) << res.body;
  for (const char* key : {"vat_burden", "total_tax_burden"}) {
    EXPECT_EQ(res.json[key]["target_amount"], 0.0) << key;
    EXPECT_EQ(res.json[key]["over_target_amount"], 0.0) << key;
  }
  EXPECT_EQ(res.json["vat_burden"]["amount"], 90.0);
  EXPECT_EQ(res.json["vat_target"]["required_action_amount"], 180.0);  // all of the output tax
}

TEST_F(TicketTax, SimpleMethodMeasuresDeductibleSubcontracts) {
  // A second project is created with the simple VAT method, and the preview goes through its base.
  auto created = client_.post("/api/projects", Json{{"project_name", "二号楼"},
                                                    {"owner_unit_name", "业主乙"},
                                                    {"vat_tax_method", "简易计税"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string base = "/api/planning/" + std::to_string(created.json["id"].get<int64_t>());
  // Only the 515 subcontract is marked deductible under the simple method. The 200 line is not.
  Json sub = line(515, 0.03);
  sub["simple_vat_deductible_subcontract"] = true;
  auto res = preview({{"receipt_amount", 1030},
                      {"receipt_tax_rate", 0.03},
                      {"target_vat_burden_rate", 0.01},
                      {"target_total_tax_rate", 0.02},
                      {"stamp_tax_amount", 0},
                      {"prepaid_vat_rate", 0},
                      {"surcharge_tax_rate", 0},
                      {"prepaid_income_tax_rate", 0},
                      {"input_lines", Json::array({sub, line(200, 0.03)})}},
                     base);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json& a = res.json;
  EXPECT_EQ(a["vat_tax_method"], "简易计税");
  EXPECT_EQ(a["sales_base_amount"], 1000.0);  // 1030 / 1.03
  // VAT on 1030 - 515 = 515 at the levy of 3 %: 15; target 1 % of 1000.
  EXPECT_EQ(a["vat_burden"]["amount"], 15.0);
  EXPECT_EQ(a["vat_burden"]["target_amount"], 10.0);
  EXPECT_EQ(a["vat_burden"]["over_target_amount"], 5.0);
  // No funds were sent, so funds are 0. Invoices total 515 + 200 = 715, giving a funds gap of 0 -
  // 715. The action is the deductible 515, and the full VAT reference is 1030 - 1000 = 30.
  EXPECT_EQ(a["ticket_match"], Json({{"method", "simple_subcontract"}, {"available_funds", 0.0},
                                     {"invoice_amount_total", 715.0}, {"available_funds_gap", -715.0},
                                     {"current_action_amount", 515.0}, {"full_vat_reference", 30.0},
                                     {"action_gap", -515.0}}));
  // Burden base 1030, VAT target 10.3; the taxed base may be 10.3 x 1.03 / 0.03
  // = 353.63, so 1030 - 353.63 = 676.37 must be deductible; 515 is.
  EXPECT_EQ(a["vat_target"], Json({{"burden_base_amount", 1030.0}, {"vat_amount", 15.0}, {"rate", 0.014563},
                                   {"target_rate", 0.01}, {"target_amount", 10.3}, {"action_basis", "可扣除分包款"},
                                   {"required_action_amount", 676.37}, {"action_gap", 161.37}}));
  // With every other rate and stamp tax at 0, the amount is the VAT alone. The target is 2 % of
  // the burden base: 1030 x 0.02 = 20.6, so 15 - 20.6 = -5.6.
  EXPECT_EQ(a["comprehensive_target"]["amount"], 15.0);
  EXPECT_EQ(a["comprehensive_target"]["target_amount"], 20.6);
  EXPECT_EQ(a["comprehensive_target"]["target_gap"], -5.6);

  // Without a sent levy the simulation taxes at the project's 3 %, and the
  // VAT reference and the target base follow that same rate (not 0).
  Json unsent = {{"receipt_amount", 1030},        {"target_vat_burden_rate", 0.01}, {"target_total_tax_rate", 0.02},
                 {"stamp_tax_amount", 0},         {"prepaid_vat_rate", 0},          {"surcharge_tax_rate", 0},
                 {"prepaid_income_tax_rate", 0}, {"input_lines", Json::array({sub, line(200, 0.03)})}};
  // This body has no receipt_tax_rate, yet the results match the run with 3 % sent.
  auto same = preview(unsent, base);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json["vat_burden"]["amount"], 15.0);
  EXPECT_EQ(same.json["ticket_match"]["full_vat_reference"], 30.0);  // 1030 - 1030 / 1.03
  EXPECT_EQ(same.json["vat_target"]["required_action_amount"], 676.37);
}

TEST_F(TicketTax, EntriesAreCheckedInOrderAndNothingIsStored) {
  const std::string before = database_text();
  // A line with a negative amount appears in cases that also break an earlier rule, to show that
  // line checks come after amounts and rates.
  Json bad_line = line(-1, 0.09);
  struct Case {
    Json body;
    int status;
    const char* detail;
  } cases[] = {
      // amounts before rates before lines
      {{{"receipt_amount", -1}, {"income_tax_rate", 2}, {"input_lines", Json::array({bad_line})}}, 400, "票税测算金额不能小于0"},
      {{{"receipt_amount", 1}, {"available_funds", -0.01}}, 400, "票税测算金额不能小于0"},
      {{{"receipt_amount", 1}, {"stamp_tax_amount", -1}}, 400, "票税测算金额不能小于0"},
      {{{"receipt_amount", 1}, {"income_tax_rate", 1.5}, {"input_lines", Json::array({bad_line})}}, 400, "票税测算税率应在0到100%之间"},
      {{{"receipt_amount", 1}, {"target_vat_burden_rate", -0.01}}, 400, "票税测算税率应在0到100%之间"},
      {{{"receipt_amount", 1}, {"surcharge_tax_rate", 12}}, 400, "票税测算税率应在0到100%之间"},
      {{{"receipt_amount", 1}, {"input_lines", Json::array({bad_line})}}, 400, "拟取得发票金额或税率不合法"},
      {{{"receipt_amount", 1}, {"input_lines", Json::array({line(1, 1.2)})}}, 400, "拟取得发票金额或税率不合法"},
      {{{"receipt_amount", 1}, {"input_lines", Json::array({{{"invoice_amount", 1}, {"tax_rate", 0.09}, {"stamp_tax_rate", 3}}})}},
       400, "拟取得发票金额或税率不合法"},
      // a rate within 0..1 that no invoice carries: the simulation refuses it
      {{{"receipt_amount", 1}, {"input_lines", Json::array({line(100, 0.05)})}}, 400, "本次模拟下游发票税率仅支持0%、1%、3%、6%、9%、13%"},
  };
  for (const auto& c : cases) {
    auto res = preview(c.body);
    // Each case breaks rules of several kinds, and the message must be the one for the check that
    // comes first.
    expect_refused(res, c.status, c.detail);
  }
  // An unknown project gives 404 even with a valid body.
  expect_refused(preview(general_body(Json::array()), "/api/planning/999999"), 404, "项目不存在");
  ASSERT_EQ(preview(general_body(Json::array({line(1090, 0.09)}))).status, 200);
  // The refusals and one successful preview leave every table exactly as it was.
  EXPECT_EQ(database_text(), before);
}
