// Project rule sections through the HTTP routes: a section saved with the
// approval switch off takes effect at once (with the receipts' deductions
// following), with it on it waits as a draft for a second person, the
// checks of each section, the VAT-method lock and the whole-project
// confirmation with its snapshot.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;
using app::testing::SeededPerson;

namespace {

// Fixture that creates one project per test on top of RecordsApi's seeded server and admin client;
// every helper below aims its requests at that project.
class RuleSectionsApi : public records_test::RecordsApi {
 protected:
  void SetUp() override {
    RecordsApi::SetUp();
    // Later checks compare against this project's defaults as the "unchanged" values: a management
    // fee rate of 0.04 and a guarantee amount of 50,000.
    project_ = create_project("规则区块项目");
  }
  // Returns a fresh client that carries another seeded person's token, so the request is judged by
  // that person's role and not by the admin's.
  app::testing::TestClient as(const SeededPerson& p) {
    auto c = server_.new_client();
    c.set_token(p.token);
    return c;
  }
  // Builds the section routes. For project 7, path("/base/confirm") gives
  // "/api/projects/7/rule-sections/base/confirm", and an empty rest gives the list route.
  std::string path(const std::string& rest = "") {
    return "/api/projects/" + std::to_string(project_) + "/rule-sections" + rest;
  }
  // PUTs the section's values wrapped under a "values" key. With who left null the request goes
  // out as the admin's client().
  app::testing::HttpResult save(const std::string& section, const Json& values,
                                app::testing::TestClient* who = nullptr) {
    return (who ? *who : client()).put(path("/" + section), Json{{"values", values}});
  }
  // Looks through the answer's "items" for the matching section_code and returns a null Json when
  // no item matches.
  Json section(const Json& answer, const std::string& code) {
    for (const auto& item : answer["items"])
      if (item["section_code"] == code) return item;
    return nullptr;
  }
  // Reads the project back through its own route, to see what a save or confirm actually changed
  // on the stored project.
  Json project() { return client().get("/api/projects/" + std::to_string(project_)).json; }
  // Sets the company approval switch that decides whether a saved section takes effect at once or
  // waits as a draft. This ASSERT only leaves this helper on failure; the calling test goes on.
  void switch_confirmation(bool on) {
    ASSERT_EQ(client().put("/api/company/approval-settings", Json{{"approval_enabled", on}}).status, 200);
  }
  // Id of the project made in SetUp; it stays 0 before that.
  int64_t project_ = 0;
};

}  // namespace

TEST_F(RuleSectionsApi, WithoutConfirmationASectionTakesEffectAtOnce) {
  // The receipt is stored before the rate changes, so the fee can be seen recomputed when the
  // section is saved.
  receipt(project_, "2026-01-15", 300000);
  auto listed = client().get(path());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json["confirmation_enabled"], false);
  // Six sections come back in a fixed order, and the fourth one carries the comprehensive risk
  // deposit label.
  ASSERT_EQ(listed.json["items"].size(), 6u);
  EXPECT_EQ(listed.json["items"][3]["section_label"], "综合风险保证金规则");
  EXPECT_EQ(section(listed.json, "management_fee")["effective"]["management_fee_rate"], 0.04);

  // The rate is sent as the percentage 5 and read back as the fraction 0.05.
  auto saved = save("management_fee", {{"management_fee_rate", 5}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["message"], "本项规则已保存并生效");
  EXPECT_EQ(saved.json["status"], "confirmed");
  EXPECT_EQ(saved.json["overall_status"], "confirmed");
  EXPECT_EQ(section(saved.json, "management_fee")["effective"]["management_fee_rate"], 0.05);
  EXPECT_EQ(project()["management_fee_rate"], 0.05);
  // The receipt's fee follows: 1,000,000 x 5 % x 0.3 = 15,000.
  Json fees = ledger("management-fees", project_);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0]["actual_amount"], 15000.0);

  // A party named in the base section replaces the stored one.
  auto base = save("base", {{"owner_unit_name", "新业主集团"}, {"project_name", "规则区块项目（二期）"}});
  ASSERT_EQ(base.status, 200) << base.body;
  EXPECT_EQ(project()["owner_unit_name"], "新业主集团");
  EXPECT_EQ(project()["project_name"], "规则区块项目（二期）");

  // With approval off there is never a draft, so confirming is refused with 400 and a message that
  // the rule is already in effect.
  auto confirm = client().post(path("/base/confirm"));
  EXPECT_EQ(confirm.status, 400);
  EXPECT_EQ(confirm.json["detail"], "公司未启用数据确认，本项规则保存后已经生效");
}

