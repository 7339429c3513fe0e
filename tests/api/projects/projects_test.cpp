// Projects through the HTTP routes: create with numbering and party
// resolution, the validation messages in their order, the single read with
// its fallbacks, the list, updates (full replacement, kept fee plans, rule
// status) and the move to the recycle bin.
#include <gtest/gtest.h>

#include <ctime>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::SeededPerson;
using app::testing::TestClient;
using app::testing::TestServer;

namespace {

// Returns the current local year, because new project numbers embed it; localtime_r is the POSIX
// form.
std::string this_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

// The smallest accepted body: a project name and an owner unit name, given by name.
Json base_body(const std::string& name = "一号楼") {
  return Json{{"project_name", name}, {"owner_unit_name", "业主甲"}};
}

// Merges only top-level keys, so a nested object in extra replaces the whole value in body.
Json with(Json body, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// Signs in a seeded company administrator with no project. Each test creates what it needs.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    client_ = server_.new_client();
    client_.set_token(admin_.token);
  }
  // The id reads as 0 when it is absent, so a failed create shows up in the status expectation
  // instead of throwing here.
  int64_t create(const Json& body) {
    auto res = client_.post("/api/projects", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  Json read(int64_t id) { return client_.get("/api/projects/" + std::to_string(id)).json; }
  // Each call opens a new connection to the server's database file.
  app::db::Connection db() { return app::db::Connection(server_.database_path()); }
  int64_t count(const std::string& sql, const app::db::Params& p = {}) {
    auto conn = db();
    return conn.fetch_one(sql, p)->operator[](0).as_int();
  }
  TestServer server_;
  SeededPerson admin_;
  TestClient client_{"127.0.0.1", 0};
};

TEST_F(ProjectsTest, CreateNumbersTheProjectAndStoresItsDefaults) {
  auto res = client_.post("/api/projects", base_body());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "项目保存成功");
  // The first number of the year is "P", the four-digit year and 001.
  EXPECT_EQ(res.json["project_no"], "P" + this_year() + "001");
  int64_t id = res.json["id"];

  Json p = read(id);
  EXPECT_EQ(p["project_name"], "一号楼");
  EXPECT_EQ(p["owner_unit_name"], "业主甲");
  // With no payer given, the payer is the owner unit that was resolved by name.
  EXPECT_EQ(p["default_payer_unit_id"], p["owner_unit_id"]);
  EXPECT_EQ(p["default_payer_unit_name"], "业主甲");
  EXPECT_EQ(p["project_status"], "在建");
  EXPECT_EQ(p["undertaking_source"], "建设单位直签");
  EXPECT_EQ(p["contract_mode"], "未设置");
  EXPECT_EQ(p["management_fee_rate"], 0.04);
  EXPECT_EQ(p["management_fee_method"], "按回款比例扣留");
  EXPECT_EQ(p["management_fee_tax_link_mode"], "公司承担");
  EXPECT_EQ(p["guarantee_mode"], "固定金额");
  EXPECT_EQ(p["vat_rate"], 0.09);
  EXPECT_EQ(p["is_cross_region"], false);
  // The label's 4 matches the four pending archive records counted below.
  EXPECT_EQ(p["archive_status"], "资料待补4项");
  EXPECT_EQ(p["rule_confirm_status"], "pending");
  EXPECT_EQ(p["rule_confirm_status_label"], "规则待确认");
  EXPECT_EQ(p["balance_basis_label"], "当前为试算口径");
  EXPECT_EQ(p["tax_method_locked"], false);
  EXPECT_EQ(p["rule_version"], "V1.37");
  EXPECT_EQ(p["mode_params"]["base"], "对上合同暂定金额");
  EXPECT_EQ(p["mode_params"]["rate"], 0.04);
  // Five bearing rules are seeded in a fixed order. Index 2 is income tax, and index 0 is counted
  // in the project balance.
  ASSERT_EQ(p["tax_bearing_rules"].size(), 5u);
  EXPECT_EQ(p["tax_bearing_rules"][2]["tax_category"], "企业所得税");
  EXPECT_EQ(p["tax_bearing_rules"][2]["bearing_method"], "公司承担");
  EXPECT_EQ(p["tax_bearing_rules"][0]["included_in_project_balance"], "是");
  // A create also seeds four pending archive records and five exception rows marked as not
  // occurred, and writes one audit entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_records WHERE project_id = ? AND archive_status = '未交回'", {id}), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_exceptions WHERE project_id = ? AND is_occurred = '否'", {id}), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE module = 'PROJECT' AND action = 'CREATE'"), 1);

  // The next number follows the greatest one, deleted projects included.
  {
    // The block limits the connection to this update.
    auto conn = db();
    // The number 007 is set on a deleted project. The next project gets 008, so numbering takes
    // the greatest number plus one, deleted projects included; a count would have given 002.
    conn.execute("UPDATE projects SET project_no = ?, is_deleted = 1 WHERE id = ?", {"P" + this_year() + "007", id});
  }
  EXPECT_EQ(client_.post("/api/projects", base_body("二号楼")).json["project_no"], "P" + this_year() + "008");
}

TEST_F(ProjectsTest, SurchargeRatesAreDerivedAndRounded) {
  // No location given: institution "自定义" with 12% - 3% - 2% = 7%, stored
  // 0.07 (not the binary 0.06999999999999999); the total 0.07 + 0.03 + 0.02.
  Json p = read(create(with(base_body(), {{"surcharge_tax_rate", 12}})));
  EXPECT_EQ(p["institution_location_type"], "自定义");
  EXPECT_EQ(p["institution_city_tax_rate"], 0.07);
  EXPECT_EQ(p["project_location_type"], "自定义");
  EXPECT_EQ(p["project_city_tax_rate"], 0.07);
  EXPECT_EQ(p["surcharge_tax_rate"], 0.12);
  EXPECT_EQ(p["education_surcharge_rate"], 0.03);
  // The location counts as configured even though no location types were sent.
  EXPECT_EQ(p["surcharge_location_configured"], 1);

  // Fixed city-tax rates override any given rate: 县城或镇 5%, 其他地区 1%;
  // total 0.05 + 0.03 + 0.02 = 0.10.
  Json q = read(create(with(base_body("二号楼"), {{"institution_location_type", "县城或镇"},
                                                   {"institution_city_tax_rate", 7},
                                                   {"project_location_type", "其他地区"},
                                                   {"is_cross_region", true},
                                                   {"surcharge_reduction_expiry", "  "}})));
  EXPECT_EQ(q["institution_city_tax_rate"], 0.05);
  EXPECT_EQ(q["project_city_tax_rate"], 0.01);
  EXPECT_EQ(q["surcharge_tax_rate"], 0.1);
  EXPECT_EQ(q["is_cross_region"], true);
  // A blank expiry string is stored as null.
  EXPECT_TRUE(q["surcharge_reduction_expiry"].is_null());
}

TEST_F(ProjectsTest, DefaultInstalmentPlansFollowTheTrigger) {
  // A trigger of three instalments gives the default split 30 / 30 / 40.
  Json three = read(create(with(base_body(), {{"management_fee_method", "分期扣完"},
                                               {"management_fee_trigger", "前3期扣完"}})));
  EXPECT_EQ(three["management_fee_deduction_plans"],
            Json::parse(R"([{"trigger_value":1,"deduct_type":"比例","deduct_value":30.0},
                           {"trigger_value":2,"deduct_type":"比例","deduct_value":30.0},
                           {"trigger_value":3,"deduct_type":"比例","deduct_value":40.0}])"));
  // 100 / 7 = 14.285714 for six instalments; last 100 - 6 x 14.285714 = 14.285716.
  int64_t id = create(with(base_body("二号楼"), {{"management_fee_method", "分期扣完"},
                                                  {"management_fee_trigger", "前7期扣完"}}));
  Json seven = read(id)["management_fee_deduction_plans"];
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[0]["deduct_value"], 14.285714);
  EXPECT_EQ(seven[6]["deduct_value"], 14.285716);
  // The plan with the highest id is the seventh. Its name, remark and trigger type are generated
  // from the trigger.
  auto conn = db();
  auto plan = conn.fetch_one("SELECT plan_name, remark, trigger_type, status FROM management_fee_deduction_plans "
                             "WHERE project_id = ? ORDER BY id DESC LIMIT 1",
                             {id});
  EXPECT_EQ(plan->get_text("plan_name"), "第7期管理费扣留");
  EXPECT_EQ(plan->get_text("remark"), "前7期扣完自动生成");
  EXPECT_EQ(plan->get_text("trigger_type"), "按回款序号");
}

