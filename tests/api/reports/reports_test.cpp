// The report routes: CSV reports read back by Python's csv module and
// workbooks opened by openpyxl, compared with figures worked by hand; bad
// input answered with its status and message, never a 500.
#include <gtest/gtest.h>

#include <map>

#include "app/core/clock.h"
#include "app/core/config.h"
#include "app/core/paths.h"
#include "app/core/errors.h"
#include "app/db/database.h"
#include "app/services/exports/complete_export.h"
#include "tests/services/exports/read_back.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;

namespace {

// Each test gets its own TestServer and a freshly seeded company administrator, so every report a
// test reads is limited to that one company's data unless the test seeds a second company itself.
class ReportsApi : public ::testing::Test {
 protected:
  // The token is set on the server's default client, so every later request through
  // server_.client() is made as this administrator.
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    server_.client().set_token(admin_.token);
  }

  // Each call opens a new connection on the server's own database file, so rows written here
  // bypass the API and are what the server reads on the next request.
  app::db::Connection conn() { return app::db::Connection(server_.database_path()); }

  // The general-method project worked by hand in
  // tests/services/calc/cases/01_general_fee_capped_by_due.json, with a
  // project number, a downstream contract without stamp tax and a released
  // guarantee of 0 (no figure changes). Figures used below:
  //   receipts 500,000 + 300,000 = 800,000; payments 400,000 + fee 20 = 400,020;
  //   management fee deducted 24,000; guarantee held 10,000;
  //   output tax 1,090,000 - 1,000,000 = 90,000; input tax 545,000 - 500,000 = 45,000;
  //   VAT to pay 90,000 - 45,000 - 20,000 prepaid = 25,000;
  //   project-borne remaining tax 24,311.92 + 2,917.43 = 27,229.35;
  //   balance 800,000 - 24,000 - 10,000 - 400,000 - 20 - 20,000 - 27,229.35 = 318,750.65.
  int64_t seed_general_project(int64_t company_id, const std::string& project_no = "P-001") {
    // The project is written straight into the database rather than through the API, so the
    // figures in the comment above rest only on these rows.
    auto c = conn();
    // INSERT OR IGNORE keeps a second call in the same test from failing on the unit; the SELECT
    // below then takes the unit's id whichever row the insert left.
    c.execute("INSERT OR IGNORE INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '甲方城投公司', '建设单位')",
              {company_id});
    // The unit id is kept in the fixture because other tests reuse it as owner and payee for the
    // projects they insert themselves.
    unit_ = c.fetch_one("SELECT id FROM units WHERE customer_company_id = ? AND unit_name = '甲方城投公司'", {company_id})
                ->get_int("id");
    // The contract amount is 1,000,000 and no upstream contract is seeded, so the reports fall
    // back to this figure; the receipt ratio 800,000 / 1,000,000 gives the 80.0% checked in the
    // summary workbook.
    const int64_t p = c.execute(
        "INSERT INTO projects (customer_company_id, project_no, project_name, owner_unit_id, contract_amount, "
        "management_fee_rate, management_fee_calc_method, vat_tax_method) "
        "VALUES (?, ?, '税费测试项目', ?, 1000000, 0.03, '固定比例', '一般计税')",
        {company_id, project_no, unit_});
    // The downstream contract of 545,000 has a stamp tax of 0, which the contract report shows as
    // blank. Its id links the invoice and the payment below.
    const int64_t contract = c.execute(
        "INSERT INTO contracts (project_id, direction, contract_no, contract_name, contract_date, counterparty_unit_id, "
        "amount_tax_included, stamp_tax_amount) VALUES (?, '对下', 'XC-01', '主体分包', '2024-01-05', ?, 545000, 0)",
        {p, unit_});
    // 1,090,000 at 9% splits into a base of 1,090,000 / 1.09 = 1,000,000 and output tax of 90,000.
    c.execute("INSERT INTO upstream_invoices (project_id, invoice_date, owner_unit_id, invoice_type, "
              "amount_tax_included, tax_rate) VALUES (?, '2024-02-01', ?, '专票', 1090000, 0.09)",
              {p, unit_});
    // 545,000 at 9% splits into a base of 500,000 and deductible input tax of 45,000.
    c.execute("INSERT INTO downstream_invoices (project_id, invoice_date, unit_id, downstream_contract_id, invoice_type, "
              "amount_tax_included, tax_rate, is_deductible) VALUES (?, '2024-02-03', ?, ?, '专票', 545000, 0.09, '是')",
              {p, unit_, contract});
    // The 20,000 prepaid VAT is subtracted in the VAT to pay (90,000 - 45,000 - 20,000 = 25,000)
    // and is part of the 47,229.35 already counted in the balance. The tax report shows it under a
    // category and a bearer other than the stored ones.
    c.execute("INSERT INTO tax_records (project_id, tax_date, tax_type, amount, source_record_type, bearing_method, "
              "payment_method, reimbursement_status) VALUES (?, '2024-02-10', '预缴增值税', 20000, 'actual_prepayment', "
              "'资源方承担', '公司直接缴纳', '不适用')",
              {p});
    // The receipt method looks like a spreadsheet formula. The CSV must prefix it with an
    // apostrophe, and the workbook must store it as plain text.
    c.execute("INSERT INTO upstream_receipts (project_id, receipt_date, payer_unit_id, amount, receipt_method) "
              "VALUES (?, '2024-03-01', ?, 500000, '=HYPERLINK(\"x\")')",
              {p, unit_});
    // This second receipt has no method and a later date, so it becomes the last fund row, and
    // receipts total 800,000.
    c.execute("INSERT INTO upstream_receipts (project_id, receipt_date, payer_unit_id, amount) VALUES (?, '2024-04-01', ?, 300000)",
              {p, unit_});
    // 24,000 equals the 0.03 rate applied to the 800,000 received.
    c.execute("INSERT INTO management_fee_records (project_id, record_date, actual_amount) VALUES (?, '2024-03-01', 24000)", {p});
    // The 10,000 held is the guarantee balance shown in the settlement and payment approval
    // reports.
    c.execute("INSERT INTO guarantee_records (project_id, record_date, direction, amount) VALUES (?, '2024-03-01', '扣留', 10000)",
              {p});
    // A release of 0 checks that a zero amount is blanked in record reports. One workbook test
    // raises it to 500.
    c.execute("INSERT INTO guarantee_records (project_id, record_date, direction, amount) VALUES (?, '2024-03-02', '释放', 0)", {p});
    // The 400,000 payment plus a fee of 20 appears as 400,020 in the fund detail and in the
    // cumulative payments.
    c.execute("INSERT INTO downstream_payments (project_id, payment_date, unit_id, downstream_contract_id, payment_purpose, "
              "amount, fee_amount, payment_method) VALUES (?, '2024-03-01', ?, ?, '工程款', 400000, 20, '转账')",
              {p, unit_, contract});
    // This soft-deleted receipt of 999 has no date. It must be left out everywhere: receipts stay
    // at 800,000 and the workbook counts 2 receipts.
    c.execute("INSERT INTO upstream_receipts (project_id, payer_unit_id, amount, is_deleted) VALUES (?, ?, 999, 1)",
              {p, unit_});
    return p;
  }

