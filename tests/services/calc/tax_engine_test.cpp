// Unit tests of the engine's rules, and the decisions taken where the rules
// leave room for two readings.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/services/calc/balance.h"
#include "app/services/calc/management_fee.h"
#include "app/services/calc/money.h"
#include "app/services/calc/tax_rules.h"
#include "app/services/calc/tax_summary.h"

namespace calc = app::services::calc;
using app::Json;

namespace {

// Runs f and returns the message of the ValidationError it throws, or "(no error)" when f returns
// normally; any other exception type escapes and fails the test, so comparing the text also checks
// the exception type.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const app::ValidationError& e) {
    return e.what();
  }
  return "(no error)";
}

// Fills a row the way a manual actual prepayment is stored (source type "actual_prepayment",
// status "deducted", measure type 已扣, counted in the project balance), so the summary treats it as
// a real prepayment rather than an older measure row.
calc::TaxRecordRow actual_prepayment(const char* type, double amount, const char* bearer, const char* method,
                                     calc::OptText status) {
  calc::TaxRecordRow r;
  r.tax_type = type;
  r.amount = amount;
  r.bearing_method = bearer;
  r.payment_method = method;
  r.reimbursement_status = std::move(status);
  r.source_mode = "manual";
  r.source_record_type = "actual_prepayment";
  r.tax_record_status = "deducted";
  r.tax_measure_type = "已扣";
  r.included_in_project_balance = "是";
  return r;
}

// Only type and amount are set, which is how the TaxSummary tests produce the older
// project-measure rows that the prepayment fallback reads.
calc::TaxRecordRow measure_row(const char* type, double amount) {
  calc::TaxRecordRow r;
  r.tax_type = type;
  r.amount = amount;
  return r;  // null columns read as their defaults: project-borne, deducted
}

}  // namespace

// A tax type maps to its category by its text, and a type with no known category lands in 其他税费; a
// resource-party bearer and a missing bearer both normalize to project-borne.
TEST(TaxRules, CategoriesAndBearers) {
  EXPECT_EQ(calc::tax_category_for_type("异地预缴企业所得税"), "企业所得税");
  EXPECT_EQ(calc::tax_category_for_type("预缴增值税附加税"), "附加税");
  EXPECT_EQ(calc::tax_category_for_type("对下合同印花税"), "印花税");
  EXPECT_EQ(calc::tax_category_for_type("工会经费"), "其他税费");
  EXPECT_EQ(calc::normalize_bearing_method(std::string("资源方承担")), "项目承担");
  EXPECT_EQ(calc::normalize_bearing_method(std::nullopt), "项目承担");
  EXPECT_EQ(calc::normalize_bearing_method(std::string("公司承担")), "公司承担");
  // With no overrides the rules come in a fixed category order: index 2 (企业所得税, see the
  // replacement test) is company-borne and kept out of the project balance, while index 0 is
  // counted in it.
  auto rules = calc::project_tax_bearing_rules({});
  EXPECT_EQ(rules[2].bearing_method, "公司承担");
  EXPECT_EQ(rules[2].included_in_project_balance, "否");
  EXPECT_EQ(rules[0].included_in_project_balance, "是");
}

TEST(TaxRules, ReplacingRulesMakesUnnamedCategoriesProjectBorne) {
  // The replacement array is applied entry by entry, so a repeated category takes its last entry;
  // every category not named in the array reverts to project-borne, even one whose default is
  // company-borne.
  auto rules = calc::rules_from_replacement(
      Json::parse(R"([{"tax_category":"增值税","bearing_method":"项目承担"},
                      {"tax_category":"增值税","bearing_method":"公司承担","remark":"r"}])"));
  EXPECT_EQ(rules[0].bearing_method, "公司承担");  // the later entry wins
  EXPECT_EQ(rules[0].remark, "r");
  EXPECT_EQ(rules[2].bearing_method, "项目承担");  // 企业所得税 too
  // A non-object entry, an unknown category and an unknown bearing method each reject the whole
  // replacement with a distinct message.
  EXPECT_EQ(error_of([] { calc::rules_from_replacement(Json::parse("[1]")); }), "税费承担规则格式无效");
  EXPECT_EQ(error_of([] { calc::rules_from_replacement(Json::parse(R"([{"tax_category":"x","bearing_method":"项目承担"}])")); }),
            "税费承担规则税费大类无效");
  EXPECT_EQ(error_of([] { calc::rules_from_replacement(Json::parse(R"([{"tax_category":"印花税","bearing_method":"x"}])")); }),
            "税费承担规则承担方式无效");
}

