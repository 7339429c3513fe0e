// The balance and tax summary routes answer what the engine computes from
// the stored rows; start-up brings the system stamp-tax lines up to date.
#include <gtest/gtest.h>

#include "app/core/clock.h"
#include "app/db/database.h"
#include "app/services/calc/balance.h"
#include "app/services/taxes/loader.h"
#include "app/services/taxes/tax_bearing_rules.h"
#include "app/services/taxes/tax_sync.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/project_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
namespace calc = app::services::calc;

namespace {

// Each test gets its own server and a seeded company admin whose token is set on server_.client(),
// so every request below acts as that admin.
class TaxesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    server_.client().set_token(admin_.token);
  }

  // Opens a separate connection on the server's database file, so tests can seed and read rows
  // directly around the API calls.
  app::db::Connection conn() { return app::db::Connection(server_.database_path()); }

  // The worked general-method project: fee capped by the amount due.
  int64_t seed_general_project() { return app::testing::seed_general_project(server_, admin_.company_id).id; }

  app::testing::TestServer server_;
  app::testing::SeededPerson admin_;
};

}  // namespace

// The route answer must equal the engine's result built from the same stored rows, field by field.
TEST_F(TaxesApi, BalanceRouteAnswersTheEngineFigures) {
  const int64_t p = seed_general_project();
  auto res = server_.client().get("/api/projects/" + std::to_string(p) + "/balance");
  ASSERT_EQ(res.status, 200) << res.body;
  // Hand-worked (see tests/services/calc/cases/01_general_fee_capped_by_due.json):
  // 800,000 - 24,000 - 10,000 - 400,000 - 20 - 20,000 - 27,229.35.
  EXPECT_EQ(res.json["available_balance"], 318750.65);
  EXPECT_EQ(res.json["project_id"], p);
  ASSERT_EQ(res.json["items"].size(), 10u);
  EXPECT_EQ(res.json["items"][8]["decrease_amount"], 27229.35);

  // The same rows through the engine directly give the same record.
  auto c = conn();
  // Rebuilds the chain by hand, with each step taking the one before it: load the project's rows
  // as of today, work out the management fee, build the tax summary that takes the fee, and
  // finally the balance from the summary and the tax package.
  auto data = app::services::taxes::load_project_data(c, p, app::local_date());
  auto fee = calc::calculate_management_fee(data);
  auto summary = calc::calculate_tax_summary(data, fee);
  EXPECT_EQ(res.json, calc::calculate_project_balance(data, summary, calc::calculate_tax_package(data)));
}

TEST_F(TaxesApi, SummaryRouteAnswersRecordDetailsAndTotals) {
  const int64_t p = seed_general_project();
  auto res = server_.client().get("/api/taxes/summary?project_id=" + std::to_string(p));
  ASSERT_EQ(res.status, 200) << res.body;
  // vat_to_pay and the project-borne VAT total come from the engine's run over the seeded
  // general-method project.
  EXPECT_EQ(res.json["summary"]["vat_to_pay"], 25000.0);
  EXPECT_EQ(res.json["summary"]["vat_project_bearing_total"], 44311.92);
  // Nine tax types are listed although only one detail line is stored. The totals are keyed by
  // display name, and a type with no line, such as 进项转出, shows 0.
  EXPECT_EQ(res.json["tax_types"].size(), 9u);
  ASSERT_EQ(res.json["details"].size(), 1u);
  EXPECT_EQ(res.json["details"][0]["tax_type"], "异地预缴增值税");  // display alias of 预缴增值税
  EXPECT_EQ(res.json["details"][0]["is_company_project_prepayment"], true);
  EXPECT_EQ(res.json["totals"]["异地预缴增值税"], 20000.0);
  EXPECT_EQ(res.json["totals"]["进项转出"], 0.0);
}

// An unknown project answers 404 on both routes. A missing or non-numeric project_id answers 422.
TEST_F(TaxesApi, UnknownProjectAndBadInput) {
  EXPECT_EQ(server_.client().get("/api/projects/999999/balance").status, 404);
  auto res = server_.client().get("/api/taxes/summary?project_id=999999");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json["detail"], "项目不存在");
  EXPECT_EQ(server_.client().get("/api/taxes/summary").status, 422);
  EXPECT_EQ(server_.client().get("/api/taxes/summary?project_id=abc").status, 422);
}