  // Fetches a CSV report and checks its status and content type. It then parses the body with the
  // shared read_back helper and checks for the UTF-8 BOM, CRLF row ends and no bare line ends. It
  // returns the parsed rows with the header first; EXPECT is used instead of ASSERT so the rows
  // still come back after a failed check.
  Json csv(const std::string& path) {
    auto res = server_.client().get(path);
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    EXPECT_EQ(res.header("Content-Type"), "text/csv; charset=utf-8");
    Json back = app::testing::read_back("csv", res.body);
    EXPECT_TRUE(back["bom"].get<bool>());
    EXPECT_TRUE(back["ends_with_crlf"].get<bool>());
    EXPECT_EQ(back["lone_line_ends"], 0);
    return back["rows"];
  }

  app::testing::TestServer server_;
  app::testing::SeededPerson admin_;
  // Stays 0 until seed_general_project runs, so tests that build their own projects on this unit
  // seed the general project first.
  int64_t unit_ = 0;
};

}  // namespace

// The catalogue has 11 entries in a fixed order. Only the first and the last are checked here; the
// empty-company test requests every entry.
TEST_F(ReportsApi, CatalogueInItsOrder) {
  auto res = server_.client().get("/api/reports");
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(res.json.size(), 11u);
  EXPECT_EQ(res.json[0], Json({{"code", "settlement-summary"}, {"name", "项目结算汇总表"}}));
  EXPECT_EQ(res.json[10], Json({{"code", "guarantee"}, {"name", "综合风险保证金台账报表"}}));
}

TEST_F(ReportsApi, SettlementSummaryAndPaymentApprovalWorkedByHand) {
  const int64_t p = seed_general_project(admin_.company_id);
  // The response is fetched once on its own because csv() returns only the parsed rows, not the
  // headers.
  auto res = server_.client().get("/api/reports/settlement-summary.csv?project_id=" + std::to_string(p));
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"settlement-summary.csv\"");
  Json rows = csv("/api/reports/settlement-summary.csv?project_id=" + std::to_string(p));
  // One header plus one project row; the deleted receipt and other companies add no rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Json({"序号", "项目编号", "项目名称", "合同暂定金额", "累计回款", "累计付款", "已计入余额税费",
                           "项目税费经营口径合计", "应补计入余额税费", "多扣/应调减税费", "公司管理费",
                           "综合风险保证金余额", "当前可支付余额", "资料归档状态"}));
  Json r = rows[1];
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[1], "P-001");
  EXPECT_EQ(r[3], "1000000.0");  // no upstream contract: the project's contract amount
  EXPECT_EQ(r[4], "800000.0");
  EXPECT_EQ(r[5], "400020.0");
  EXPECT_EQ(r[6], "47229.35");   // 20,000 prepaid + 27,229.35
  EXPECT_EQ(r[8], "7229.35");    // 27,229.35 - 20,000 already deducted
  EXPECT_EQ(r[9], "0.0");        // a zero summary value is written, not blanked
  EXPECT_EQ(r[10], "24000.0");
  EXPECT_EQ(r[11], "10000.0");
  EXPECT_EQ(r[12], "318750.65");
  EXPECT_EQ(r[13], "资料待补4项");

  // The payment approval report uses the same figures: column 8 is the guarantee held and column 9
  // the available balance.
  Json pay = csv("/api/reports/payment-approval.csv?project_id=" + std::to_string(p));
  ASSERT_EQ(pay.size(), 2u);
  EXPECT_EQ(pay[1][8], "10000.0");
  EXPECT_EQ(pay[1][9], "318750.65");
  EXPECT_EQ(pay[1][10], "余额充足");
}