TEST_F(RuleSectionsApi, WithConfirmationADraftWaitsForASecondPerson) {
  // The saver holds the staff_approver role, so the role check lets them through and only the
  // own-submission refusal stops them. Plain staff fail the role check first.
  const SeededPerson staff = app::testing::seed_member(server_, admin_.company_id, "staff");
  const SeededPerson saver = app::testing::seed_member(server_, admin_.company_id, "staff_approver");
  const SeededPerson approver = app::testing::seed_member(server_, admin_.company_id, "approver");
  // The switch is turned on before the save, so the save becomes a draft.
  switch_confirmation(true);
  auto c_saver = as(saver);
  auto saved = save("management_fee", {{"management_fee_rate", 6}}, &c_saver);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["message"], "本项规则已保存，等待单独确认");
  EXPECT_EQ(saved.json["status"], "needs_update");
  EXPECT_EQ(saved.json["overall_status"], "needs_update");
  Json fee = section(saved.json, "management_fee");
  // The draft holds the value as sent (6, a percentage), while the effective value stays at the
  // stored fraction 0.04 until a second person confirms.
  EXPECT_EQ(fee["draft"]["management_fee_rate"], 6);
  EXPECT_EQ(fee["effective"]["management_fee_rate"], 0.04);
  EXPECT_EQ(project()["management_fee_rate"], 0.04);  // unchanged until confirmed

  auto by_staff = as(staff).post(path("/management_fee/confirm"));
  EXPECT_EQ(by_staff.status, 403);
  EXPECT_EQ(by_staff.json["detail"], "仅公司确认人可操作");
  auto by_saver = c_saver.post(path("/management_fee/confirm"));
  EXPECT_EQ(by_saver.status, 403);
  EXPECT_EQ(by_saver.json["detail"], "不能确认自己提交的事项");

  // The note is sent with spaces around it and is stored trimmed, as the confirm_note check shows.
  auto confirmed = as(approver).post(path("/management_fee/confirm"), Json{{"note", " 已核 "}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json["message"], "本项规则已单独确认并生效");
  EXPECT_EQ(confirmed.json["status"], "confirmed");
  fee = section(confirmed.json, "management_fee");
  // Confirming empties the draft to an empty object, not to null.
  EXPECT_EQ(fee["draft"], Json::object());
  EXPECT_EQ(fee["effective"]["management_fee_rate"], 0.06);
  EXPECT_EQ(fee["confirm_note"], "已核");
  EXPECT_EQ(project()["management_fee_rate"], 0.06);

  // With the draft used up, a second confirm has nothing pending and is refused with 400.
  auto again = as(approver).post(path("/management_fee/confirm"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json["detail"], "本项规则没有待确认内容");
  // The audit row's object_id joins the project id and the section code with a colon, e.g.
  // "7:management_fee".
  auto audit = app::db::fetch_one("SELECT object_id FROM audit_logs WHERE action = 'CONFIRM_SECTION'", {},
                                  server_.database_path());
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->get_text("object_id"), std::to_string(project_) + ":management_fee");
}

