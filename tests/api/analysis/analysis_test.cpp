// The dashboard, the tax burden board, the settlement configuration and the
// simulations through their routes, on stored rows.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/project_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;

namespace {

class AnalysisApi : public ::testing::Test {
 protected:
  // Each test starts from a fresh server with one company admin, whose token every client request
  // carries, and one seeded project of that company.
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    server_.client().set_token(admin_.token);
    project_ = seed_general_project(admin_.company_id);
  }

  // Opens a new connection on the server's database file at each call, for seeding rows directly
  // and for reading back what requests stored.
  app::db::Connection conn() { return app::db::Connection(server_.database_path()); }

  // The worked general-method project of the tax engine (balance 318,750.65),
  // with an owner-side contract and a settlement naming it.
  int64_t seed_general_project(int64_t company_id) {
    // The project name given here is the one the burden-risk answer reports.
    const auto seeded = app::testing::seed_general_project(server_, company_id, "看板测试项目");
    auto c = conn();
    // An owner-side contract "ZB-1" of 1,000,000 with the seeded owner unit; the settlement below
    // names it through contract_source.
    c.execute("INSERT INTO contracts (project_id, direction, contract_no, counterparty_unit_id, amount_tax_included) "
              "VALUES (?, '对上', 'ZB-1', ?, 1000000)",
              {seeded.id, seeded.owner_unit_id});
    // This settlement of 1,090,000 is what the dashboard reports as upstream_settlement_amount
    // with source process_settlement.
    c.execute("INSERT INTO upstream_settlements (project_id, owner_unit_name, contract_source, settlement_amount) "
              "VALUES (?, '甲方城投公司', 'ZB-1', 1090000)",
              {seeded.id});
    return seeded.id;
  }

  // Builds a route under this fixture's project, for example "/api/projects/7/dashboard" for
  // project 7.
  std::string project_path(const std::string& tail) { return "/api/projects/" + std::to_string(project_) + tail; }

  // Every business row of the database as text, to show that a request wrote nothing.
  std::string business_rows() {
    auto c = conn();
    std::string out;
    // Sessions, login and audit logs and SQLite's sequence table are left out, so two snapshots
    // differ only when business data was written. Tables come ordered by name so the text is
    // comparable.
    for (const auto& t : c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                                     "('user_sessions', 'login_logs', 'audit_logs', 'sqlite_sequence') ORDER BY name")) {
      const std::string table = t.get_text("name");
      out += table + ":";
      // The table name is double-quoted as an SQL identifier; each row is dumped as one JSON line.
      for (const auto& r : c.fetch_all("SELECT * FROM \"" + table + "\"")) out += r.to_json().dump() + "\n";
    }
    return out;
  }

  app::testing::TestServer server_;
  app::testing::SeededPerson admin_;
  // Zero until SetUp stores the seeded project's id.
  int64_t project_ = 0;
};

}  // namespace