// The settling-out verdict is the final settlement with no tail receipt and
// no final payment: nothing is added or deducted, so the project settles out
// exactly when its available balance is not below 0.
TEST_F(ReportsApi, FinalSettlementVerdictFollowsTheBalance) {
  // Seeding the general project also sets unit_, which the bare projects below need.
  seed_general_project(admin_.company_id);  // 318,750.65
  auto c = conn();
  // A bare project has no management fee rate and no records, so its balance comes only from rows
  // added afterwards.
  auto bare_project = [&](const std::string& no) {
    return c.execute("INSERT INTO projects (customer_company_id, project_no, project_name, owner_unit_id, "
                     "contract_amount, vat_tax_method) VALUES (?, ?, '结清测试项目', ?, 100000, '一般计税')",
                     {admin_.company_id, no, unit_});
  };
  bare_project("P-ZERO");  // nothing recorded: balance 0.00
  const int64_t short_of_funds = bare_project("P-SHORT");
  // 1,000 paid with a fee of 0.01 and nothing received: 0 - 1,000.01.
  c.execute("INSERT INTO downstream_payments (project_id, payment_date, unit_id, payment_purpose, amount, fee_amount) "
            "VALUES (?, '2024-03-01', ?, '工程款', 1000, 0.01)",
            {short_of_funds, unit_});

  // With no project_id every project of the company is listed: three project rows plus the header.
  Json rows = csv("/api/reports/final-settlement.csv");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Json({"序号", "项目编号", "项目名称", "当前可支付余额", "综合风险保证金退还状态", "资料归档状态",
                           "结清判断"}));
  // The expected values are keyed by project number because the test does not rely on the row
  // order.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"P-001", {"318750.65", "模拟可结清"}},
      {"P-ZERO", {"0.0", "模拟可结清"}},
      {"P-SHORT", {"-1000.01", "模拟余额不足，仅可测算，不得进入正式付款台账"}},
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    const Json& r = rows[i];
    auto it = expected.find(r[1].get<std::string>());
    // A project number missing from the map means an unexpected row, and the loop stops there.
    ASSERT_NE(it, expected.end()) << r.dump();
    EXPECT_EQ(r[3], it->second.first) << r.dump();
    EXPECT_EQ(r[6], it->second.second) << r.dump();
  }
}

TEST_F(ReportsApi, RecordReportsBlankZerosGuardTextAndSplitInvoices) {
  const int64_t p = seed_general_project(admin_.company_id);
  const std::string q = "?project_id=" + std::to_string(p);

  // The contract report lists the one downstream contract; final amount and stamp tax are both
  // blank.
  Json contracts = csv("/api/reports/contract-execution.csv" + q);
  ASSERT_EQ(contracts.size(), 2u);
  EXPECT_EQ(contracts[1], Json({"1", "P-001", "税费测试项目", "对下", "甲方城投公司", "XC-01", "主体分包", "545000.0", "",
                                "已签订", ""}));  // no final amount, stamp tax 0: both empty

  // Both invoice kinds are in one listing, numbered 1 and 2 across the kinds.
  Json invoices = csv("/api/reports/invoice-ledger.csv" + q);
  ASSERT_EQ(invoices.size(), 3u);
  // The header of column 10 depends on the project's VAT method; the simple-method case is tested
  // below.
  EXPECT_EQ(invoices[0][10], "是否可抵扣");  // a general-method project
  EXPECT_EQ(invoices[1], Json({"1", "对上发票", "P-001", "税费测试项目", "2024-02-01", "甲方城投公司", "专票", "1090000.0",
                               "1000000.0", "90000.0", "", ""}));
  EXPECT_EQ(invoices[2], Json({"2", "对下发票", "P-001", "税费测试项目", "2024-02-03", "甲方城投公司", "专票", "545000.0",
                               "500000.0", "45000.0", "是", ""}));

  // Receipts and payments are merged by date into 3 rows; the deleted receipt is left out.
  Json funds = csv("/api/reports/fund-detail.csv" + q);
  ASSERT_EQ(funds.size(), 4u);
  // 2024-03-01: the receipt before the payment of the same day; the method text is guarded.
  EXPECT_EQ(funds[1], Json({"1", "P-001", "税费测试项目", "2024-03-01", "对上回款", "甲方城投公司", "500000.0",
                            "'=HYPERLINK(\"x\")"}));
  EXPECT_EQ(funds[2], Json({"2", "P-001", "税费测试项目", "2024-03-01", "对下付款", "甲方城投公司", "400020.0", "转账"}));
  // The 2024-04-01 receipt comes last.
  EXPECT_EQ(funds[3][4], "对上回款");

  // The one tax row is the 20,000 prepayment.
  Json taxes = csv("/api/reports/tax-detail.csv" + q);
  ASSERT_EQ(taxes.size(), 2u);
  EXPECT_EQ(taxes[1][4], "其他税费");      // the stored category
  EXPECT_EQ(taxes[1][6], "20000.0");
  EXPECT_EQ(taxes[1][7], "");              // base 0: blank
  EXPECT_EQ(taxes[1][11], "项目承担");      // the legacy bearer
  EXPECT_EQ(taxes[1][14], "扣减项目余额");

  // One row for the 10,000 held and one for the release of 0.
  Json guarantees = csv("/api/reports/guarantee.csv" + q);
  ASSERT_EQ(guarantees.size(), 3u);
  EXPECT_EQ(guarantees[1][6], "10000.0");
  EXPECT_EQ(guarantees[2][6], "");  // an amount of 0 is blank in a record report

  // One summary row for the project, with general-method columns filled and simple-method ones
  // blank.
  Json summary = csv("/api/reports/tax-summary.csv" + q);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0][9], "销项税总额（一般计税）");
  EXPECT_EQ(summary[1][9], "90000.0");
  EXPECT_EQ(summary[1][10], "45000.0");
  EXPECT_EQ(summary[1][12], "");         // a simple-method column of a general project
  // 90,000 - 45,000 - 20,000 prepaid.
  EXPECT_EQ(summary[1][19], "25000.0");  // VAT to pay
}