TEST_F(ProjectsTest, ValidationMessagesComeInTheirOrderAndStoreNothing) {
  struct Case {
    Json extra;
    std::string detail;
  };
  // The comprehensive mode body, shared by the package-rate cases below.
  Json comprehensive = {{"settlement_main_mode", "综合税费计提模式"}};
  // Each case is merged into a valid body. Cases with two bad fields fix the order of the checks:
  // owner before name, and contract amount before fee rate. The plan cases need the sum of
  // percentages to be exactly 100 (50 + 49.99 fails), or the sum of amounts to equal the expected
  // fee (100000 x 4 % = 4000, not 3999.99). 1.5 is refused as an ambiguous rate, while 101 is out
  // of range.
  const Case cases[] = {
      {{{"owner_unit_name", " "}, {"project_name", ""}}, "业主单位不能为空"},
      {{{"project_name", "  "}}, "项目名称不能为空"},
      {{{"project_status", "已收口"}}, "项目收口必须通过“项目收口”页面完成"},
      {{{"contract_amount", -1}}, "合同暂定金额不能小于0"},
      {{{"management_fee_rate", 101}, {"contract_amount", -1}}, "合同暂定金额不能小于0"},
      {{{"management_fee_rate", 101}}, "公司管理费率应为0到100之间的数字"},
      {{{"guarantee_rate", -1}}, "综合风险保证金比例应为0到100之间的数字"},
      {{{"guarantee_amount", -0.01}}, "综合风险保证金不能小于0"},
      {{{"surcharge_tax_rate", 100.5}}, "附加税费率应为0到100之间的数字"},
      {{{"project_city_tax_rate", 120}}, "项目所在地城建税率应为0到100之间的数字"},
      {{{"local_education_surcharge_rate", -2}}, "地方教育附加率应为0到100之间的数字"},
      {{{"surcharge_reduction_rate", 101}}, "附加税费减征比例应为0到100之间的数字"},
      {{{"project_location_type", "乡村"}}, "项目所在地类型无效"},
      {{{"institution_location_type", "海外"}}, "机构所在地类型无效"},
      {{{"vat_rate", 101}}, "一般计税税率应为0到100之间的数字"},
      {{{"target_total_tax_rate", 200}}, "项目综合税费率目标应为0到100之间的数字"},
      {{{"company_retention_amount", -5}}, "公司固定留存金额不能小于0"},
      {{{"project_ticket_tax_amount", -5}}, "项目票税金额目标不能小于0"},
      {{{"tax_inclusion_scope", "all_project_taxes"}}, "税费计入范围已统一按税费承担规则处理"},
      {{{"settlement_main_mode", "全税费包干承包模式"}}, "经营结算主模式只能选择确认版范围内的选项"},
      {{{"management_fee_calc_method", "阶梯"}}, "公司管理费计算方式只能选择当前已启用的选项"},
      {{{"income_tax_handling", "单独"}}, "企业所得税处理方式只能选择当前已启用的选项"},
      {{{"management_fee_tax_link_mode", "资源方承担"}}, "公司管理费对应税费承担方式只能选择项目承担或公司承担"},
      {{{"vat_tax_method", "免税"}}, "增值税计税方式只能选择一般计税或简易计税"},
      {comprehensive, "综合包干模式下必须配置约定综合包干税率"},
      {with(comprehensive, {{"mode_params", {{"tax_package", {{"method", "by_invoice"}, {"rate", 6}}}}}}),
       "综合包干模式只支持按回款金额乘约定综合包干税率"},
      {with(comprehensive, {{"mode_params", {{"tax_package", {{"difference_handling", "settle"}, {"rate", 6}}}}}}),
       "综合计提差额处理方式当前只能为 analysis_only"},
      {with(comprehensive, {{"mode_params", {{"tax_package", {{"rate", 0}}}}}}), "综合包干模式下，约定综合包干税率必须大于0"},
      {{{"management_fee_rate", 0}}, "固定比例模式下，公司管理费率必须大于0"},
      {{{"management_fee_calc_method", "固定金额"}}, "固定金额模式下，固定管理费金额必须大于0"},
      {{{"management_fee_method", "分期扣完"},
        {"management_fee_deduction_plans", {{{"deduct_type", "比例"}, {"deduct_value", 50}},
                                            {{"deduct_type", "金额"}, {"deduct_value", 50}}}}},
       "管理费扣留计划只能选择一种扣留方式"},
      {{{"management_fee_method", "分期扣完"},
        {"management_fee_deduction_plans", {{{"deduct_value", 50}}, {{"deduct_value", 49.99}}}}},
       "管理费扣留计划比例合计必须等于100%"},
      // Expected fee 100000 x 4% = 4000.00; plans add up to 3999.99.
      {{{"management_fee_method", "分期扣完"}, {"contract_amount", 100000},
        {"management_fee_deduction_plans", {{{"deduct_type", "金额"}, {"deduct_value", 3999.99}}}}},
       "管理费扣留计划金额合计必须等于应收管理费总额"},
      {{{"management_fee_trigger", "累计回款达到八成扣完"}}, "管理费提前扣清设置格式无效"},
      {{{"management_fee_trigger", "累计回款达到120%扣完"}}, "管理费提前扣清比例必须大于0且不超过100%"},
      {{{"owner_unit_id", 999999}, {"owner_unit_name", nullptr}}, "项目对上单位不存在"},
      {{{"vat_rate", 1.5}}, "税率输入值含义不明确，请输入百分数9或小数0.09"},
  };
  int64_t before = count("SELECT COUNT(*) FROM projects");
  for (const Case& c : cases) {
    auto res = client_.post("/api/projects", with(base_body(), c.extra));
    EXPECT_EQ(res.status, 400) << c.extra.dump() << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.extra.dump();
  }
  // No refused case stored a project.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), before);

  // A unit of another company, and a number already in use.
  auto other = app::testing::seed_company_admin(server_, "别家公司");
  TestClient oc = server_.new_client();
  oc.set_token(other.token);
  int64_t foreign = oc.post("/api/reference/units", {{"unit_name", "别家业主"}}).json["id"];
  auto res = client_.post("/api/projects", with(base_body(), {{"default_payer_unit_id", foreign}}));
  EXPECT_EQ(res.json["detail"], "项目对上单位不存在");
  create(with(base_body(), {{"project_no", "A-1"}}));
  // " A-1 " is trimmed and so collides with the number already used.
  auto dup = client_.post("/api/projects", with(base_body("二号楼"), {{"project_no", " A-1 "}}));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.json["detail"], "项目编号已存在");
  // Only the A-1 project was added. A wrong type, like the string amount below, is refused with
  // 422 by body parsing instead of the 400 of the checks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), before + 1);
  // Type errors of the body are 422.
  EXPECT_EQ(client_.post("/api/projects", with(base_body(), {{"contract_amount", "abc"}})).status, 422);
}