// Switching to the package mode brings the stored rate of 1.5 into the balance. The engine refuses
// it as ambiguous, and the route answers 400 with the engine's message.
TEST_F(TaxesApi, InvalidStoredPackageRateAnswers400WithTheRateMessage) {
  const int64_t p = seed_general_project();
  conn().execute("UPDATE projects SET settlement_main_mode = '综合税费计提模式', mode_params_json = ? WHERE id = ?",
                 {std::string(R"({"tax_package":{"rate":1.5}})"), p});
  auto res = server_.client().get("/api/projects/" + std::to_string(p) + "/balance");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json["detail"], "约定综合包干税率输入值含义不明确，请输入百分数9或小数0.09");
}

TEST_F(TaxesApi, StampTaxSyncFollowsTheContract) {
  const int64_t p = seed_general_project();
  auto c = conn();
  // The project's owner unit is used as the counterparty so that foreign keys hold, since they are
  // enforced on this database.
  const int64_t unit = c.fetch_one("SELECT owner_unit_id FROM projects WHERE id = ?", {p})->get_int("owner_unit_id");
  // 1,150 x 0.0003 = 0.345: stored amounts round half-up on the decimal -> 0.35.
  const int64_t contract = c.execute(
      "INSERT INTO contracts (project_id, direction, contract_no, contract_date, counterparty_unit_id, "
      "business_category, amount_tax_included) VALUES (?, '对下', 'XS-1', '2026-01-10', ?, '劳务分包合同', 1150)",
      {p, unit});
  // The rental contract has no date and uses "downstream" instead of 对下. It is still synced: the
  // pass returns 2, counting both contracts, and its line is 100,000 × 0.001 at the built-in
  // rental rate.
  const int64_t rental = c.execute(
      "INSERT INTO contracts (project_id, direction, contract_no, counterparty_unit_id, business_category, "
      "amount_tax_included) VALUES (?, 'downstream', 'ZL-1', ?, '机械租赁合同', 100000)",
      {p, unit});
  // Runs straight on the database file outside any request, as the server does at start-up.
  EXPECT_EQ(app::services::taxes::sync_all_system_contract_stamp_taxes(server_.database_path()), 2);
  auto line = c.fetch_one("SELECT * FROM tax_records WHERE source_record_type = 'contract' AND source_record_id = ?",
                          {std::to_string(contract)});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->get_double("amount"), 0.35);
  // 对下 gives the tax type its name, and the category 劳务分包合同 falls under the 建设工程合同 item at 0.03
  // percent.
  EXPECT_EQ(line->get_text("tax_type"), "对下合同印花税");
  EXPECT_EQ(line->get_text("stamp_tax_item"), "建设工程合同");
  EXPECT_EQ(line->get_text("tax_record_status"), "confirmed");
  EXPECT_EQ(line->get_text("calc_description"),
            "合同 XS-1 按业务类别 劳务分包合同 自动归集印花税，可在印花税归集核对中修订。");
  auto rent = c.fetch_one("SELECT amount, stamp_tax_item FROM tax_records WHERE source_record_type = 'contract' "
                          "AND source_record_id = ?",
                          {std::to_string(rental)});
  EXPECT_EQ(rent->get_double("amount"), 100.0);  // 100,000 x 0.001
  EXPECT_EQ(rent->get_text("stamp_tax_item"), "租赁合同");

  // A second pass updates the same line; a deleted contract voids it.
  app::services::taxes::sync_all_system_contract_stamp_taxes(server_.database_path());
  // There are still two live lines after the second pass, so the sync updates the line keyed by
  // source type and id instead of adding another.
  EXPECT_EQ(c.fetch_one("SELECT COUNT(*) AS n FROM tax_records WHERE source_record_type = 'contract' AND "
                        "is_deleted = 0")->get_int("n"),
            2);
  // After the contract is soft-deleted, only the single-contract sync runs. The line stays in
  // place but is marked voided.
  c.execute("UPDATE contracts SET is_deleted = 1 WHERE id = ?", {contract});
  app::services::taxes::sync_contract_stamp_tax(c, contract);
  EXPECT_EQ(c.fetch_one("SELECT tax_record_status FROM tax_records WHERE source_record_id = ? AND "
                        "source_record_type = 'contract'",
                        {std::to_string(contract)})->get_text("tax_record_status"),
            "voided");
}