// Each case pairs contract direction and type with the expected stamp item and rate; a 待核定 item
// with no rate marks types whose item must still be set by hand.
TEST(TaxRules, StampDefaults) {
  struct Case {
    const char* direction;
    const char* type;
    const char* item;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"对下", "机械租赁合同", "租赁合同", 0.001},  {"对上", "主合同", "建设工程合同", 0.0003},
      {"对下", "其他合同", "待核定", std::nullopt}, {"对下", "设备租赁", "租赁合同", 0.001},
      {"对下", "辅助材料", "买卖合同", 0.0003},     {"对上", "土建工程", "建设工程合同", 0.0003},
      {"对下", "其他杂项", "待核定", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = calc::default_stamp_setting(c.direction, c.type);
    ASSERT_TRUE(s) << c.type;
    EXPECT_EQ(s->stamp_tax_item, c.item) << c.type;
    EXPECT_EQ(s->rate, c.rate) << c.type;
  }
  // A downstream 咨询服务 contract gets no setting at all, unlike 其他合同 and 其他杂项, which get a pending
  // item without a rate.
  EXPECT_FALSE(calc::default_stamp_setting("对下", "咨询服务"));
  EXPECT_EQ(calc::normalize_contract_direction(std::string("upstream")), "对上");
  EXPECT_EQ(calc::normalize_contract_direction(std::string("downstream")), "对下");
  // The legacy rate gives 0.001 for a 机械租赁 type and 0.0003 for 其他合同.
  EXPECT_EQ(calc::legacy_stamp_rate("机械租赁"), 0.001);
  EXPECT_EQ(calc::legacy_stamp_rate("其他合同"), 0.0003);
}

TEST(TaxRules, PrepaymentRules) {
  using calc::OptText;
  // Only the prepayment tax types have a category here; 水利基金 gives nullopt.
  EXPECT_EQ(calc::prepayment_tax_category(OptText("异地预缴企业所得税")), "企业所得税");
  EXPECT_EQ(calc::prepayment_tax_category(OptText("预缴增值税附加税")), "附加税");
  EXPECT_EQ(calc::prepayment_tax_category(OptText("水利基金")), std::nullopt);
  // The legacy combined text splits into payment method 项目人员代缴 and forces the status to 已报销,
  // overriding the 未报销 passed in.
  auto legacy = calc::normalize_prepayment_fields(OptText("项目人员代缴（公司报销）"), OptText("未报销"));
  EXPECT_EQ(legacy.payment_method, "项目人员代缴");
  EXPECT_EQ(legacy.reimbursement_status, "已报销");
  // With the third argument true (lenient mode) a company payment carrying a reimbursement status
  // has that status cleared instead of being refused; the next check shows strict mode throwing.
  EXPECT_EQ(calc::normalize_prepayment_fields(OptText("公司直接缴纳"), OptText("已报销"), true).reimbursement_status,
            std::nullopt);
  EXPECT_EQ(error_of([] { calc::normalize_prepayment_fields(OptText("公司直接缴纳"), OptText("已报销")); }),
            "公司直接缴纳或公司人员代缴的报销状态必须为“不适用”");
  // Lenient mode still refuses an unknown status of a project-staff payment.
  EXPECT_EQ(error_of([] { calc::normalize_prepayment_fields(OptText("项目人员代缴"), OptText("x"), true); }),
            "项目人员代缴必须选择“未报销”或“已报销”");
  EXPECT_EQ(error_of([] { calc::normalize_prepayment_fields(OptText("别人"), std::nullopt); }),
            "缴纳主体必须为公司直接缴纳、公司人员代缴或项目人员代缴");
  EXPECT_EQ(error_of([] { calc::normalize_prepayment_bearing(OptText("x")); }),
            "实际预缴税费承担方必须选择项目承担或公司承担");
  // A company-staff payment marked 不适用 moves the balance; an unreimbursed project-staff payment
  // does not.
  EXPECT_TRUE(calc::prepayment_affects_balance(OptText("公司人员代缴"), OptText("不适用")));
  EXPECT_FALSE(calc::prepayment_affects_balance(OptText("项目人员代缴"), OptText("未报销")));
  // Missing method and status flag the row for review; a valid project-staff pair does not.
  EXPECT_TRUE(calc::prepayment_fields_need_review(std::nullopt, std::nullopt));
  EXPECT_FALSE(calc::prepayment_fields_need_review(OptText("项目人员代缴"), OptText("未报销")));

  // An empty reimbursement status of a company direct payment becomes 不适用, while a payload of any
  // other source_record_type comes back unchanged, even with an invalid payment method.
  Json payload = {{"source_record_type", "actual_prepayment"}, {"payment_method", "公司直接缴纳"},
                  {"reimbursement_status", ""}};
  EXPECT_EQ(calc::normalize_actual_prepayment_payload(payload)["reimbursement_status"], "不适用");
  Json other = {{"source_record_type", "manual_record"}, {"payment_method", "x"}};
  EXPECT_EQ(calc::normalize_actual_prepayment_payload(other), other);
}