TEST_F(ProjectsTest, ReadFallsBackToTheOwnerAndListShowsDerivedFields) {
  // 1234.565 is read back as 1234.57, and the date as year and month only.
  int64_t id = create(with(base_body(), {{"default_invoice_unit_name", "受票单位"},
                                          {"project_manager_name", "王五"},
                                          {"contract_amount", 1234.565},
                                          {"contract_start_date", "2026-03-15"}}));
  {
    auto conn = db();
    // Stored values are broken directly to test the read fallbacks. The settlement unit falls back
    // to the owner and the payer to the invoice unit. A non-object mode_params becomes {}, the
    // legacy bearer reads as the project, the unknown link mode reads as the company, and an
    // unknown status reads as pending.
    conn.execute("UPDATE projects SET default_settlement_unit_id = NULL, default_payer_unit_id = NULL, "
                 "mode_params_json = '[1,2]', income_tax_bearing = '资源方承担', "
                 "management_fee_tax_link_mode = '其他', rule_confirm_status = 'odd' WHERE id = ?",
                 {id});
  }
  Json p = read(id);
  EXPECT_EQ(p["default_settlement_unit_id"], p["owner_unit_id"]);
  EXPECT_EQ(p["default_invoice_unit_name"], "受票单位");
  EXPECT_EQ(p["default_payer_unit_name"], "受票单位");  // payer -> invoice unit
  EXPECT_EQ(p["mode_params"], Json::object());
  EXPECT_EQ(p["income_tax_bearing"], "项目承担");
  EXPECT_EQ(p["management_fee_tax_link_mode"], "公司承担");
  EXPECT_EQ(p["rule_confirm_status"], "pending");
  EXPECT_EQ(p["contract_amount"], 1234.57);  // decimal half-up
  EXPECT_EQ(p["contract_start_date"], "2026-03");
  // The single read keeps the raw mode_params_json column. The list below leaves it out, along
  // with is_deleted and tax_method_locked.
  EXPECT_TRUE(p.contains("mode_params_json"));

  auto list = client_.get("/api/projects");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 1u);
  Json row = list.json[0];
  EXPECT_EQ(row["manager_name"], "王五");
  // With no contracts, the signed amount in the list is the rounded provisional amount.
  EXPECT_EQ(row["signed_contract_amount"], 1234.57);
  EXPECT_FALSE(row.contains("mode_params_json"));
  EXPECT_FALSE(row.contains("is_deleted"));
  EXPECT_FALSE(row.contains("tax_method_locked"));
  EXPECT_EQ(row["default_payer_unit_name"], "受票单位");
  EXPECT_EQ(row["tax_bearing_rules"].size(), 5u);

  // Upstream contracts replace the provisional amount; the sum is in id order.
  {
    auto conn = db();
    int64_t unit = p["owner_unit_id"];
    // Both upstream spellings count, and the downstream 99 does not: 1000.10 + 0.2 = 1000.3.
    conn.execute("INSERT INTO contracts (project_id, direction, contract_no, counterparty_unit_id, amount_tax_included) "
                 "VALUES (?, '对上', 'C1', ?, 1000.10), (?, 'upstream', 'C2', ?, 0.2), (?, '对下', 'C3', ?, 99)",
                 {id, unit, id, unit, id, unit});
  }
  EXPECT_EQ(client_.get("/api/projects").json[0]["signed_contract_amount"], 1000.3);
  // An upstream contract is a formal record, so the VAT method becomes locked.
  EXPECT_EQ(read(id)["tax_method_locked"], true);
}