TEST_F(TaxesApi, InvoiceAndAccrualLines) {
  const int64_t p = seed_general_project();
  auto c = conn();
  const int64_t inv = c.fetch_one("SELECT id FROM upstream_invoices WHERE project_id = ?", {p})->get_int("id");
  // Syncing the seeded upstream invoice writes an output-VAT line of 90,000 on a base of
  // 1,000,000, which is 9 percent, borne by the company with nothing to deduct.
  app::services::taxes::sync_invoice_tax(c, "upstream_invoice", inv);
  auto line = c.fetch_one("SELECT * FROM tax_records WHERE source_record_type = 'upstream_invoice'");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->get_text("tax_type"), "销项税额");
  EXPECT_EQ(line->get_double("amount"), 90000.0);
  EXPECT_EQ(line->get_double("tax_base_amount"), 1000000.0);
  EXPECT_EQ(line->get_text("bearing_method"), "公司承担");
  EXPECT_EQ(line->get_text("deduction_status"), "无需扣减");

  // The package rate stored only under the older key still accrues.
  c.execute("UPDATE projects SET settlement_main_mode = '综合税费计提模式', mode_params_json = ? WHERE id = ?",
            {std::string(R"({"comprehensive_accrual_rate": 3})"), p});
  // ORDER BY id picks the oldest live receipt. Its 500,000 at the 3 percent rate, read from the
  // older key, gives 15,000.
  const int64_t receipt = c.fetch_one("SELECT id FROM upstream_receipts WHERE project_id = ? AND is_deleted = 0 "
                                      "ORDER BY id",
                                      {p})->get_int("id");
  app::services::taxes::sync_comprehensive_tax_accrual_for_receipt(c, receipt);
  auto accrual = c.fetch_one("SELECT amount, tax_calc_rate FROM tax_records WHERE source_record_type = "
                             "'upstream_receipt' AND is_deleted = 0");
  ASSERT_TRUE(accrual);
  EXPECT_EQ(accrual->get_double("amount"), 15000.0);  // 500,000 x 0.03
  // Back to the ordinary mode: the next run voids it.
  c.execute("UPDATE projects SET settlement_main_mode = '普通项目计提模式' WHERE id = ?", {p});
  // Once the mode is ordinary again, the same call voids the accrual and leaves no live receipt
  // line.
  app::services::taxes::sync_comprehensive_tax_accrual_for_receipt(c, receipt);
  EXPECT_FALSE(c.fetch_one("SELECT id FROM tax_records WHERE source_record_type = 'upstream_receipt' AND "
                           "is_deleted = 0"));
}