// One resolver for the package rate: `tax_package.rate`, else the older
// top-level `comprehensive_accrual_rate`.
TEST(TaxRules, PackageRateResolverHonoursTheOlderKey) {
  // A null tax_package.rate counts as absent, so the older key applies; the value is returned as
  // raw JSON (the string "3" stays a string), and with neither key it is null.
  EXPECT_EQ(calc::package_rate_value(Json::parse(R"({"tax_package":{"rate":0.05},"comprehensive_accrual_rate":0.07})")),
            Json(0.05));
  EXPECT_EQ(calc::package_rate_value(Json::parse(R"({"tax_package":{"rate":null},"comprehensive_accrual_rate":0.07})")),
            Json(0.07));
  EXPECT_EQ(calc::package_rate_value(Json::parse(R"({"comprehensive_accrual_rate":"3"})")), Json("3"));
  EXPECT_TRUE(calc::package_rate_value(Json::object()).is_null());
  // Text that is not JSON, or JSON that is not an object, yields an empty object rather than an
  // error.
  EXPECT_EQ(calc::parse_mode_params(std::string("not json")), Json::object());
  EXPECT_EQ(calc::parse_mode_params(std::string("[1]")), Json::object());
}

TEST(ManagementFee, Methods) {
  calc::ProjectData d;
  d.project.management_fee_rate = 0.03;
  d.project.management_fee_calc_method = "固定比例";
  // The base takes each upstream contract's final settlement when present, else its provisional
  // amount: 800,000 + 500,000 = 1,300,000, and 3 % of it gives 39,000.
  d.contracts = {{1, std::string("对上"), 500000.0, 800000.0}, {2, std::string("对上"), 500000.0, std::nullopt}};
  auto f = calc::calculate_management_fee(d);
  EXPECT_EQ(f.base_amount, 1300000.0);
  EXPECT_EQ(f.base_source, "最终结算额/暂定合同额");
  EXPECT_EQ(f.due_amount, 39000.0);

  // Once upstream settlements exist they replace the contract base and are summed whatever their
  // kind: 100,000 + 20,000.
  d.upstream_settlements = {{1, 100000.0, std::string("过程结算")}, {2, 20000.0, std::string("最终结算")}};
  EXPECT_EQ(calc::calculate_management_fee(d).base_amount, 120000.0);  // all settlements are increments
  d.upstream_settlements.clear();

  // Receipts 2,000,000 at 5 % give 100,000, capped to 60,000; a cap of 0 means no cap, and this
  // method is flagged historical.
  d.project.management_fee_calc_method = "按回款比例封顶";
  d.project.management_fee_rate = 0.05;
  d.project.management_fee_cap_amount = 60000.0;
  d.upstream_receipts = {{1, 2000000.0}};
  EXPECT_EQ(calc::calculate_management_fee(d).due_amount, 60000.0);
  d.project.management_fee_cap_amount = 0.0;
  EXPECT_EQ(calc::calculate_management_fee(d).due_amount, 100000.0);
  EXPECT_TRUE(calc::calculate_management_fee(d).is_historical_method);

  d.project.management_fee_calc_method = "分阶段/按回款节点";
  // A to_amount of 0 leaves the last stage open-ended: of 1,500,000 received, the first 1,000,000
  // is taken at 2 % and the remaining 500,000 at 3 %.
  d.project.mode_params_json =
      R"({"stage_rate":{"stages":[{"from_amount":0,"to_amount":1000000,"rate":0.02},{"from_amount":1000000,"to_amount":0,"rate":0.03}]}})";
  d.upstream_receipts = {{1, 1500000.0}};
  EXPECT_EQ(calc::calculate_management_fee(d).due_amount, 35000.0);  // 20,000 + 15,000

  d.project.management_fee_calc_method = "固定公司管理费金额";  // older text of "固定金额"
  d.project.fixed_management_fee_amount = 30000.0;
  // Deductions of 35,000 against a fixed 30,000 leave nothing undeducted and 5,000 over-deducted,
  // giving a negative adjustment and a positive variance.
  d.management_fee_records = {{1, 35000.0}};
  auto over = calc::calculate_management_fee(d);
  EXPECT_EQ(over.calc_method, "固定金额");
  EXPECT_EQ(over.undeducted_amount, 0.0);
  EXPECT_EQ(over.over_deducted_amount, 5000.0);
  EXPECT_EQ(over.adjustment_amount, -5000.0);
  EXPECT_EQ(over.variance, 5000.0);
}