TEST_F(ProjectsTest, ProjectsOfAnotherCompanyLookAbsent) {
  int64_t id = create(base_body());
  auto other = app::testing::seed_company_admin(server_, "别家公司");
  TestClient oc = server_.new_client();
  oc.set_token(other.token);
  // Another company's project is treated as absent: 404 on read, update and delete, and an empty
  // list.
  EXPECT_EQ(oc.get("/api/projects/" + std::to_string(id)).json["detail"], "项目不存在");
  EXPECT_EQ(oc.put("/api/projects/" + std::to_string(id), base_body()).status, 404);
  EXPECT_EQ(oc.del("/api/projects/" + std::to_string(id)).status, 404);
  EXPECT_EQ(oc.get("/api/projects").json.size(), 0u);
}

TEST_F(ProjectsTest, UpdateReplacesSettingsAndKeepsCustomPlans) {
  // The custom plans are 400 + 600, which equals the fixed fee of 1000. The second plan's type is
  // sent as 固定金额 and is read back as 金额. The target 3 is stored as 0.03.
  Json body = with(base_body(), {{"management_fee_method", "分期扣完"},
                                 {"management_fee_trigger", "前2期扣完"},
                                 {"management_fee_calc_method", "固定金额"},
                                 {"fixed_management_fee_amount", 1000},
                                 {"target_vat_burden_rate", 3},
                                 {"management_fee_deduction_plans",
                                  {{{"trigger_value", 1}, {"deduct_type", "金额"}, {"deduct_value", 400}},
                                   {{"trigger_value", 2}, {"deduct_type", "固定金额"}, {"deduct_value", 600}}}}});
  int64_t id = create(body);
  std::string no = read(id)["project_no"];
  // The update omits the plans and the target and changes the remark, so it shows what an update
  // keeps.
  Json resend = body;
  resend.erase("management_fee_deduction_plans");
  resend.erase("target_vat_burden_rate");
  resend["remark"] = "改备注";
  auto res = client_.put("/api/projects/" + std::to_string(id), resend);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["message"], "项目修改成功");
  Json p = read(id);
  EXPECT_EQ(p["project_no"], no);               // empty number keeps the current one
  EXPECT_EQ(p["target_vat_burden_rate"], 0.03);  // null target keeps the current one
  EXPECT_EQ(p["remark"], "改备注");
  // Omitted plans are kept while the trigger is unchanged, and the second type now reads as 金额.
  EXPECT_EQ(p["management_fee_deduction_plans"],
            Json::parse(R"([{"trigger_value":1,"deduct_type":"金额","deduct_value":400.0},
                           {"trigger_value":2,"deduct_type":"金额","deduct_value":600.0}])"));
  // A changed trigger regenerates the defaults: 50 / 50 of a fixed fee needs
  // percentage plans.
  resend["management_fee_trigger"] = "前4期扣完";
  ASSERT_EQ(client_.put("/api/projects/" + std::to_string(id), resend).status, 200);
  // The new trigger gives four regenerated default plans, and the update succeeds.
  EXPECT_EQ(read(id)["management_fee_deduction_plans"].size(), 4u);
}