TEST_F(AnalysisApi, DashboardAgreesWithTheBalanceAndTheTaxSummary) {
  auto dashboard = server_.client().get(project_path("/dashboard"));
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  auto balance = server_.client().get(project_path("/balance"));
  auto taxes = server_.client().get("/api/taxes/summary?project_id=" + std::to_string(project_));
  ASSERT_EQ(balance.status, 200);
  ASSERT_EQ(taxes.status, 200);
  const Json& d = dashboard.json;
  // Hand-worked balance of this project: 318,750.65.
  EXPECT_EQ(d["available_balance"], 318750.65);
  EXPECT_EQ(d["available_balance"], balance.json["available_balance"]);
  EXPECT_EQ(d["balance_increase_total"], balance.json["increase_total"]);
  EXPECT_EQ(d["balance_decrease_total"], balance.json["decrease_total"]);
  // Each listed tax figure of the dashboard must equal the same key of the tax summary, so the two
  // boards cannot drift apart.
  for (const char* key : {"vat_to_pay", "project_bearing_tax_total", "company_bearing_tax_total", "prepaid_vat",
                          "surcharge_to_pay", "output_tax", "input_tax", "tax_gap", "vat_offset_balance",
                          "project_tax_measure_total", "income_tax_measure_total", "contract_stamp_tax"})
    EXPECT_EQ(d[key], taxes.json["summary"][key]) << key;
  // The two tax decrease items of the balance: 20,000 + 27,229.35.
  EXPECT_EQ(d["tax_to_deduct"], 47229.35);
  EXPECT_EQ(d["upstream_settlement_amount"], 1090000.0);
  EXPECT_EQ(d["upstream_settlement_amount_source"], "process_settlement");
  EXPECT_EQ(d["owner_debt_amount"], 290000.0);  // 1,090,000 - 800,000
  EXPECT_EQ(d["payment_amount"], 400020.0);
  EXPECT_EQ(d["owner_unit_name"], "甲方城投公司");
  // Receipts of 800,000 against 1,090,000 invoiced give one status item naming the 290,000 gap,
  // the same figure as owner_debt_amount.
  EXPECT_EQ(d["horizontal_progress"]["upstream"]["completion_rate"], 100.0);
  EXPECT_EQ(d["horizontal_progress"]["upstream"]["status_items"],
            Json::array({"到款低于开票 ￥290,000.00"}));
  // A new project gets its four required documents pending.
  EXPECT_TRUE(d["archive_pending_documents"].is_array());
}

TEST_F(AnalysisApi, ProjectsOfAnotherCompanyAndBadIdsAreRefused) {
  auto other = app::testing::seed_company_admin(server_, "另一家建设公司");
  const int64_t foreign = seed_general_project(other.company_id);
  const std::string id = std::to_string(foreign);
  // Every read route refuses a project of another company with the same 404 and not-found detail
  // as an absent project, and the payment simulation below does the same.
  for (const std::string& path : {"/api/projects/" + id + "/dashboard", "/api/taxes/burden-risk?project_id=" + id,
                                  "/api/projects/" + id + "/settlement-config",
                                  "/api/projects/" + id + "/simulation-schemes/project-closure"}) {
    auto res = server_.client().get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.json["detail"], "项目不存在") << path;
  }
  auto sim = server_.client().post("/api/payment-simulation", {{"project_id", foreign}, {"payment_amount", 1}});
  EXPECT_EQ(sim.status, 404);
  // A non-numeric project id and a missing project_id fail validation with 422 before any lookup.
  EXPECT_EQ(server_.client().get("/api/projects/abc/dashboard").status, 422);
  EXPECT_EQ(server_.client().get("/api/taxes/burden-risk").status, 422);
}

TEST_F(AnalysisApi, BurdenRiskReadsTheConfiguredTargets) {
  // The targets are written directly; a total target of 0 is then reported as not_set, so zero
  // means no target.
  conn().execute("UPDATE projects SET target_vat_burden_rate = 0.01, target_total_tax_rate = 0 WHERE id = ?", {project_});
  auto res = server_.client().get("/api/taxes/burden-risk?project_id=" + std::to_string(project_));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["targets"]["target_vat_burden_rate"], 0.01);
  EXPECT_EQ(res.json["tax_burden_target"]["total"]["status"], "not_set");
  EXPECT_EQ(res.json["project_name"], "看板测试项目");
  // 400,000 paid against 545,000 received invoices: closed.
  EXPECT_EQ(res.json["invoice_closure"]["status"], "within_target");
  // 545,000 invoiced minus 400,000 paid leaves 145,000 of invoices over payments.
  EXPECT_EQ(res.json["invoice_closure"]["invoice_over_amount"], 145000.0);
  EXPECT_EQ(res.json["payment_funding"]["funding_available_amount"], 800000.0);
  EXPECT_EQ(res.json["compliance_notes"].size(), 2u);
}