TEST_F(TaxesApi, StampTaxReviewAndCorrection) {
  const int64_t p = seed_general_project();
  auto c = conn();
  const int64_t unit = c.fetch_one("SELECT owner_unit_id FROM projects WHERE id = ?", {p})->get_int("owner_unit_id");
  const int64_t contract = c.execute(
      "INSERT INTO contracts (project_id, direction, contract_no, contract_date, counterparty_unit_id, "
      "business_category, amount_tax_included) VALUES (?, '对上', 'ZB-1', '2026-01-10', ?, '主合同', 100000)",
      {p, unit});
  app::services::taxes::sync_contract_stamp_tax(c, contract);
  const std::string base = "/api/v4/projects/" + std::to_string(p) + "/stamp-tax-review";
  auto review = server_.client().get(base);
  ASSERT_EQ(review.status, 200) << review.body;
  ASSERT_EQ(review.json["record_count"], 1);
  EXPECT_EQ(review.json["total_amount"], 30.0);  // 100,000 x 0.0003
  const int64_t line = review.json["records"][0]["id"];
  // The review joins the counterparty's unit name, which here is the project's owner unit.
  EXPECT_EQ(review.json["records"][0]["unit_name"], "甲方城投公司");

  struct Bad {
    Json body;
    const char* message;
  };
  // Each body breaks one field while the others stay valid, so each message names that field. A
  // rate of 5 is refused while 0.1 and 0.0005 are accepted, so this route takes rates as
  // fractions.
  const Bad bad[] = {
      {{{"stamp_tax_item", " "}, {"tax_base_amount", 1}, {"tax_calc_rate", 0.1}, {"adjustment_reason", "r"}},
       "印花税税目不能为空"},
      {{{"stamp_tax_item", "x"}, {"tax_base_amount", -1}, {"tax_calc_rate", 0.1}, {"adjustment_reason", "r"}},
       "计税依据不能小于0"},
      {{{"stamp_tax_item", "x"}, {"tax_base_amount", 1}, {"tax_calc_rate", 5}, {"adjustment_reason", "r"}},
       "印花税税率不正确"},
      {{{"stamp_tax_item", "x"}, {"tax_base_amount", 1}, {"tax_calc_rate", 0.1}, {"adjustment_reason", ""}},
       "修改原因不能为空"},
  };
  for (const auto& b : bad) {
    auto res = server_.client().put(base + "/" + std::to_string(line), b.body);
    EXPECT_EQ(res.status, 400) << b.message;
    EXPECT_EQ(res.json["detail"], b.message);
  }
  const Json ok = {{"stamp_tax_item", "建设工程合同"}, {"tax_base_amount", 80000}, {"tax_calc_rate", 0.0005},
                   {"adjustment_reason", "按实际计税依据"}, {"remark", nullptr}};
  // An unknown line id answers 400, not 404, with its own message.
  auto missing = server_.client().put(base + "/999999", ok);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json["detail"], "印花税归集记录不存在");

  // A valid correction recomputes the amount from base and rate, 80,000 × 0.0005 = 40, and marks
  // the line as manual and adjusted.
  auto res = server_.client().put(base + "/" + std::to_string(line), ok);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "印花税核对修改已保存并参与计算");
  EXPECT_EQ(res.json["record"]["amount"], 40.0);  // 80,000 x 0.0005
  EXPECT_EQ(res.json["record"]["source_mode"], "manual");
  EXPECT_EQ(res.json["record"]["tax_record_status"], "adjusted");

  // Re-syncing the unchanged contract keeps the correction; a changed amount replaces it.
  app::services::taxes::sync_contract_stamp_tax(c, contract);
  // Re-syncing a contract whose amount is unchanged keeps the manual 40.
  EXPECT_EQ(c.fetch_one("SELECT amount FROM tax_records WHERE id = ?", {line})->get_double("amount"), 40.0);
  // Once the contract amount changes, the sync replaces the correction with the automatic figure
  // at 0.03 percent and clears the reason. The review then shows one history entry for the
  // replaced correction.
  c.execute("UPDATE contracts SET amount_tax_included = 200000 WHERE id = ?", {contract});
  app::services::taxes::sync_contract_stamp_tax(c, contract);
  auto after = c.fetch_one("SELECT amount, source_mode, adjustment_reason FROM tax_records WHERE id = ?", {line});
  EXPECT_EQ(after->get_double("amount"), 60.0);  // 200,000 x 0.0003
  EXPECT_EQ(after->get_text("source_mode"), "auto");
  EXPECT_TRUE(after->is_null("adjustment_reason"));
  review = server_.client().get(base);
  EXPECT_EQ(review.json["records"][0]["history"].size(), 1u);
}