TEST(ManagementFee, AllocationAndSplit) {
  // Under a fixed ratio the whole due amount is matched, and the project keeps 1 - 0.03 of the
  // income.
  auto a = calc::calculate_income_allocation(
      {.upstream_gross_amount = 1000000, .calc_method = "固定比例", .management_fee_rate = 0.03, .due_amount = 30000});
  EXPECT_EQ(a.matched_management_fee_amount, 30000.0);
  EXPECT_EQ(a.project_share_rate, 0.97);
  EXPECT_EQ(a.company_share_rate, 0.03);

  // A fixed fee is matched in proportion of this income to the fee base: 500,000 / 2,000,000 =
  // 0.25 of the 50,000 due.
  auto fixed = calc::calculate_income_allocation(
      {.upstream_gross_amount = 500000, .calc_method = "固定金额", .due_amount = 50000, .base_amount = 2000000});
  EXPECT_EQ(fixed.matched_management_fee_amount, 12500.0);  // 50,000 x 0.25
  // With a zero base nothing is allocated and a single warning is added instead of dividing by
  // zero.
  auto no_base = calc::calculate_income_allocation(
      {.upstream_gross_amount = 500000, .calc_method = "固定金额", .due_amount = 50000, .base_amount = 0});
  EXPECT_EQ(no_base.matched_management_fee_amount, 0.0);
  ASSERT_EQ(no_base.warnings.size(), 1u);
  EXPECT_EQ(no_base.warnings[0], "管理费计取基数未形成，固定管理费暂不分配至所得税收入");

  // Under company bearing the amount is split at the given ratio and the two parts still add up to
  // 100.01; under project bearing the project keeps it all.
  auto s = calc::split_bearing_amount(100.01, 0.5, "公司承担");
  EXPECT_EQ(s.project_amount, 50.01);  // 50.005 as a double lies just above
  EXPECT_EQ(s.company_amount, 50.0);
  EXPECT_EQ(calc::split_bearing_amount(100.01, 0.5, "项目承担").project_amount, 100.01);
}

// The general-method income splits each invoice's share with the decimal
// half-up of calculate_invoice: 1,000 x 0.973915 = 973.915 -> 973.92 at
// rate 0 (binary rounding would give 973.91).
TEST(ManagementFee, GeneralProjectIncomeUsesDecimalHalfUp) {
  std::vector<calc::UpstreamInvoiceRow> invoices = {{1, 1000.0, 0.0, std::string("普票")}};
  EXPECT_EQ(calc::calculate_general_project_income(invoices, 0.973915), 973.92);
}

namespace {
// A fixed today makes reduction expiry deterministic, a zero fee rate keeps the project share at
// 1, and the single special invoice of 1,090,000 at 9 % nets 1,000,000.
calc::ProjectData general_project() {
  calc::ProjectData d;
  d.today = "2030-01-01";
  d.project.management_fee_rate = 0.0;
  d.upstream_invoices = {{1, 1090000.0, 0.09, std::string("专票")}};
  return d;
}
}  // namespace