TEST_F(ReportsApi, SimpleMethodDeductionHeaderOnlyForOneProject) {
  const int64_t p = seed_general_project(admin_.company_id);
  // Only the VAT method changes after seeding; every other figure stays as in
  // seed_general_project.
  conn().execute("UPDATE projects SET vat_tax_method = '简易计税' WHERE id = ?", {p});
  Json one = csv("/api/reports/invoice-ledger.csv?project_id=" + std::to_string(p));
  // When one simple-method project is chosen, the header changes to the simple-method wording, and
  // the downstream invoice shows "否" in column 11 although it was stored as '是'.
  EXPECT_EQ(one[0][10], "抵扣处理");
  EXPECT_EQ(one[2][10], "不参与抵扣");
  EXPECT_EQ(one[2][11], "否");
  // With no project filter the header keeps the general wording, while each row still follows its
  // own project's method.
  Json all = csv("/api/reports/invoice-ledger.csv");
  EXPECT_EQ(all[0][10], "是否可抵扣");
  EXPECT_EQ(all[2][10], "不参与抵扣");
}

TEST_F(ReportsApi, EmptyCompanyUnknownProjectAndLayoutTitle) {
  seed_general_project(admin_.company_id);
  // A second company with its own administrator and client; none of its reports may show the first
  // company's project.
  auto other = app::testing::seed_company_admin(server_, "另一建设有限公司");
  app::testing::TestClient client = server_.new_client();
  client.set_token(other.token);
  // The catalogue is read with the first client; its codes are the same for both companies.
  auto catalogue = server_.client().get("/api/reports").json;
  for (const auto& report : catalogue) {
    const std::string code = report["code"];
    auto res = client.get("/api/reports/" + code + ".csv");
    ASSERT_EQ(res.status, 200) << code;
    Json back = app::testing::read_back("csv", res.body);
    EXPECT_TRUE(back["bom"].get<bool>());
    // The other company has no records, so each report is its header line only.
    EXPECT_EQ(back["rows"].size(), 1u) << code;  // the header line only
    EXPECT_EQ(back["rows"][0][0], "序号");
  }
  // An unknown or invisible project: an empty report, not an error.
  EXPECT_EQ(csv("/api/reports/settlement-summary.csv?project_id=999999").size(), 1u);

  // A layout title and footer for the guarantee report, and for no other.
  app::testing::TempDir dir;
  // The temporary directory becomes static_dir, and the layout file is read from it.
  std::filesystem::create_directories(dir.path());
  // The title starts with '=', so the report must write it with the apostrophe guard, as checked
  // below.
  app::atomic_write_file(dir.path() / "ui-layout.config.json",
                         R"({"reportTitles":{"guarantee":"=保证金台账"},"reportFooters":{"guarantee":"制表人：张三"}})");
  // The config is process-wide, so it is put back right after the two requests and before any
  // ASSERT could end the test early.
  app::Config saved = app::config();
  app::Config changed = saved;
  changed.static_dir = dir.path();
  app::set_config(changed);
  Json g = csv("/api/reports/guarantee.csv");
  Json m = csv("/api/reports/management-fee.csv");
  app::set_config(saved);
  // The layout adds a title, a blank row, the header, the records, a blank row and the footer, so
  // there are at least 5 rows.
  ASSERT_GE(g.size(), 5u);
  EXPECT_EQ(g[0], Json({"'=保证金台账"}));
  EXPECT_EQ(g[1], Json::array());
  EXPECT_EQ(g[2][0], "序号");
  EXPECT_EQ(g[g.size() - 2], Json::array());
  EXPECT_EQ(g[g.size() - 1], Json({"制表人：张三"}));
  // The layout file has no entry for the management-fee report, so that report starts directly
  // with its header.
  EXPECT_EQ(m[0][0], "序号");
}