TEST_F(TaxesApi, InvoiceDetailsListsTheInvoicesAsTaxRows) {
  const int64_t p = seed_general_project();
  auto c = conn();
  const int64_t unit = c.fetch_one("SELECT owner_unit_id FROM projects WHERE id = ?", {p})->get_int("owner_unit_id");
  // An ordinary invoice of 100 at 13 percent that carries prepaid taxes, whose stored remark is
  // shown replaced by them.
  const int64_t up = c.execute(
      "INSERT INTO upstream_invoices (project_id, owner_unit_id, invoice_date, invoice_no, invoice_type, "
      "amount_tax_included, tax_rate, prepaid_vat, prepaid_surcharge, remark) "
      "VALUES (?, ?, '2026-03-01', 'FP-2', '普票', 100, 0.13, 1200.5, 144.06, '原备注')",
      {p, unit});
  const int64_t down = c.execute(
      "INSERT INTO downstream_invoices (project_id, unit_id, invoice_date, invoice_type, amount_tax_included, "
      "tax_rate) VALUES (?, ?, '2026-03-01', '普票', 1030, 0.03)",
      {p, unit});
  // A soft-deleted invoice is left out of the rows.
  c.execute("INSERT INTO upstream_invoices (project_id, owner_unit_id, amount_tax_included, tax_rate, is_deleted) "
            "VALUES (?, ?, 5, 0.09, 1)",
            {p, unit});
  {  // An invoice whose unit row is gone is not listed.
    // A separate connection with foreign keys off is needed to insert an invoice for a unit row
    // that does not exist. The connection closes at the end of the block.
    auto raw = conn();
    raw.exec_script("PRAGMA foreign_keys = OFF");
    raw.execute("INSERT INTO downstream_invoices (project_id, unit_id, amount_tax_included, tax_rate) "
                "VALUES (?, 987654, 10, 0.09)",
                {p});
  }
  const std::string path = "/api/taxes/invoice-details?project_id=" + std::to_string(p);
  auto res = server_.client().get(path);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json& rows = res.json["rows"];
  // Four rows are listed: the two new dated invoices, then the seeded downstream and upstream
  // invoices, which have no date.
  ASSERT_EQ(rows.size(), 4u);
  // Newest date first; on one date "对下发票" (下 U+4E0B) before "对上发票"; undated last.
  EXPECT_EQ(rows[0]["id"], down);
  EXPECT_EQ(rows[1]["id"], up);
  EXPECT_EQ(rows[2]["direction"], "对下发票");
  EXPECT_EQ(rows[3]["direction"], "对上发票");

  const Json& d = rows[0];
  EXPECT_EQ(d["tax_item"], "不可抵扣进项/票面税额");
  EXPECT_EQ(d["deduction_status"], "未确认");  // is_deductible not stored
  EXPECT_EQ(d["amount_tax_excluded"], 1000.0);  // 1030 / 1.03
  EXPECT_EQ(d["tax_amount"], 30.0);
  EXPECT_EQ(d["simple_vat_deductible_subcontract"], "否");
  EXPECT_EQ(d["invoice_no"], "");
  EXPECT_EQ(d["data_source"], "对下发票自动计算");
  EXPECT_EQ(d["source_record_type"], "downstream_invoice");
  EXPECT_EQ(d["source_record_id"], std::to_string(down));

  const Json& u = rows[1];
  EXPECT_EQ(u["tax_item"], "销项税");
  EXPECT_EQ(u["deduction_status"], "销项税来源");
  EXPECT_EQ(u["unit_name"], "甲方城投公司");
  EXPECT_EQ(u["invoice_no"], "FP-2");
  EXPECT_EQ(u["amount_tax_included"], 100.0);
  EXPECT_EQ(u["amount_tax_excluded"], 88.5);  // 100 / 1.13 = 88.4955.. -> 88.50
  EXPECT_EQ(u["tax_amount"], 11.5);
  EXPECT_EQ(u["tax_rate"], 0.13);
  // The prepaid taxes it carries replace the stored remark.
  EXPECT_EQ(u["remark"], "异地预缴增值税：1200.5；异地预缴附加税：144.06");
  // The simplified subcontract flag appears only on downstream rows.
  EXPECT_FALSE(u.contains("simple_vat_deductible_subcontract"));

  EXPECT_EQ(rows[2]["tax_item"], "可抵扣进项税");
  EXPECT_EQ(rows[2]["deduction_status"], "是");
  EXPECT_EQ(rows[3]["tax_amount"], 90000.0);  // 1,090,000 - 1,000,000
  EXPECT_TRUE(rows[3]["remark"].is_null());

  // Under the simplified method the wording follows the method.
  c.execute("UPDATE projects SET vat_tax_method = '简易计税' WHERE id = ?", {p});
  // Only the new downstream invoice is marked. The seeded downstream row, still unmarked, reads 否
  // under the simplified wording.
  c.execute("UPDATE downstream_invoices SET simple_vat_deductible_subcontract = '是' WHERE id = ?", {down});
  res = server_.client().get(path);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["rows"][0]["tax_item"], "简易计税可扣除分包款");
  EXPECT_EQ(res.json["rows"][0]["deduction_status"], "进项不抵扣；可扣除分包款：是");
  EXPECT_EQ(res.json["rows"][2]["tax_item"], "简易计税进项参考");
  EXPECT_EQ(res.json["rows"][2]["deduction_status"], "进项不抵扣；可扣除分包款：否");
  EXPECT_EQ(res.json["rows"][1]["tax_item"], "简易计税票面税额");

  // A stored rate the split refuses answers 400 with its message.
  c.execute("UPDATE upstream_invoices SET tax_rate = 1.5 WHERE id = ?", {up});
  // A rate of 1.5 is outside 0 to 1, so splitting the invoice into its excluded amount and tax
  // fails and the whole listing answers 400.
  res = server_.client().get(path);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json["detail"], "税率必须在0到1之间");

  EXPECT_EQ(server_.client().get("/api/taxes/invoice-details?project_id=999999").status, 404);
  EXPECT_EQ(server_.client().get("/api/taxes/invoice-details").status, 422);
}