// Step 3 falls back to older project-measure rows per tax set, step 13 only
// when no actual prepayment row exists at all: an actual 预缴增值税 row and an
// older 预缴所得税 row give a prepaid income tax of 4,000 while the bearer
// totals see only the actual row.
TEST(TaxSummary, PrepaymentFallbackIsPerSetInStepThreeAndGlobalInStepThirteen) {
  auto d = general_project();
  d.tax_records = {actual_prepayment("预缴增值税", 10000, "项目承担", "公司直接缴纳", std::string("不适用")),
                   measure_row("预缴所得税", 4000)};
  auto fee = calc::calculate_management_fee(d);
  auto s = calc::calculate_tax_summary(d, fee);
  // The income-tax set has no actual row, so step 3 takes the 4,000 measure row, while step 13
  // still sees an actual row and ignores the measure row.
  EXPECT_EQ(s.record["prepaid_income_tax"], 4000.0);
  EXPECT_EQ(s.record["actual_prepayment_project_bearing_by_category"]["企业所得税"], 0.0);
  EXPECT_EQ(s.record["actual_prepayment_project_bearing_by_category"]["增值税"], 10000.0);
}

// The five amounts are distinct powers of two, so the sum shows exactly which rows counted: only
// the plain 1,600 row; estimates, no-deduction, company-borne and voided rows are all left out.
TEST(TaxSummary, RecordsIgnoredBySums) {
  auto d = general_project();
  calc::TaxRecordRow estimate = measure_row("水利基金", 100);
  estimate.tax_measure_type = "测算";
  calc::TaxRecordRow no_deduct = measure_row("水利基金", 200);
  no_deduct.deduction_status = "无需扣减";
  calc::TaxRecordRow company = measure_row("水利基金", 400);
  company.bearing_method = "公司承担";
  calc::TaxRecordRow voided = measure_row("水利基金", 800);
  voided.tax_record_status = "voided";
  calc::TaxRecordRow counted = measure_row("水利基金", 1600);
  d.tax_records = {estimate, no_deduct, company, voided, counted};
  auto s = calc::calculate_tax_summary(d, calc::calculate_management_fee(d));
  EXPECT_EQ(s.record["water_conservancy_fund"], 1600.0);
}

TEST(TaxSummary, ReductionExpiryAndEmptyProject) {
  // Only an end date strictly before today is expired; unparseable text and an impossible calendar
  // date count as not expired.
  EXPECT_TRUE(calc::reduction_expired(std::string("2029-12-31"), "2030-01-01"));
  EXPECT_FALSE(calc::reduction_expired(std::string("2030-01-01"), "2030-01-01"));  // the day itself applies
  EXPECT_FALSE(calc::reduction_expired(std::string("not a date"), "2030-01-01"));
  EXPECT_FALSE(calc::reduction_expired(std::string("2029-02-30"), "2030-01-01"));

  // With no data the share stays 1, the actual comprehensive rate is left null with status
  // not_formed, and every total is zero.
  calc::ProjectData d;
  d.today = "2030-01-01";
  d.project.settlement_main_mode = "综合税费计提模式";
  auto s = calc::calculate_tax_summary(d, calc::calculate_management_fee(d));
  EXPECT_EQ(s.record["project_income_share_rate"], 1.0);
  EXPECT_TRUE(s.record["actual_comprehensive_tax_rate"].is_null());
  EXPECT_EQ(s.record["actual_comprehensive_tax_rate_status"], "not_formed");
  EXPECT_EQ(s.record["project_bearing_tax_total"], 0.0);
}

// Without a management fee the project share is exactly 1 and the income of
// step 8 reuses the splits of step 2; with a share below 1 each invoice's
// share is split anew. 1,000 x 0.973915 = 973.915 -> 973.92 (decimal half-up).
TEST(TaxSummary, IncomeAtFullShareReusesTheInvoiceSplits) {
  auto d = general_project();
  // The third invoice has no invoice type and the fourth has no amount, which contributes 0.
  d.upstream_invoices = {{1, 1090000.0, 0.09, std::string("专票")}, {2, 1000.0, 0.0, std::string("普票")},
                         {3, 2.675, 0.0, std::nullopt}, {4, std::nullopt, 0.13, std::nullopt}};
  auto fee = calc::calculate_management_fee(d);
  auto s = calc::calculate_tax_summary(d, fee);
  EXPECT_EQ(s.record["project_income_share_rate"], 1.0);
  // 1,000,000 + 1,000 + 2.68 (2.675 half-up) + 0
  EXPECT_EQ(s.record["income_tax_revenue"], 1001002.68);
  // At share 1 the summary matches a direct call with share 1.0.
  EXPECT_EQ(s.record["income_tax_revenue"], calc::calculate_general_project_income(d.upstream_invoices, 1.0));

  // A 3 % fee on 1,000,000 (due 30,000) takes part of the income: share below 1.
  d.project.contract_amount = 1000000;
  d.project.management_fee_rate = 0.03;
  // The fee is recomputed because the summary takes it as an input and does not derive it from the
  // project.
  fee = calc::calculate_management_fee(d);
  s = calc::calculate_tax_summary(d, fee);
  const double share = s.record["project_income_share_rate"];
  EXPECT_LT(share, 1.0);
  EXPECT_EQ(s.record["income_tax_revenue"], calc::calculate_general_project_income(d.upstream_invoices, share));
}