TEST_F(ProjectsTest, RuleFieldChangesMarkAConfirmedProject) {
  Json body = base_body();
  int64_t id = create(body);
  // The status is set in the database because no route confirmation is used here.
  auto set_confirmed = [&] {
    auto conn = db();
    conn.execute("UPDATE projects SET rule_confirm_status = 'confirmed' WHERE id = ?", {id});
  };
  set_confirmed();
  ASSERT_EQ(client_.put("/api/projects/" + std::to_string(id), with(body, {{"remark", "只改备注"}})).status, 200);
  // Changing only the remark does not touch the rule status.
  EXPECT_EQ(read(id)["rule_confirm_status"], "confirmed");
  // 9 sent as a percentage is the stored 0.09: still no change.
  ASSERT_EQ(client_.put("/api/projects/" + std::to_string(id), with(body, {{"vat_rate", 9}})).status, 200);
  EXPECT_EQ(read(id)["rule_confirm_status"], "confirmed");
  // 6 becomes 0.06, which differs from the stored 0.09. That marks a confirmed project as needing
  // an update.
  ASSERT_EQ(client_.put("/api/projects/" + std::to_string(id), with(body, {{"vat_rate", 6}})).status, 200);
  Json p = read(id);
  EXPECT_EQ(p["rule_confirm_status"], "needs_update");
  EXPECT_EQ(p["vat_rate"], 0.06);
  EXPECT_EQ(p["rule_confirm_status_label"], "规则需调整");
}