// Stored rows fill their category (normalised); deleted rows and unknown
// categories are ignored; the rest take the defaults.
TEST_F(TaxesApi, TaxBearingRulesReadWithDefaults) {
  const int64_t p = seed_general_project();
  auto c = conn();
  // With no stored rows every category takes its default. As the inserts below show, index 0 is
  // 增值税, 1 is 附加税, 2 is 企业所得税 and 3 is 印花税.
  auto rules = app::services::taxes::get_project_tax_bearing_rules(c, p);
  EXPECT_EQ(rules[2].tax_category, "企业所得税");
  EXPECT_EQ(rules[2].bearing_method, "公司承担");
  EXPECT_EQ(rules[2].included_in_project_balance, "否");
  EXPECT_EQ(rules[0].bearing_method, "项目承担");

  const char* insert =
      "INSERT INTO tax_bearing_rules (project_id, tax_category, bearing_method, included_in_project_balance, remark, "
      "is_deleted) VALUES (?, ?, ?, ?, ?, ?)";
  c.execute(insert, {p, "增值税", "公司承担", "否", "甲方承担", 0});
  c.execute(insert, {p, "印花税", "资源方承担", "是", nullptr, 0});
  c.execute(insert, {p, "附加税", "公司承担", "否", nullptr, 1});
  // A row whose category is not one of the known ones is ignored.
  c.execute(insert, {p, "其他类别", "公司承担", "否", nullptr, 0});
  rules = app::services::taxes::get_project_tax_bearing_rules(c, p);
  EXPECT_EQ(rules[0].bearing_method, "公司承担");
  EXPECT_EQ(rules[0].included_in_project_balance, "否");
  EXPECT_EQ(rules[0].remark, "甲方承担");
  EXPECT_EQ(rules[1].bearing_method, "项目承担");  // the deleted row is not read
  EXPECT_EQ(rules[3].bearing_method, "项目承担");  // the older 资源方承担
  // A null stored remark is read as an empty string.
  EXPECT_EQ(rules[3].remark, "");

  using app::services::taxes::get_tax_bearing_rule;
  // 销项税额 maps to 增值税, so it picks up the stored company-borne rule. A category given explicitly
  // overrides the mapping only when it is known, and a tax type with no mapping falls to 其他税费.
  EXPECT_EQ(get_tax_bearing_rule(c, p, "销项税额").bearing_method, "公司承担");  // a VAT type
  EXPECT_EQ(get_tax_bearing_rule(c, p, "销项税额", std::string("印花税")).tax_category, "印花税");
  EXPECT_EQ(get_tax_bearing_rule(c, p, "销项税额", std::string("未知")).tax_category, "增值税");
  EXPECT_EQ(get_tax_bearing_rule(c, p, "某种新税").tax_category, "其他税费");
}