TEST(Balance, PackageEdgeCases) {
  calc::ProjectData d;
  d.project.settlement_main_mode = "综合税费计提模式";
  d.upstream_receipts = {{1, 500000.0}};
  // The string "3" is read as a percentage: 500,000 x 3 % = 15,000.
  d.project.mode_params_json = R"({"tax_package":{"rate":"3"}})";
  auto p = calc::calculate_tax_package(d);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.deduct_amount, 15000.0);

  // Enabled with no rate at all: the rate reads 0.0, not null.
  d.project.mode_params_json = R"({"tax_package":{}})";
  EXPECT_EQ(calc::calculate_tax_package(d).rate, 0.0);

  // Any method other than receipts times rate disables the package and only sets a warning.
  d.project.mode_params_json = R"({"tax_package":{"method":"fixed","rate":0.03}})";
  auto disabled = calc::calculate_tax_package(d);
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.warning, "综合包干模式只支持按有效对上回款金额乘约定综合包干税率。");

  // A rate of 1.5 is refused as ambiguous between a percentage and a fraction.
  d.project.mode_params_json = R"({"tax_package":{"rate":1.5}})";
  EXPECT_EQ(error_of([&] { calc::calculate_tax_package(d); }),
            "约定综合包干税率输入值含义不明确，请输入百分数9或小数0.09");

  d.project.settlement_main_mode = "普通项目计提模式";
  // Outside the comprehensive mode the package has no rate at all.
  EXPECT_FALSE(calc::calculate_tax_package(d).rate.has_value());
}

TEST(Balance, GuaranteeAndPartnerRules) {
  calc::ProjectData d;
  // One hold of 1,000 (with a leading space), one release of 3,000 and a kind that is neither,
  // which neither helper counts.
  d.guarantee_records = {{1, std::string(" 扣留"), 1000.0}, {2, std::string("释放"), 3000.0},
                         {3, std::string("其他"), 99.0}};
  EXPECT_EQ(calc::guarantee_held_for_balance(d.guarantee_records), 0.0);  // clamped
  auto g = calc::calculate_guarantee(d);
  EXPECT_EQ(g.guarantee_balance, -2000.0);  // not clamped; padded " 扣留" counts in both
  // With the guarantee balance negative, release is not offered.
  EXPECT_FALSE(calc::to_json(g)["can_release"].get<bool>());

  d.project.guarantee_mode = "按回款比例";
  d.project.guarantee_rate = 0.05;
  d.project.guarantee_amount = 30000.0;
  d.contracts = {{1, std::string("对上"), 1000000.0, std::nullopt}};
  EXPECT_EQ(calc::calculate_guarantee(d).due_amount, 30000.0);  // min(50,000, cap 30,000)

  // A row whose balance effect says 增加余额 counts +1; a 支付 row with no stated effect counts 0.
  EXPECT_EQ(calc::partner_sign_for_balance({1, std::string("往"), std::string("增加余额"), 1.0}), 1);
  EXPECT_EQ(calc::partner_sign_for_balance({1, std::string("支付"), std::nullopt, 1.0}), 0);
}

// An empty project still lists all ten balance items, each with no valid record and a zero running
// balance.
TEST(Balance, EmptyProjectHasTenEmptyItems) {
  calc::ProjectData d;
  auto fee = calc::calculate_management_fee(d);
  auto summary = calc::calculate_tax_summary(d, fee);
  auto b = calc::calculate_project_balance(d, summary, calc::calculate_tax_package(d));
  ASSERT_EQ(b["items"].size(), 10u);
  for (const auto& item : b["items"]) {
    EXPECT_EQ(item["source_status"], "尚无有效记录");
    EXPECT_EQ(item["running_balance"], 0.0);
  }
  EXPECT_EQ(b["available_balance"], 0.0);
  EXPECT_TRUE(b["items"][4]["section_key"].is_null());
}