TEST_F(RuleSectionsApi, RefusedValuesChangeNothing) {
  struct Case {
    std::string section;
    Json values;
    int status;
    const char* message;
  } cases[] = {
      {"base", {{"vat_rate", 9}, {"remark", "x"}, {"guarantee_mode", "不扣留"}}, 400,
       "本项包含无效字段：guarantee_mode, vat_rate"},
      {"base", "文本", 400, "本项规则内容格式无效"},
      {"wages", Json::object(), 404, "项目规则区块不存在"},
      {"guarantee", {{"guarantee_mode", "按月"}}, 400, "保证金规则只能选择不扣留、固定金额或按回款比例"},
      {"guarantee",
       {{"guarantee_mode", "固定金额"}, {"guarantee_amount", 30000},
        {"guarantee_deduction_plans", {{{"deduct_value", 10000}}, {{"deduct_value", 15000}}}}},
       400, "保证金各期暂扣金额合计必须等于固定金额"},
      {"guarantee", {{"guarantee_deduction_plans", {{{"deduct_value", 0}}}}}, 400, "第1期暂扣金额必须大于0"},
      {"guarantee", {{"guarantee_deduction_plans", {1}}}, 400, "第1期保证金计划格式无效"},
      {"guarantee", {{"guarantee_mode", "按回款比例"}, {"guarantee_rate", 0}}, 400, "按回款比例扣留时，暂扣比例必须大于0"},
      {"tax_bearing", {{"management_fee_tax_link_mode", "资源方承担"}}, 400,
       "公司管理费对应税费承担方式只能选择项目承担或公司承担"},
      {"management_fee", {{"management_fee_rate", 150}}, 400, "公司管理费率应为0到100之间的数字"},
  };
  // Every case is refused with its own status and detail. The invalid-field message names the keys
  // that don't belong to base in alphabetical order (remark is allowed). An unknown section such
  // as wages gives 404. Plans of 10,000 + 15,000 = 25,000 don't match the fixed 30,000. Plan
  // errors count from 1.
  for (const auto& c : cases) {
    auto res = save(c.section, c.values);
    EXPECT_EQ(res.status, c.status) << c.message << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.message);
  }
  // The fixture defaults still stand, so no refused save wrote anything.
  EXPECT_EQ(project()["guarantee_amount"], 50000.0);
  EXPECT_EQ(project()["management_fee_rate"], 0.04);

  // The same fixed amount with parts 10,000 + 20,000 = 30,000 matches, so this save is accepted.
  auto plans = save("guarantee", {{"guarantee_mode", "固定金额"}, {"guarantee_amount", 30000},
                                  {"guarantee_deduction_plans", {{{"deduct_value", 10000}}, {{"deduct_value", 20000}}}}});
  ASSERT_EQ(plans.status, 200) << plans.body;
  Json effective = section(plans.json, "guarantee")["effective"];
  EXPECT_EQ(effective["guarantee_amount"], 30000.0);
  ASSERT_EQ(effective["guarantee_deduction_plans"].size(), 2u);
  EXPECT_EQ(effective["guarantee_deduction_plans"][1]["deduct_value"], 20000.0);
  // The server fills trigger_value with the plan's position counted from 1, so the second plan
  // gets 2.
  EXPECT_EQ(effective["guarantee_deduction_plans"][1]["trigger_value"], 2);
}

TEST_F(RuleSectionsApi, TheVatMethodLocksWithTheFirstFormalRecord) {
  // No formal record exists yet, so the method can still change.
  auto before = save("tax_defaults", {{"vat_tax_method", "简易计税"}});
  ASSERT_EQ(before.status, 200) << before.body;
  const int64_t owner = owner_unit(project_);
  // A contract with the owner unit counts as the first formal business record and locks the VAT
  // method.
  auto contract = post_record({{"record_type", "contract"}, {"project_id", project_}, {"record_date", "2026-01-01"},
                               {"direction", "对上"}, {"unit_id", owner}, {"amount", 1000000}, {"tax_rate", 3},
                               {"business_category", "主合同"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  auto locked = save("tax_defaults", {{"vat_tax_method", "一般计税"}});
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.json["detail"], "项目已有正式业务记录，增值税计税方式已锁定");
  // The refused save leaves the method chosen before the lock.
  EXPECT_EQ(project()["vat_tax_method"], "简易计税");
}

TEST_F(RuleSectionsApi, WholeProjectConfirmationKeepsASnapshot) {
  const SeededPerson staff = app::testing::seed_member(server_, admin_.company_id, "staff");
  const SeededPerson approver = app::testing::seed_member(server_, admin_.company_id, "approver");
  // Whole-project confirmation uses the business-rules route, apart from the per-section confirm,
  // and staff lack the role for it.
  auto refused = as(staff).post("/api/projects/" + std::to_string(project_) + "/business-rules/confirm");
  EXPECT_EQ(refused.status, 403);
  auto confirmed = as(approver).post("/api/projects/" + std::to_string(project_) + "/business-rules/confirm",
                                     Json{{"note", "首次确认"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json["rule_confirm_status"], "confirmed");
  // When an approver confirms in person, the method is recorded as assigned_user.
  EXPECT_EQ(confirmed.json["rule_confirm_method"], "assigned_user");
  EXPECT_EQ(confirmed.json["rule_confirm_note"], "首次确认");
  EXPECT_EQ(confirmed.json["is_rule_confirmed"], true);
  // The confirmation freezes the rules as JSON text in the project row, next to the status fields.
  auto row = app::db::fetch_one("SELECT rule_confirm_snapshot_json FROM projects WHERE id = ?", {project_},
                                server_.database_path());
  const std::string snapshot = row->get_text("rule_confirm_snapshot_json");
  auto parsed = app::parse_json(snapshot);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value["project_rules"]["guarantee_amount"], 50000.0);
  // The snapshot holds five tax-bearing rules alongside the project rules.
  EXPECT_EQ(parsed.value["tax_bearing_rules"].size(), 5u);
  // Keys in sorted order.
  EXPECT_EQ(snapshot.rfind("{\"management_fee_deduction_plans\":", 0), 0u) << snapshot.substr(0, 60);
}
