// The analyses above the balance: settlement amounts and progress warnings,
// the tax burden board, the settlement configuration rules and the checks of
// the simulations, each against figures worked by hand.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/services/calc/burden_risk.h"
#include "app/services/calc/project_summary.h"
#include "app/services/calc/settlement_modes.h"
#include "app/services/calc/simulation.h"

namespace calc = app::services::calc;
using app::Json;

namespace {

// Builds a contract row from its id, direction, provisional amount, optional final amount and
// contract number.
calc::ContractRow contract(int64_t id, const char* direction, double amount, std::optional<double> final_amount,
                           const char* no) {
  return {id, std::string(direction), amount, final_amount, std::string(no)};
}

// Runs f and returns the ValidationError text, or an empty string when f throws nothing; other
// exception types propagate and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const app::ValidationError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Each case gives a contract list, an upstream settlement list, the expected total and the source
// tag that names which rule produced it.
TEST(SettlementAmount, FollowsTheFinalThenProcessThenProvisionalRule) {
  struct Case {
    const char* name;
    std::vector<calc::ContractRow> contracts;
    std::vector<calc::UpstreamSettlementRow> settlements;
    double amount;
    const char* source;
  };
  // In the first case, contract A's final 900,000 replaces its 600,000, and contract B has no
  // final, so its two process records 150,000 + 50,000 = 200,000 replace its 400,000, giving
  // 1,100,000. The second case's unassigned process record of 300,000 replaces the contract's
  // 1,000,000. In the third, the final 800,000 beats the 300,000 of process records.
  const std::vector<Case> cases = {
      {"final on one, process on the other",
       {contract(1, "对上", 600000, 900000.0, "A"), contract(2, "对上", 400000, std::nullopt, "B")},
       {{1, 150000.0, std::nullopt, std::string("B")}, {2, 50000.0, std::nullopt, std::string("B")}},
       1100000,
       "per_contract_priority"},
      {"records naming no contract",
       {contract(1, "对上", 1000000, std::nullopt, "A")},
       {{1, 300000.0, std::nullopt, std::nullopt}},
       300000,
       "process_settlement"},
      {"records naming no contract, a final amount wins",
       {contract(1, "对上", 1000000, 800000.0, "A")},
       {{1, 300000.0, std::nullopt, std::string("")}},
       800000,
       "final_confirmed"},
      {"no contract and no records", {}, {}, 0, "contract_temporary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calc::ProjectData d;
    d.contracts = c.contracts;
    d.upstream_settlements = c.settlements;
    // Every case passes the same second argument 0, so only the contracts and the settlement rows
    // vary.
    const calc::SettlementAmount a = calc::upstream_settlement_amount(d, 0);
    EXPECT_EQ(a.amount, c.amount);
    EXPECT_EQ(a.source, c.source);
  }
}

TEST(SettlementAmount, DownstreamSettlementsCountForTheirContractById) {
  calc::ProjectData d;
  d.contracts = {contract(7, "对下", 200000, std::nullopt, "X"), contract(8, "对下", 50000, std::nullopt, "Y")};
  // A downstream settlement row is id, contract id, amount; the 999 row names no contract and is
  // not counted in the total.
  d.downstream_settlements = {{1, 7, 180000.0}, {2, std::nullopt, 999.0}};
  const calc::SettlementAmount a = calc::downstream_settlement_amount(d);
  EXPECT_EQ(a.amount, 230000.0);  // 180,000 settled on contract 7 + 50,000 provisional on contract 8
  EXPECT_EQ(a.source, "per_contract_priority");
}

// Upstream is settled at 1,000,000 but invoiced at only 800,000, with nothing received. Downstream
// has a contract above the upstream one, no settlement, and a payment with no invoice received.
TEST(Progress, ShortfallsAndCrossSideExcessAreWarned) {
  calc::ProjectData d;
  d.contracts = {contract(1, "对上", 1000000, std::nullopt, "A"), contract(2, "对下", 1050000, std::nullopt, "B")};
  d.upstream_settlements = {{1, 1000000.0, std::nullopt, std::string("A")}};
  d.upstream_invoices = {{1, 800000.0, 0.09, std::string("专票")}};
  d.downstream_payments = {{1, 100000.0, 20.0}};
  const Json p = calc::calculate_project_horizontal_progress(d);
  const Json& up = p["upstream"];
  // Step 2 of the upstream side is the invoice step: 800,000 against 1,000,000 settled leaves it
  // 200,000 short.
  EXPECT_EQ(up["steps"][2]["state"], "warn");
  EXPECT_EQ(up["steps"][2]["status_label"], "低于结算");
  EXPECT_EQ(up["status_items"], Json::array({"已录入开票，未录入到款", "开票低于结算 ￥200,000.00"}));
  EXPECT_EQ(up["completion_rate"], 75.0);
  const Json& down = p["downstream"];
  EXPECT_EQ(down["steps"][0]["status_label"], "高于对上");
  EXPECT_EQ(down["status_items"],
            Json::array({"已录入合同，未录入结算", "已录入付款，收票待补录", "对下合同总额高于对上合同金额 ￥50,000.00"}));
  // The tip is the status items joined by a full-width semicolon, in the same order.
  EXPECT_EQ(down["status_tip"], "已录入合同，未录入结算；已录入付款，收票待补录；对下合同总额高于对上合同金额 ￥50,000.00");
  EXPECT_EQ(down["steps"][3]["amount"], 100000.0);  // the fee is not a payment
}

// ---- tax burden risk, on a tax summary given directly

namespace {

// Builds a tax summary from a bare tax record and feeds it to the burden analysis with a fixed
// project code and name. The bearing total is read from the record and falls back to 0 when the
// record lacks it.
Json burden(const Json& tax_record, const char* method, double target_vat, double target_total,
            const calc::ProjectData& d = {}) {
  calc::TaxSummary t;
  t.record = tax_record;
  t.project_bearing_tax_total = tax_record.value("project_bearing_tax_total", 0.0);
  return calc::calculate_tax_burden_risk({d, t, "XM", "项目", std::string(method), target_vat, target_total});
}

}  // namespace

TEST(BurdenRisk, GeneralMethodOverTargetSuggestsInputInvoices) {
  // Revenue of 1,000,000 with 40,000 of VAT borne against a 3 % target: target 30,000, excess
  // 10,000, current rate 40,000 / 1,000,000 = 0.04. The total target is 0.
  const Json b = burden({{"vat_tax_method", "一般计税"}, {"income_tax_revenue", 1000000.0},
                         {"vat_project_bearing_total", 40000.0}, {"project_bearing_tax_total", 40000.0}},
                        "一般计税", 0.03, 0);
  const Json& vat = b["tax_burden_target"]["vat"];
  EXPECT_EQ(vat["status"], "over_target");
  EXPECT_EQ(vat["target_amount"], 30000.0);
  EXPECT_EQ(vat["over_target_amount"], 10000.0);
  EXPECT_EQ(vat["current_rate"], 0.04);
  EXPECT_EQ(vat["invoice_tax_amount_options"][0]["tax_rate_label"], "13%");
  EXPECT_EQ(vat["invoice_tax_amount_options"][0]["amount_tax_included"], 86923.08);  // 10,000 x 1.13 / 0.13
  EXPECT_EQ(vat["invoice_tax_amount_options"][1]["amount_tax_included"], 121111.11);  // 10,000 x 1.09 / 0.09
  const std::string message = b["suggestions"][0]["message"];
  EXPECT_NE(message.find("折合13%专票含税金额约 86923.08 元，9%专票含税金额约 121111.11 元。"), std::string::npos) << message;
  // A total target of 0 means not set, so the VAT excess yields the only suggestion.
  EXPECT_EQ(b["tax_burden_target"]["total"]["status"], "not_set");
  EXPECT_EQ(b["suggestions"].size(), 1u);
}

TEST(BurdenRisk, SimplifiedMethodAsksForDeductibleSubcontracts) {
  // Simple method: the target VAT of 30,000 is turned back into a tax base at the 3 % levy rate
  // and compared with the current simple tax base of 1,400,000.
  const Json b = burden({{"vat_tax_method", "简易计税"}, {"income_tax_revenue", 1000000.0},
                         {"vat_project_bearing_total", 40000.0}, {"vat_levy_rate", 0.03},
                         {"simple_vat_tax_base", 1400000.0}, {"project_bearing_tax_total", 60000.0}},
                        "简易计税", 0.03, 0.05);
  const Json& vat = b["tax_burden_target"]["vat"];
  // target base 30,000 x 1.03 / 0.03 = 1,030,000; needed 1,400,000 - 1,030,000
  EXPECT_EQ(vat["action_amount"], 370000.0);
  EXPECT_EQ(vat["action_basis"], "simple_vat_deductible_subcontract_amount");
  EXPECT_EQ(b["suggestions"][0]["amount"], 370000.0);
  // total: 1,000,000 x 5 % = 50,000 against 60,000
  EXPECT_EQ(b["tax_burden_target"]["total"]["over_target_amount"], 10000.0);
  // The second suggestion comes from the total target: 60,000 borne exceeds 1,000,000 × 5 % =
  // 50,000.
  EXPECT_EQ(b["suggestions"][1]["type"], "total_tax_rate_over_target");
}

TEST(BurdenRisk, PaymentsAgainstInvoicesAndFunds) {
  calc::ProjectData d;
  // Payments of 500,000 (fee 10) and 300,000 (no fee), one invoice of 720,000 received, receipts
  // of 600,000 and two partner movements.
  d.downstream_payments = {{1, 500000.0, 10.0}, {2, 300000.0, std::nullopt}};
  d.downstream_invoices = {{1, 720000.0, 0.09, std::string("专票"), std::nullopt, std::string("否")}};
  d.upstream_receipts = {{1, 600000.0}};
  d.partner_transactions = {{1, std::string("转入"), std::nullopt, 150000.0},
                            {2, std::string("来"), std::string("减少余额"), 50000.0}};
  const Json b = burden({{"income_tax_revenue", 0.0}}, "一般计税", 0.03, 0, d);
  // Revenue 0 leaves the VAT rate without a base, so no VAT status can be computed.
  EXPECT_EQ(b["tax_burden_target"]["vat"]["status"], "missing_base");
  EXPECT_EQ(b["invoice_closure"]["status"], "invoice_gap");
  // The gap uses payments without fees: 800,000 − 720,000 = 80,000, and coverage is 720,000 /
  // 800,000 = 0.9. Only paid_amount_with_fee adds the fee of 10.
  EXPECT_EQ(b["invoice_closure"]["missing_invoice_amount"], 80000.0);
  EXPECT_EQ(b["invoice_closure"]["coverage_rate"], 0.9);
  EXPECT_EQ(b["invoice_closure"]["paid_amount_with_fee"], 800010.0);
  EXPECT_EQ(b["payment_funding"]["partner_amount"], 100000.0);  // +150,000 - 50,000 (the effect decides)
  // Funds are 600,000 received + 100,000 from partners = 700,000 against 800,000 paid, so funding
  // falls 100,000 short and the fee is again left out.
  EXPECT_EQ(b["payment_funding"]["over_funding_amount"], 100000.0);
  EXPECT_EQ(b["payment_funding"]["status"], "over_funding");
  // Suggestions are expected in this order: invoice gap first, then funding gap.
  EXPECT_EQ(b["suggestions"][0]["type"], "invoice_closure_gap");
  EXPECT_EQ(b["suggestions"][1]["type"], "payment_funding_gap");
}

// ---- settlement configuration

namespace {

// A settlement configuration in the ordinary mode with a fixed rate of 0.04. Its mode_params
// carries an extra "_old" key and a "keep" key, so the tests can see which keys a merge drops and
// which it keeps.
Json base_config() {
  return Json{{"settlement_main_mode", "普通项目计提模式"},
              {"management_fee_calc_method", "固定比例"},
              {"income_tax_handling", "统一纳入税费承担规则"},
              {"management_fee_tax_link_mode", "公司承担"},
              {"vat_tax_method", "一般计税"},
              {"tax_inclusion_scope", "tax_rules"},
              {"management_fee_rate", 0.04},
              {"fixed_management_fee_amount", 0},
              {"mode_params", {{"_old", 1}, {"keep", "x"}}}};
}

}  // namespace

TEST(SettlementConfig, MergeNormalisesRatesIntoTheMirrors) {
  // A rate of 3 is read as a percent and stored as 0.03, both in the column and in the mirrored
  // mode_params rate, which also gains its base.
  const Json merged = calc::merge_settlement_config(base_config(), {{"management_fee_rate", 3}});
  EXPECT_EQ(merged["mode_params"]["rate"], 0.03);
  EXPECT_EQ(merged["mode_params"]["base"], "对上合同暂定金额");
  EXPECT_EQ(merged["mode_params"]["keep"], "x");
  EXPECT_FALSE(merged["mode_params"].contains("_old"));
  EXPECT_EQ(calc::settlement_config_columns(merged)["management_fee_rate"], 0.03);
  // 1.5 is refused as ambiguous instead of being converted either way.
  EXPECT_EQ(error_of([] { calc::merge_settlement_config(base_config(), {{"management_fee_rate", 1.5}}); }),
            "税率输入值含义不明确，请输入百分数9或小数0.09");
}

// Each payload is merged into the base configuration, then validated. The expected text is the
// ValidationError message, or empty when validation passes.
TEST(SettlementConfig, ValidationRefusesEachRuleWithItsMessage) {
  struct Case {
    Json payload;
    const char* message;
  };
  // Case six sets a package method while the main mode stays ordinary, so the package method is
  // checked outside package mode too. An empty package object and one with only enabled get
  // different messages. The last case passes because a rate of 6 becomes 0.06.
  const std::vector<Case> cases = {
      {{{"management_fee_calc_method", "按回款比例封顶"}}, "公司管理费计算方式只能选择当前已启用的选项"},
      {{{"settlement_main_mode", "税负目标管控模式"}}, "经营结算主模式只能选择当前已启用的选项"},
      {{{"management_fee_tax_link_mode", "资源方"}}, "公司管理费对应税费承担方式只能选择项目承担或公司承担"},
      {{{"settlement_main_mode", "综合税费计提模式"}}, "综合税费计提参数必须是对象"},
      {{{"settlement_main_mode", "综合税费计提模式"}, {"mode_params", {{"tax_package", Json::object()}}}},
       "综合包干模式下必须配置约定综合包干税率"},
      {{{"mode_params", {{"tax_package", {{"method", "by_invoice"}, {"rate", 0.06}}}}}},
       "综合包干模式只支持按回款金额乘约定综合包干税率"},
      {{{"settlement_main_mode", "综合税费计提模式"}, {"mode_params", {{"tax_package", {{"enabled", true}}}}}},
       "综合包干模式下，约定综合包干税率必须大于0"},
      {{{"target_vat_burden_rate", -1}}, "增值税税负率目标不能小于0"},
      {{{"company_retention_amount", -5}}, "公司固定留存金额不能小于0"},
      {{{"tax_inclusion_scope", "all"}}, "税费计入范围已统一按税费承担规则处理"},
      {{{"management_fee_rate", 0}}, "固定比例模式下，公司管理费率必须大于0"},
      {{{"management_fee_calc_method", "固定金额"}}, "固定金额模式下，固定管理费金额必须大于0"},
      {{{"settlement_main_mode", "综合税费计提模式"}, {"mode_params", {{"tax_package", {{"rate", 6}}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(error_of([&] { calc::validate_settlement_config(calc::merge_settlement_config(base_config(), c.payload)); }),
              c.message);
  }
}

// The stored package rate is 0.06. Confirmation is needed only when the merged package rate
// differs and the third argument (receipts exist) is true.
TEST(SettlementConfig, RetroactiveConfirmationOnlyForPackageChangesWithReceipts) {
  Json package = base_config();
  package["settlement_main_mode"] = "综合税费计提模式";
  package["mode_params"] = {{"tax_package", {{"rate", 0.06}}}};
  const Json rate_changed = calc::merge_settlement_config(package, {{"mode_params", {{"tax_package", {{"rate", 5}}}}}});
  // A rate of 6 normalises to 0.06, equal to the stored rate, so nothing changed.
  const Json same_rate = calc::merge_settlement_config(package, {{"mode_params", {{"tax_package", {{"rate", 6}}}}}});
  // A change to the management fee alone never asks for retroactive confirmation, even with
  // receipts.
  const Json fee_only = calc::merge_settlement_config(package, {{"management_fee_rate", 5}});
  EXPECT_TRUE(calc::needs_retroactive_confirmation(package, rate_changed, true));
  EXPECT_FALSE(calc::needs_retroactive_confirmation(package, rate_changed, false));
  EXPECT_FALSE(calc::needs_retroactive_confirmation(package, same_rate, true));
  EXPECT_FALSE(calc::needs_retroactive_confirmation(package, fee_only, true));
}

TEST(SettlementConfig, WarningsAndStageOfHistoricalChoices) {
  Json legacy = base_config();
  legacy["settlement_main_mode"] = "全税费包干承包模式";
  legacy["management_fee_calc_method"] = "分阶段/按回款节点";
  // Two historical choices that are no longer enabled: the stage is 2, and each choice yields its
  // own warning.
  EXPECT_EQ(calc::enabled_stage(legacy), 2);
  EXPECT_EQ(calc::settlement_mode_warnings(legacy, true),
            (std::vector<std::string>{"当前经营结算主模式尚未启用，不能作为正式扣减规则。",
                                      "当前管理费计算方式尚未启用，不能作为正式扣减规则。"}));
  Json broken = base_config();
  // Unparsable text produces an object carrying a parse-error entry instead of throwing; the
  // warnings list that parse error first.
  broken["mode_params"] = calc::parse_mode_params_checked(std::string("{oops"));
  broken["management_fee_calc_method"] = "按回款比例封顶";
  EXPECT_EQ(calc::enabled_stage(broken), 1);
  // With false as the second argument, the unconfirmed-rules warning is appended last.
  EXPECT_EQ(calc::settlement_mode_warnings(broken, false),
            (std::vector<std::string>{"mode_params_json 不是有效 JSON", "当前管理费计算方式尚未启用，不能作为正式扣减规则。",
                                      "项目经营规则未确认，当前余额和税费为试算口径。"}));
  // Valid JSON that is not an object also yields a parse-error entry.
  EXPECT_EQ(calc::parse_mode_params_checked(std::string("[1]"))["_parse_error"], "mode_params_json 必须是对象");
}

// ---- simulations, on a base given directly

namespace {

// A base with the given available balance, complete archive documents, a refundable guarantee
// holding 20,000, the general tax method and tax-bearing rules built from an empty input.
calc::SimulationBase simple_base(double available) {
  calc::SimulationBase b;
  b.project_id = 5;
  b.project_summary = {{"available_balance", available}, {"archive_status", "资料齐全"}, {"guarantee_status", "可退还"},
                       {"guarantee_balance", 20000.0}};
  b.tax_summary = {{"vat_tax_method", "一般计税"}};
  b.tax_bearing_rules = calc::project_tax_bearing_rules({});
  return b;
}

}  // namespace

TEST(Simulation, ScenarioChecksRefuseWithTheFieldMessage) {
  const calc::SimulationBase b = simple_base(1000);
  struct Case {
    Json scenario;
    const char* message;
  };
  // Non-numeric values, both text and a boolean, are refused with the same message as a negative
  // amount. A rate of 0.05 is not among the allowed invoice rates. A legacy deduction total cannot
  // be combined with an itemised deduction.
  const std::vector<Case> cases = {
      {{{"scenario_type", "other"}}, "模拟场景类型只能为 payment 或 tail_settlement"},
      {{{"scenario_type", "payment"}, {"payment_amount", "abc"}}, "本次拟付款金额不能小于0"},
      {{{"scenario_type", "payment"}, {"payment_amount", true}}, "本次拟付款金额不能小于0"},
      {{{"scenario_type", "payment"}, {"downstream_payment_lines", {{{"amount", 1}, {"tax_rate", 0.05}}}}},
       "本次模拟下游发票税率仅支持0%、1%、3%、6%、9%、13%"},
      {{{"scenario_type", "payment"}, {"simulated_deductions", 500}, {"simulated_other_deduct", 1}},
       "旧版扣减合计不能与分项扣减同时填写"},
      {{{"scenario_type", "tail_settlement"}, {"simulated_penalty_deduct", -1}}, "本次模拟罚款扣减不能小于0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    EXPECT_EQ(error_of([&] { calc::calculate_project_simulation(b, c.scenario); }), c.message);
  }
}

TEST(Simulation, PaymentLinesFillThePaymentAndFirstReceiptKeyWins) {
  const calc::SimulationBase b = simple_base(1000);
  // The payment amount of 0 is replaced by the sum of the lines, 100 + "200" = 300, so text
  // amounts are parsed. Both receipt keys are given here.
  const Json r = calc::simulate_payment(
      b, {{"payment_amount", 0},
          {"simulated_receipt_amount", 100},
          {"simulated_receipt", 200},
          {"downstream_payment_lines", {{{"amount", 100}, {"invoiceType", "电子专票"}}, {{"amount", "200"}}}}});
  EXPECT_EQ(r["payment_amount"], 300.0);
  // When both receipt keys are present, simulated_receipt_amount wins.
  EXPECT_EQ(r["simulated_receipt"], 100.0);
  EXPECT_EQ(r["after_balance"], 800.0);  // 1,000 + 100 - 300
  // The camelCase invoiceType key is accepted and reported as invoice_type.
  EXPECT_EQ(r["payments"]["lines"][0]["invoice_type"], "电子专票");
  // Without simulated_receipt_amount, the simulated_receipt value is used.
  EXPECT_EQ(calc::simulate_payment(b, {{"payment_amount", 10}, {"simulated_receipt", 200}})["simulated_receipt"], 200.0);
}

TEST(Simulation, GeneralMethodInputTaxOnlyFromSpecialInvoices) {
  calc::SimulationBase b = simple_base(0);
  // Prepaid VAT, surcharge and prepaid income tax rates are zeroed, so only output and input VAT
  // remain. A tax rate of 13 is read as 13 %.
  const Json r = calc::simulate_payment(
      b, {{"payment_amount", 0},
          {"simulated_receipt_amount", 10900},
          {"auto_calculate_tax", true},
          {"simulated_prepaid_vat_rate", 0},
          {"simulated_surcharge_tax_rate", 0},
          {"simulated_prepaid_income_tax_rate", 0},
          {"downstream_payment_lines",
           {{{"amount", 1130}, {"invoice_amount", 1130}, {"tax_rate", 13}, {"invoice_type", "电子专票"}},
            {{"amount", 1130}, {"invoice_amount", 1130}, {"tax_rate", 13}, {"invoice_type", "普票"}}}}});
  const Json& t = r["simulation_tax"];
  EXPECT_EQ(t["simulated_output_tax"], 900.0);  // 10,900 - 10,000
  EXPECT_EQ(t["simulated_input_tax"], 130.0);   // only the special invoice: 1,130 - 1,000
  // 900 output − 130 input = 770; the ordinary invoice adds nothing to the input tax.
  EXPECT_EQ(t["simulated_vat_to_pay"], 770.0);
  // The two lines of 1,130 each fill the payment amount, whatever the invoice type.
  EXPECT_EQ(r["payment_amount"], 2260.0);
}

TEST(Simulation, TailReleaseRaisesFundsAndLowersDeductions) {
  const calc::SimulationBase b = simple_base(5000);
  // No tail receipt; 5,500 is to be paid; 1,000 of the guarantee is released.
  const Json r = calc::calculate_final_settlement(
      b, {{"tail_receipt_amount", 0}, {"final_payment_amount", 5500}, {"simulated_guarantee_release_amount", 1000}},
      {});
  // Funds are 5,000 available + 1,000 released = 6,000.
  EXPECT_EQ(r["funds"]["available_funds_total"], 6000.0);
  EXPECT_EQ(r["simulated_deduction_total"], -1000.0);
  // 6,000 − 5,500 paid leaves 500.
  EXPECT_EQ(r["after_balance"], 500.0);
  EXPECT_EQ(r["guarantee_refundable_status"], "可退");
  EXPECT_EQ(r["warnings"], Json::array());
  // The release enters as a negative deduction, which is why the deduction total is −1,000.
  EXPECT_EQ(r["simulated_guarantee_net_deduct"], -1000.0);
}

TEST(Simulation, GuaranteeRefundRuleAndItsWarnings) {
  calc::SimulationBase b = simple_base(5000);
  // Incomplete archive documents make the guarantee non-refundable by default.
  b.project_summary["archive_status"] = "资料待补1项";
  const Json body = {{"tail_receipt_amount", 0}, {"final_payment_amount", 0}};
  const Json automatic = calc::calculate_final_settlement(b, body, {});
  EXPECT_EQ(automatic["guarantee_refundable_status"], "不可退");
  // The second warning concerns the guarantee balance of 20,000 that is still held.
  EXPECT_EQ(automatic["warnings"], Json::array({"资料未齐全，综合风险保证金默认不可退",
                                                "综合风险保证金仍有余额，正式结清前需核实释放或扣留口径"}));
  Json forced = body;
  // A manual override makes the guarantee refundable and clears both warnings.
  forced["guarantee_refundable_override"] = "可退";
  const Json r = calc::calculate_final_settlement(b, forced, {});
  EXPECT_EQ(r["guarantee_refundable_status"], "可退");
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(error_of([&] { calc::calculate_final_settlement(b, {{"final_payment_amount", -1}}, {}); }),
            "当前余额结清测算金额不能小于0");
}