TEST_F(ProjectsTest, VatMethodLocksOnceFormalRecordsExist) {
  Json body = base_body();
  int64_t id = create(body);
  {
    auto conn = db();
    // A single upstream contract, inserted directly, is enough to lock the method.
    conn.execute("INSERT INTO contracts (project_id, direction, contract_no, counterparty_unit_id, amount_tax_included) "
                 "VALUES (?, '对上', 'C1', ?, 100)",
                 {id, read(id)["owner_unit_id"].get<int64_t>()});
  }
  auto res = client_.put("/api/projects/" + std::to_string(id), with(body, {{"vat_tax_method", "简易计税"}}));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json["detail"], "项目已有正式业务记录，增值税计税方式已锁定");
  {
    auto conn = db();
    // Soft-deleted contracts do not count as formal records, so the method can change again.
    conn.execute("UPDATE contracts SET is_deleted = 1 WHERE project_id = ?", {id});
  }
  EXPECT_EQ(client_.put("/api/projects/" + std::to_string(id), with(body, {{"vat_tax_method", "简易计税"}})).status, 200);
}

TEST_F(ProjectsTest, ClosedProjectsRefuseChangesAndTheBinTakesOpenOnes) {
  int64_t id = create(base_body());
  {
    auto conn = db();
    conn.execute("UPDATE projects SET project_status = '已收口' WHERE id = ?", {id});
  }
  // A closed project refuses both update and delete with the same message.
  for (auto res : {client_.put("/api/projects/" + std::to_string(id), base_body()),
                   client_.del("/api/projects/" + std::to_string(id))}) {
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json["detail"], "项目已收口，请先撤销收口再修改");
  }
  {
    auto conn = db();
    conn.execute("UPDATE projects SET project_status = '在建' WHERE id = ?", {id});
  }
  // Delete moves the project to the recycle bin. After that it reads as 404 and drops out of the
  // list.
  auto res = client_.del("/api/projects/" + std::to_string(id));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json["message"], "项目已移入回收站");
  EXPECT_EQ(client_.get("/api/projects/" + std::to_string(id)).status, 404);
  EXPECT_EQ(client_.get("/api/projects").json.size(), 0u);
}