TEST_F(ReportsApi, CustomReportStacksSections) {
  const int64_t p = seed_general_project(admin_.company_id);
  // The title is padded with spaces and starts with '='. The same section is given twice and
  // appears twice.
  auto res = server_.client().post("/api/reports/custom.csv",
                                   {{"project_id", p}, {"title", "  =月报  "}, {"sections", {"tax-summary", "tax-summary"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"custom-report.csv\"");
  Json rows = app::testing::read_back("csv", res.body)["rows"];
  // 9 rows: the title and a blank row, then each section's name, header and one data row, with a
  // blank row between the sections.
  ASSERT_EQ(rows.size(), 9u);
  // The spaces are trimmed and the '=' is guarded.
  EXPECT_EQ(rows[0], Json({"'=月报"}));
  EXPECT_EQ(rows[2], Json({"项目税费汇总报表"}));
  EXPECT_EQ(rows[4][0], "1");
  EXPECT_EQ(rows[6], Json({"项目税费汇总报表"}));
  EXPECT_EQ(rows[8][0], "1");  // numbering restarts
  // A whitespace-only title falls back to the default title. This request has no project_id, so it
  // covers all projects.
  auto blank = server_.client().post("/api/reports/custom.csv", {{"title", " "}, {"sections", {"guarantee"}}});
  EXPECT_EQ(app::testing::read_back("csv", blank.body)["rows"][0], Json({"自定义报表"}));
}

TEST_F(ReportsApi, BadReportRequests) {
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/reports/unknown.csv", nullptr, 404, "报表不存在"},
           {"GET", "/api/reports/settlement-summary", nullptr, 404, "Not Found"},
           {"GET", "/api/reports/settlement-summary.csv?project_id=abc", nullptr, 422, ""},
           {"POST", "/api/reports/custom.csv", Json{{"sections", Json::array()}}, 400, "至少选择一个报表内容"},
           {"POST", "/api/reports/custom.csv", Json{{"sections", {"guarantee", "nope"}}}, 404, "报表不存在"},
           {"POST", "/api/reports/custom.csv", Json::object(), 422, ""},
       }) {
    // A null body is never sent because every GET case goes through get().
    auto res = c.method == "GET" ? server_.client().get(c.path) : server_.client().post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
    // An empty detail means only the status is checked, as in the 422 validation cases.
    if (!c.detail.empty()) {
      EXPECT_EQ(res.json["detail"], c.detail) << c.path;
    }
  }
  // No audit entry for a refused export.
  auto count = conn().fetch_one("SELECT COUNT(*) AS n FROM audit_logs WHERE module = 'REPORT'");
  EXPECT_EQ(count->get_int("n"), 0);
  // One successful export writes the audit entry read below, with the report code as its object
  // id.
  csv("/api/reports/guarantee.csv");
  auto entry = conn().fetch_one(
      "SELECT description, object_type, object_id, after_data FROM audit_logs WHERE module = 'REPORT' AND action = 'EXPORT'");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_text("description"), "导出报表：guarantee");
  EXPECT_EQ(entry->get_text("object_id"), "guarantee");
}

// ------------------------------------------------------------- workbooks

namespace {

// Searches the sheets by name. On a miss it records a non-fatal failure and returns an empty
// object, so the test goes on and reports each missing cell instead of stopping.
Json sheet_named(const Json& book, const std::string& name) {
  for (const auto& s : book["sheets"])
    if (s["name"] == name) return s;
  ADD_FAILURE() << "no sheet " << name;
  return Json::object();
}

}  // namespace