TEST_F(AnalysisApi, SettlementConfigurationSavePreviewAndRefusals) {
  auto catalogue = server_.client().get("/api/settlement-modes");
  ASSERT_EQ(catalogue.status, 200);
  EXPECT_EQ(catalogue.json["settlement_main_modes"][1]["label"], "综合包干模式");
  EXPECT_EQ(catalogue.json["tax_inclusion_scopes"][0]["code"], "tax_rules");

  auto read = server_.client().get(project_path("/settlement-config"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["project_summary"]["available_balance"], 318750.65);
  EXPECT_EQ(read.json["enabled_stage"], 1);

  // Snapshot before the refusals and previews, compared again after the bare preview.
  const std::string before = business_rows();
  auto refused = server_.client().put(project_path("/settlement-config"), {{"management_fee_calc_method", "按回款比例封顶"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "公司管理费计算方式只能选择当前已启用的选项");
  // Rates are read as percentages (5 becomes 0.05, 3.5 becomes 0.035), while 1.5 is refused
  // because it cannot be told apart from a decimal.
  auto bad_preview = server_.client().post(project_path("/settlement-preview"), {{"management_fee_rate", 1.5}});
  EXPECT_EQ(bad_preview.status, 400);
  EXPECT_EQ(bad_preview.json["detail"], "税率输入值含义不明确，请输入百分数9或小数0.09");
  auto preview = server_.client().post(project_path("/settlement-preview"), {{"management_fee_rate", 5}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["preview_only"], true);
  EXPECT_EQ(preview.json["preview_config"]["mode_params"]["rate"], 0.05);
  EXPECT_EQ(preview.json["management_fee"]["management_fee_rate"], 0.03);  // still the stored figures
  // A POST with an empty body under a JSON content type is accepted and returns the plain reading
  // without the preview_only flag.
  auto bare = server_.client().send("POST", project_path("/settlement-preview"), "", "application/json");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_FALSE(bare.json.contains("preview_only"));
  EXPECT_EQ(business_rows(), before);

  // Saving 3.5 stores 0.035 in the column and in mode_params_json, and writes an audit row whose
  // description ends with the project id.
  auto saved = server_.client().put(project_path("/settlement-config"), {{"management_fee_rate", 3.5}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto stored = conn().fetch_one("SELECT management_fee_rate, mode_params_json FROM projects WHERE id = ?", {project_});
  EXPECT_EQ(stored->get_double("management_fee_rate"), 0.035);
  EXPECT_NE(stored->get_text("mode_params_json").find("\"rate\":0.035"), std::string::npos);
  EXPECT_EQ(saved.json["mode_params"]["base"], "对上合同暂定金额");
  EXPECT_TRUE(conn().fetch_one("SELECT id FROM audit_logs WHERE module = 'SETTLEMENT_CONFIG' AND description = ?",
                               {"修改项目经营结算配置：" + std::to_string(project_)}));

  // Switching to the package touches every receipt: a second confirmation is needed.
  const Json package = {{"settlement_main_mode", "综合税费计提模式"}, {"mode_params", {{"tax_package", {{"rate", 6}}}}}};
  // Without retroactive_receipt_deduction_confirmation the switch is refused with the
  // second-confirmation detail; adding the flag set to true lets the same body through.
  auto unconfirmed = server_.client().put(project_path("/settlement-config"), package);
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.json["detail"], "约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存");
  Json confirmed = package;
  confirmed["retroactive_receipt_deduction_confirmation"] = true;
  auto switched = server_.client().put(project_path("/settlement-config"), confirmed);
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.json["tax_package"]["tax_package_deduct_amount"], 48000.0);  // 800,000 x 6 %
  EXPECT_EQ(switched.json["enabled_stage"], 2);

  // The burden targets it holds feed the risk board.
  ASSERT_EQ(server_.client().put(project_path("/settlement-config"), {{"target_vat_burden_rate", 3}, {"target_total_tax_rate", "5"}}).status, 200);
  auto risk = server_.client().get("/api/taxes/burden-risk?project_id=" + std::to_string(project_));
  EXPECT_EQ(risk.json["targets"], Json({{"target_vat_burden_rate", 0.03}, {"target_total_tax_rate", 0.05}}));

  // The closed status is set directly; any later configuration save is refused until the closing
  // is undone.
  conn().execute("UPDATE projects SET project_status = '已收口' WHERE id = ?", {project_});
  auto closed = server_.client().put(project_path("/settlement-config"), {{"management_fee_rate", 3}});
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(closed.json["detail"], "项目已收口，请先撤销收口再修改");
}

TEST_F(AnalysisApi, SimulationsAnswerAndWriteNothing) {
  const std::string before = business_rows();
  auto pay = server_.client().post("/api/payment-simulation", {{"project_id", project_}, {"payment_amount", 400000}});
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(pay.json["before_balance"], 318750.65);
  // 318,750.65 minus 400,000 is -81,249.35, so the payment is marked insufficient.
  EXPECT_EQ(pay.json["after_balance"], -81249.35);
  EXPECT_EQ(pay.json["is_insufficient"], true);
  auto tail = server_.client().post("/api/final-settlement", {{"project_id", project_},
                                                              {"tail_receipt_amount", 290000},
                                                              {"final_payment_amount", 100000},
                                                              {"guarantee_refundable_override", "可退"}});
  ASSERT_EQ(tail.status, 200) << tail.body;
  // The override value is echoed back as the guarantee refund status.
  EXPECT_EQ(tail.json["guarantee_refundable_status"], "可退");
  EXPECT_EQ(business_rows(), before);

  struct Bad {
    const char* path;
    Json body;
    int status;
    const char* message;
  };
  // A project_id of 0 and a missing project_id get the same 400. Negative amounts get 400. The
  // legacy deduction total together with an item deduction gets 400. A missing or non-numeric
  // amount fails validation with 422. A null message means only the status is checked.
  const Bad bad[] = {
      {"/api/payment-simulation", {{"project_id", 0}, {"payment_amount", 1}}, 400, "请先选择项目"},
      {"/api/payment-simulation", {{"payment_amount", 1}}, 400, "请先选择项目"},
      {"/api/payment-simulation", {{"project_id", project_}, {"payment_amount", -1}}, 400, "金额不能小于0"},
      {"/api/payment-simulation", {{"project_id", project_}, {"payment_amount", 1}, {"simulated_stamp_tax_amount", -2}},
       400, "金额不能小于0"},
      {"/api/payment-simulation",
       {{"project_id", project_}, {"payment_amount", 1}, {"simulated_deductions", 5}, {"simulated_other_deduct", 1}},
       400, "旧版扣减合计不能与分项扣减同时填写"},
      {"/api/payment-simulation", {{"project_id", project_}}, 422, nullptr},
      {"/api/payment-simulation", {{"project_id", project_}, {"payment_amount", "abc"}}, 422, nullptr},
      {"/api/final-settlement", {{"project_id", project_}, {"tail_receipt_amount", 1}}, 422, nullptr},
      {"/api/final-settlement",
       {{"project_id", project_}, {"tail_receipt_amount", 1}, {"final_payment_amount", 1}, {"simulated_penalty_deduct", -1}},
       400, "金额不能小于0"},
  };
  for (const auto& b : bad) {
    auto res = server_.client().post(b.path, b.body);
    EXPECT_EQ(res.status, b.status) << b.body.dump() << " " << res.body;
    if (b.message) {
      EXPECT_EQ(res.json["detail"], b.message) << b.body.dump();
    }
  }
  // No refused simulation wrote anything either.
  EXPECT_EQ(business_rows(), before);
}

TEST_F(AnalysisApi, SavedSchemesRoundTripInTheirCompactForm) {
  const std::string path = project_path("/simulation-schemes/actual-balance-payment");
  auto missing = server_.client().get(path);
  // A page with no saved scheme answers 200 with exists false and a null input_state, not 404.
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.json["exists"], false);
  EXPECT_TRUE(missing.json["input_state"].is_null());

  const Json input = {{"projectId", project_}, {"lines", Json::array({{{"unit", "分包甲"}, {"amount", 100}}})}};
  const Json result = {{"feasible", true}, {"funds", {{"after_balance", 1.5}}}};
  auto created = server_.client().post(path, {{"input_state", input}, {"result_snapshot", result}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json["input_state"], input);
  auto row = conn().fetch_one("SELECT input_json FROM simulation_scheme_states WHERE project_id = ?", {project_});
  // The stored input is the compact JSON text without whitespace.
  EXPECT_EQ(row->get_text("input_json"),
            "{\"projectId\":" + std::to_string(project_) + ",\"lines\":[{\"unit\":\"分包甲\",\"amount\":100}]}");
  // A second POST on a page that already has a scheme is refused 409; changes go through PUT.
  EXPECT_EQ(server_.client().post(path, {{"input_state", input}, {"result_snapshot", result}}).status, 409);

  struct Bad {
    std::string path;
    Json body;
    const char* message;
  };
  // A projectId sent as a string counts as another project. Lines must be an array. A result
  // without feasible is taken as not calculated, and the ticket-tax-match page refuses this same
  // result. A page without scheme saving is refused.
  const Bad bad[] = {
      {path, {{"input_state", {{"projectId", std::to_string(project_)}, {"lines", Json::array()}}}, {"result_snapshot", result}},
       "方案所属项目与当前项目不一致"},
      {path, {{"input_state", {{"projectId", project_}, {"lines", "x"}}}, {"result_snapshot", result}},
       "方案付款明细格式不正确"},
      {path, {{"input_state", input}, {"result_snapshot", {{"funds", Json::object()}}}}, "请先完成测算，再保存方案"},
      {project_path("/simulation-schemes/ticket-tax-match"), {{"input_state", input}, {"result_snapshot", result}},
       "请先完成测算，再保存方案"},
      {project_path("/simulation-schemes/unknown-page"), {{"input_state", input}, {"result_snapshot", result}},
       "当前测算页面尚未接入方案保存"},
  };
  for (const auto& b : bad) {
    auto res = server_.client().put(b.path, b.body);
    EXPECT_EQ(res.status, 400) << b.body.dump();
    EXPECT_EQ(res.json["detail"], b.message);
  }
  Json changed = input;
  changed["lines"] = Json::array();
  // The PUT replaces the stored input, and the GET returns the changed lines.
  auto updated = server_.client().put(path, {{"input_state", changed}, {"result_snapshot", result}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(server_.client().get(path).json["input_state"], changed);
  EXPECT_EQ(server_.client().del(path).json["deleted"], true);
  // Deleting twice answers deleted true, then false, rather than an error.
  EXPECT_EQ(server_.client().del(path).json["deleted"], false);
  // PUT only updates: with the scheme deleted it answers 404 instead of creating one.
  auto gone = server_.client().put(path, {{"input_state", changed}, {"result_snapshot", result}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["detail"], "当前页面尚未保存方案");

  // A closed project keeps its schemes readable but takes no new one.
  conn().execute("UPDATE projects SET project_status = '已收口' WHERE id = ?", {project_});
  // The scheme was deleted above, so this POST would otherwise create one; the closed project
  // refuses it.
  auto closed = server_.client().post(path, {{"input_state", input}, {"result_snapshot", result}});
  EXPECT_EQ(closed.status, 400);
  EXPECT_EQ(closed.json["detail"], "项目已收口，请先撤销收口再修改");
  EXPECT_EQ(server_.client().get(path).status, 200);
}