TEST_F(ProjectsTest, AssignedCreatorSeesTheNewProjectAtOnce) {
  // A member seeded with these arguments lists only the project they created, not the
  // administrator's, and can read it as soon as it is created.
  auto member = app::testing::seed_member(server_, admin_.company_id, "staff", "assigned");
  TestClient mc = server_.new_client();
  mc.set_token(member.token);
  int64_t mine = mc.post("/api/projects", base_body("我的项目")).json["id"];
  create(base_body("别人的项目"));
  auto list = mc.get("/api/projects");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["id"], mine);
  EXPECT_EQ(mc.get("/api/projects/" + std::to_string(mine)).status, 200);
}

}  // namespace

namespace {

TEST_F(ProjectsTest, PackageRateChangesWithReceiptsNeedTheSecondConfirmation) {
  Json body = with(base_body(), {{"settlement_main_mode", "综合税费计提模式"},
                                 {"mode_params", {{"tax_package", {{"rate", 6}}}}}});
  int64_t id = create(body);
  // The rate 6 is stored as 0.06.
  EXPECT_EQ(read(id)["mode_params"]["tax_package"]["rate"], 0.06);
  // Without receipts a change needs no confirmation.
  ASSERT_EQ(client_.put("/api/projects/" + std::to_string(id),
                        with(body, {{"mode_params", {{"tax_package", {{"rate", 7}}}}}}))
                .status,
            200);
  {
    auto conn = db();
    // One receipt is enough to make a change of the package rate require the second confirmation.
    conn.execute("INSERT INTO upstream_receipts (project_id, receipt_date, payer_unit_id, amount) VALUES (?, '2026-01-05', ?, 1000)",
                 {id, read(id)["owner_unit_id"].get<int64_t>()});
  }
  Json five = with(body, {{"mode_params", {{"tax_package", {{"rate", 5}}}}}});
  auto refused = client_.put("/api/projects/" + std::to_string(id), five);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "约定综合包干税率修改将按 A1 追溯重算全部历史有效回款，请完成二次确认后再保存");
  // The refused update left the stored rate at 0.07.
  EXPECT_EQ(read(id)["mode_params"]["tax_package"]["rate"], 0.07);
  // The stored 0.07 re-sent as the percentage 7 is no change.
  EXPECT_EQ(client_.put("/api/projects/" + std::to_string(id),
                        with(body, {{"mode_params", {{"tax_package", {{"rate", 7}}}}}}))
                .status,
            200);
  // The confirmation flag lets the change to 5 through, stored as 0.05.
  auto confirmed =
      client_.put("/api/projects/" + std::to_string(id), with(five, {{"retroactive_receipt_deduction_confirmation", true}}));
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(read(id)["mode_params"]["tax_package"]["rate"], 0.05);
}

TEST_F(ProjectsTest, TaxBearingRulesAreReplacedOrRefused) {
  // Rules are sent for two categories. The VAT borne by the company is not counted in the project
  // balance. The legacy bearer of income tax and the categories left out read as borne by the
  // project.
  Json body = with(base_body(), {{"tax_bearing_rules", {{{"tax_category", "增值税"}, {"bearing_method", "公司承担"}},
                                                        {{"tax_category", "企业所得税"}, {"bearing_method", "资源方承担"}}}}});
  int64_t id = create(body);
  Json rules = read(id)["tax_bearing_rules"];
  EXPECT_EQ(rules[0]["bearing_method"], "公司承担");
  EXPECT_EQ(rules[0]["included_in_project_balance"], "否");
  EXPECT_EQ(rules[2]["bearing_method"], "项目承担");  // legacy bearer reads as the project
  EXPECT_EQ(rules[4]["bearing_method"], "项目承担");  // absent from the list
  struct Case {
    Json rules;
    std::string detail;
  };
  // Three bad shapes: a non-object entry, an unknown category and an unknown bearer. Each refusal
  // leaves the stored rules unchanged.
  for (const Case& c : {Case{Json::array({1}), "税费承担规则格式无效"},
                        Case{{{{"tax_category", "关税"}, {"bearing_method", "公司承担"}}}, "税费承担规则税费大类无效"},
                        Case{{{{"tax_category", "印花税"}, {"bearing_method", "分包承担"}}}, "税费承担规则承担方式无效"}}) {
    auto res = client_.put("/api/projects/" + std::to_string(id), with(body, {{"tax_bearing_rules", c.rules}}));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json["detail"], c.detail);
  }
  EXPECT_EQ(read(id)["tax_bearing_rules"], rules);
}

}  // namespace