TEST_F(ReportsApi, CompleteWorkbookOfOneProjectWorkedByHand) {
  const int64_t p = seed_general_project(admin_.company_id);
  // A repeated id still counts as one project, so the full 26-sheet package is built instead of
  // the summary workbook.
  auto res = server_.client().post("/api/reports/project-package.xlsx", {{"project_ids", {p, p}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The test client decodes percent-encoded header values (the encoding is
  // checked in tests/services/exports).
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"project-package.xlsx\"; filename*=UTF-8''项目完整数据_" + app::local_date() + ".xlsx");
  Json book = app::testing::read_back("xlsx", res.body);
  // With no sheet_keys, all 26 catalogue sheets are included.
  ASSERT_EQ(book["sheets"].size(), 26u);

  Json summary = sheet_named(book, "01项目经营汇总");
  EXPECT_EQ(summary["cells"]["A2"], "项目名称：税费测试项目");
  EXPECT_EQ(summary["cells"]["B9"], "累计回款金额（2笔）");
  EXPECT_EQ(summary["cells"]["C9"], 800000);
  EXPECT_EQ(summary["cells"]["C10"], "—");  // no upstream contract: no receipt ratio
  EXPECT_EQ(summary["cells"]["B12"], "对下合同额合计（1份）");
  EXPECT_EQ(summary["cells"]["C12"], 545000);
  EXPECT_EQ(summary["cells"]["C36"], 25000);     // VAT to pay
  EXPECT_EQ(summary["cells"]["C39"], 47229.35);  // project-borne tax
  EXPECT_EQ(summary["cells"]["C43"], 399980);    // 24,000 + 10,000 + 47,229.35 + 318,750.65
  EXPECT_EQ(summary["cells"]["C44"], 318750.65);
  EXPECT_EQ(summary["cells"]["C45"], "0项；不计入正式金额");
  // The summary sheet ends at row 45.
  EXPECT_EQ(summary["max_row"], 45);  // no total row

  Json receipts = sheet_named(book, "05对上回款");
  // Dates are written as date-time values, which openpyxl reads back with a midnight time.
  EXPECT_EQ(receipts["cells"]["B4"], "2024-03-01T00:00:00");
  EXPECT_EQ(receipts["cells"]["E4"], "=HYPERLINK(\"x\")");  // text, never a formula
  EXPECT_EQ(receipts["cells"]["A6"], "合计");
  EXPECT_EQ(receipts["cells"]["D6"], 800000);
  // The merged ranges are the title row and the two cells of the total label.
  EXPECT_EQ(receipts["merged"], Json({"A1:G1", "A6:B6"}));

  Json invoices = sheet_named(book, "08对下发票");
  EXPECT_EQ(invoices["cells"]["C4"], "主体分包");
  EXPECT_EQ(invoices["cells"]["G4"], "可抵扣");
  EXPECT_EQ(invoices["cells"]["H4"], 500000);  // 545,000 / 1.09
  EXPECT_EQ(invoices["cells"]["I4"], 45000);

  Json deductions = sheet_named(book, "13其他项目扣减");
  // A sheet with no records gets one placeholder row.
  EXPECT_EQ(deductions["cells"]["A4"], "当前项目暂无相关记录");
  EXPECT_EQ(deductions["max_row"], 4);  // no records: no total row

  Json vat = sheet_named(book, "21增值税测算");
  EXPECT_EQ(vat["cells"]["B4"], "项目销项税额");
  EXPECT_EQ(vat["cells"]["C4"], 90000);
  EXPECT_EQ(vat["cells"]["A13"], "测算结果");
  EXPECT_EQ(vat["cells"]["C13"], 25000);

  Json surcharge = sheet_named(book, "22附加税测算");
  EXPECT_EQ(surcharge["cells"]["B6"], "机构所在地城建税");
  EXPECT_EQ(surcharge["cells"]["E6"], 1750);  // 25,000 x 0.07

  Json bearing = sheet_named(book, "24项目承担税费表");
  EXPECT_EQ(bearing["cells"]["A9"], "合计");
  EXPECT_EQ(bearing["cells"]["D9"], 27229.35);
  EXPECT_EQ(bearing["cells"]["E9"], 118139.9);

  Json balance = sheet_named(book, "25可支付余额明细");
  EXPECT_EQ(balance["cells"]["C4"], 800000);
  EXPECT_EQ(balance["cells"]["D12"], 27229.35);
  EXPECT_EQ(balance["cells"]["C14"], 800000);
  // 800,000 - 318,750.65 = 481,249.35, which is also 24,000 + 10,000 + 400,000 + 20 + 20,000 +
  // 27,229.35.
  EXPECT_EQ(balance["cells"]["D14"], 481249.35);
  EXPECT_EQ(balance["cells"]["E14"], 318750.65);

  // One audit entry per package export; its object id is the project id.
  auto entry = conn().fetch_one("SELECT description, object_type, object_id FROM audit_logs WHERE module = 'REPORT'");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_text("description"), "导出项目资料：1个项目");
  EXPECT_EQ(entry->get_text("object_type"), "ProjectPackage");
  EXPECT_EQ(entry->get_text("object_id"), std::to_string(p));
}

TEST_F(ReportsApi, OneSheetWorkbookWithReleasesAndRecordIds) {
  const int64_t p = seed_general_project(admin_.company_id);
  // Only one project exists in this test, so the update changes its one release.
  conn().execute("UPDATE guarantee_records SET amount = 500 WHERE direction = '释放'");
  auto res = server_.client().post("/api/reports/project-workbook.xlsx", {{"project_id", p}, {"sheet_key", "guarantee"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"project-workbook.xlsx\"; filename*=UTF-8''项目模块数据_" + app::local_date() + ".xlsx");
  Json book = app::testing::read_back("xlsx", res.body);
  ASSERT_EQ(book["sheets"].size(), 1u);
  Json g = book["sheets"][0];
  // Held and released amounts have separate columns, G and H; a row fills one column and leaves 0
  // in the other.
  EXPECT_EQ(g["cells"]["G4"], 10000);  // held
  EXPECT_EQ(g["cells"]["H4"], 0);
  EXPECT_EQ(g["cells"]["G5"], 0);      // a release of 500
  EXPECT_EQ(g["cells"]["H5"], 500);
  EXPECT_EQ(g["cells"]["A6"], "合计 / 当前余额");
  EXPECT_EQ(g["cells"]["G6"], 10000);
  EXPECT_EQ(g["cells"]["H6"], 500);
  // The print area covers the title row through the total row and nothing more.
  EXPECT_EQ(g["print_area"], "$A$1:$J$6");

  // record_ids limits the sheet to the listed records; here only the one downstream invoice is
  // listed.
  const int64_t invoice = conn().fetch_one("SELECT id FROM downstream_invoices WHERE project_id = ?", {p})->get_int("id");
  auto only = server_.client().post("/api/reports/project-workbook.xlsx",
                                    {{"project_id", p}, {"sheet_key", "downstream-invoice"}, {"record_ids", {invoice}}});
  EXPECT_EQ(app::testing::read_back("xlsx", only.body)["sheets"][0]["cells"]["E4"], 545000);
  // An empty record_ids list means no records, not all of them. The downstream invoice sheet still
  // gets a total row of 0.
  auto none = server_.client().post("/api/reports/project-workbook.xlsx",
                                    {{"project_id", p}, {"sheet_key", "downstream-invoice"}, {"record_ids", Json::array()}});
  const Json sheet = app::testing::read_back("xlsx", none.body)["sheets"][0];
  EXPECT_EQ(sheet["cells"]["A4"], "当前项目暂无相关记录");
  EXPECT_EQ(sheet["cells"]["A5"], "合计");
  EXPECT_EQ(sheet["cells"]["E5"], 0);
}

TEST_F(ReportsApi, SummaryWorkbookOfTwoProjects) {
  const int64_t p1 = seed_general_project(admin_.company_id, "P-001");
  const int64_t p2 = seed_general_project(admin_.company_id, "P-002");
  // p2, p1, p2 collapses to two projects in the order first given, which yields the one-sheet
  // summary workbook.
  auto res = server_.client().post("/api/reports/project-package.xlsx", {{"project_ids", {p2, p1, p2}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.header("Content-Disposition").find("filename*=UTF-8''项目汇总资料_"), std::string::npos);
  Json book = app::testing::read_back("xlsx", res.body);
  ASSERT_EQ(book["sheets"].size(), 1u);
  Json s = book["sheets"][0];
  EXPECT_EQ(s["name"], "项目经营汇总");
  EXPECT_EQ(s["cells"]["A1"], "项目经营汇总");
  EXPECT_EQ(s["cells"]["A2"].get<std::string>().rfind("导出范围：2 个项目；导出时间：", 0), 0u);
  EXPECT_EQ(s["cells"]["B4"], "项目编号");
  EXPECT_EQ(s["cells"]["B5"], "P-002");  // the given order, repeats removed
  EXPECT_EQ(s["cells"]["B6"], "P-001");
  EXPECT_EQ(s["cells"]["A7"], "合计");
  EXPECT_EQ(s["cells"]["C7"], "所选项目合计");
  // The total row leaves the project number column empty and puts its label in column C.
  EXPECT_FALSE(s["cells"].contains("B7"));
  EXPECT_EQ(s["cells"]["K5"], 800000);
  EXPECT_EQ(s["cells"]["L5"], "80.0%");  // 800,000 / 1,000,000
  EXPECT_EQ(s["cells"]["K7"], 1600000);
  EXPECT_EQ(s["cells"]["L7"], "80.0%");
  EXPECT_EQ(s["cells"]["R7"], 40);        // two payment fees of 20
  EXPECT_EQ(s["cells"]["Y5"], 318750.65);
  // 2 x 318,750.65.
  EXPECT_EQ(s["cells"]["Y7"], 637501.3);
  EXPECT_EQ(s["styles"]["Y7"], "#,##0.00;[Red]-#,##0.00");
  EXPECT_EQ(s["merged"], Json({"A1:Y1", "A2:Y2"}));
  // The freeze at C5 keeps rows 1 to 4 and columns A and B in view.
  EXPECT_EQ(s["freeze"], "C5");
  EXPECT_EQ(s["grid"], false);
  EXPECT_EQ(s["max_row"], 7);
  auto entry = conn().fetch_one("SELECT description, object_id FROM audit_logs WHERE module = 'REPORT'");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get_text("description"), "导出项目资料：2个项目");
  // The object id lists the project ids in the given order, with the repeat removed.
  EXPECT_EQ(entry->get_text("object_id"), std::to_string(p2) + "," + std::to_string(p1));
}

TEST_F(ReportsApi, BadWorkbookRequestsLeaveNothingBehind) {
  const int64_t p1 = seed_general_project(admin_.company_id, "P-001");
  const int64_t p2 = seed_general_project(admin_.company_id, "P-002");
  auto other = app::testing::seed_company_admin(server_, "另一建设有限公司");
  // This project belongs to another company and must answer 404 as if it did not exist.
  const int64_t foreign = seed_general_project(other.company_id, "Q-001");
  Json many = Json::array();
  // 10,000 ids exceed the limit of 200; the expected 400 shows the limit is checked before the ids
  // are looked up.
  for (int i = 1; i <= 10000; ++i) many.push_back(i);
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  const std::string wb = "/api/reports/project-workbook.xlsx", pkg = "/api/reports/project-package.xlsx";
  // In the "zeta", "alpha" case the message names alpha although zeta comes first.
  for (const Case& c : std::vector<Case>{
           {wb, {{"project_id", p1}, {"sheet_key", "nope"}}, 400, "导出模块不存在：nope"},
           {wb, {{"project_id", foreign}, {"sheet_key", "summary"}}, 404, "项目不存在"},
           {wb, {{"project_id", 999999}, {"sheet_key", "summary"}}, 404, "项目不存在"},
           {wb, {{"project_id", p1}}, 422, ""},
           {wb, {{"project_id", "x"}, {"sheet_key", "summary"}}, 422, ""},
           {pkg, {{"project_ids", Json::array()}}, 400, "请至少选择一个项目"},
           {pkg, {{"project_ids", many}}, 400, "一次最多导出200个项目"},
           {pkg, {{"project_ids", {p1, p2}}, {"sheet_keys", {"summary"}}}, 400, "多项目汇总不支持选择明细模块"},
           {pkg, {{"project_ids", {p1, p2}}, {"sheet_keys", Json::array()}}, 400, "多项目汇总不支持选择明细模块"},
           {pkg, {{"project_ids", {p1}}, {"sheet_keys", Json::array()}}, 400, "请至少选择一个导出模块"},
           {pkg, {{"project_ids", {p1}}, {"sheet_keys", {"zeta", "alpha"}}}, 400, "导出模块不存在：alpha"},
           {pkg, {{"project_ids", {p1, foreign}}}, 404, "项目不存在"},
           {pkg, {{"project_ids", {"a"}}}, 422, ""},
       }) {
    auto res = server_.client().post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.body.dump().substr(0, 200) << " " << res.body.substr(0, 300);
    if (!c.detail.empty()) {
      EXPECT_EQ(res.json["detail"], c.detail) << c.body.dump().substr(0, 200);
    }
  }
  // None of the refused workbook requests left an audit entry.
  auto count = conn().fetch_one("SELECT COUNT(*) AS n FROM audit_logs WHERE module = 'REPORT'");
  EXPECT_EQ(count->get_int("n"), 0);
}

TEST_F(ReportsApi, ProjectWithoutRecordsAndSheetSelection) {
  auto c = conn();
  c.execute("INSERT INTO units (customer_company_id, unit_name, unit_type) VALUES (?, '空项目业主', '建设单位')",
            {admin_.company_id});
  // The project has an empty name and a contract amount of 0. Its owner is the unit just inserted,
  // taken as the highest unit id.
  const int64_t p = c.execute(
      "INSERT INTO projects (customer_company_id, project_no, project_name, owner_unit_id, contract_amount) "
      "VALUES (?, 'P-009', '', (SELECT MAX(id) FROM units), 0)",
      {admin_.company_id});
  auto res = server_.client().post("/api/reports/project-package.xlsx", {{"project_ids", {p}}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json book = app::testing::read_back("xlsx", res.body);
  ASSERT_EQ(book["sheets"].size(), 26u);
  for (Json s : book["sheets"]) {
    const std::string name = s["name"];
    const int number = std::stoi(name.substr(0, 2));
    SCOPED_TRACE(name);
    // Every sheet shows the fallback name for the empty project name.
    EXPECT_EQ(s["cells"]["A2"], "项目名称：未命名项目");
    // Sheets 02 to 20 hold records, so each shows the placeholder row.
    if (number >= 2 && number <= 20) {
      EXPECT_EQ(s["cells"]["A4"], "当前项目暂无相关记录");
      // Sheets 13 to 19 have no total row without records; the others keep theirs.
      EXPECT_EQ(s["max_row"], number >= 13 && number <= 19 ? 4 : 5);
    }
  }
  EXPECT_EQ(sheet_named(book, "01项目经营汇总")["cells"]["C10"], "—");  // no contract sum: no ratio
  EXPECT_EQ(sheet_named(book, "02对上合同")["cells"]["E5"], 0);         // a zero sum in the total row
  EXPECT_EQ(sheet_named(book, "26待确认事项")["cells"]["A4"], "当前项目暂无相关记录");

  // Sheets come in catalogue order whatever the order of the keys; record ids go with one sheet only.
  auto keys = server_.client().post("/api/reports/project-package.xlsx",
                                    {{"project_ids", {p}}, {"sheet_keys", {"stamp-tax", "summary", "stamp-tax"}}});
  Json two = app::testing::read_back("xlsx", keys.body);
  ASSERT_EQ(two["sheets"].size(), 2u);
  EXPECT_EQ(two["sheets"][0]["name"], "01项目经营汇总");
  EXPECT_EQ(two["sheets"][1]["name"], "20印花税归集核对");
  // The service is called directly to check that record ids combined with two sheet keys are
  // refused with a ValidationError.
  try {
    app::services::exports::build_project_sheets(p, std::vector<std::string>{"guarantee", "summary"},
                                                 std::vector<int64_t>{1});
    ADD_FAILURE();
  } catch (const app::ValidationError& e) {
    EXPECT_STREQ(e.what(), "按当前页面记录导出时只能选择一个模块");
  }
}
