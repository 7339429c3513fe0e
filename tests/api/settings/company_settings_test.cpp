// Company settings through the HTTP interface: contract types with their
// stamp-tax rate (percent in, fraction stored) reaching the next contract
// save, classification options, and project tax defaults.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;

namespace {

// Adds a second member of the admin's company with the staff role, so tests can compare what a
// plain member may do with what client() may do.
class SettingsApi : public records_test::RecordsApi {
 protected:
  // The base SetUp runs first because seed_member needs admin_.company_id to be filled before it
  // seeds the staff member into that company.
  void SetUp() override {
    RecordsApi::SetUp();
    staff_ = app::testing::seed_member(server_, admin_.company_id, "staff");
  }
  // Each call returns a new client that carries the staff token, so staff requests never reuse the
  // client() token.
  app::testing::TestClient staff() {
    auto c = server_.new_client();
    c.set_token(staff_.token);
    return c;
  }
  // Reads one row straight from the database file, so tests can check the stored form (fractions)
  // against the percent the API answers. If there is no row it returns a JSON null, which the
  // tests use to show that nothing was written.
  Json stored(const std::string& sql, const app::db::Params& params = {}) {
    auto row = app::db::fetch_one(sql, params, server_.database_path());
    return row ? row->to_json() : Json(nullptr);
  }
  // Filled in SetUp. Its token is the one staff() sends.
  app::testing::SeededPerson staff_;
};

// The rate is in percent, so the 0.05 here is stored as 0.0005. Each key in extra overwrites or
// adds to the defaults. A null value in extra sets the field to null instead of removing it, which
// is how a test sends a type without a rate.
Json type_body(const Json& extra = Json::object()) {
  Json body = {{"direction", "对下"}, {"contract_type", "机械租赁合同"}, {"stamp_tax_item", "租赁合同"},
               {"stamp_tax_rate", 0.05}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

}  // namespace

// Eight built-in types are listed with no id. A company row for the same direction and type takes
// the built-in row's place at index 5, and its stored fraction decides the stamp tax of the next
// contract saved with that business category.
TEST_F(SettingsApi, ContractTypeRateReachesTheNextContractSave) {
  auto built_in = staff().get("/api/settings/contract-types");
  ASSERT_EQ(built_in.status, 200) << built_in.body;
  ASSERT_EQ(built_in.json["items"].size(), 8u);
  const Json& rental = built_in.json["items"][5];
  EXPECT_EQ(rental["contract_type"], "机械租赁合同");
  // A null id marks a built-in reference row that has no company setting behind it.
  EXPECT_TRUE(rental["id"].is_null());
  EXPECT_EQ(rental["is_system_reference"], true);
  EXPECT_EQ(rental["stamp_tax_rate"], 0.1);
  EXPECT_EQ(built_in.json["items"][0]["stamp_tax_rate"], 0.03);
  EXPECT_TRUE(built_in.json["items"][7]["stamp_tax_rate"].is_null());  // 其他合同: 待核定

  // This POST succeeds because client() may change settings. The same body from staff is refused
  // later with 403.
  auto created = client().post("/api/settings/contract-types", type_body());
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.json["id"];
  ASSERT_EQ(created.json["items"].size(), 8u);  // in place of the built-in row
  const Json& mine = created.json["items"][5];
  EXPECT_EQ(mine["id"], id);
  EXPECT_EQ(mine["is_system_reference"], false);
  EXPECT_EQ(mine["stamp_tax_rate"], 0.05);
  // A rate of 0.05 percent is stored as 0.05 / 100 = 0.0005.
  EXPECT_EQ(stored("SELECT stamp_tax_rate FROM company_contract_type_settings WHERE id = ?", {id})["stamp_tax_rate"],
            0.0005);

  // 100,000 x 0.0005 = 50.00.
  const int64_t p = create_project("租赁项目");
  // The business_category matches the company type, so the contract takes 0.0005 instead of the
  // built-in 0.1 percent. The 9 percent VAT rate plays no part in the stamp tax.
  const int64_t u = create_unit("丙租赁公司");
  auto contract = post_record({{"record_type", "contract"}, {"project_id", p}, {"record_date", "2026-01-10"},
                               {"direction", "对下"}, {"unit_id", u}, {"amount", 100000}, {"tax_rate", 9},
                               {"business_category", "机械租赁合同"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  Json stamp = stored("SELECT stamp_tax_rate, stamp_tax_amount FROM contracts WHERE id = ?",
                      {contract.json["id"].get<int64_t>()});
  EXPECT_EQ(stamp["stamp_tax_rate"], 0.0005);
  EXPECT_EQ(stamp["stamp_tax_amount"], 50.0);

  // A company's own type beyond the built-in ones follows them.
  auto extra = client().post("/api/settings/contract-types",
                             type_body({{"contract_type", "运输合同"}, {"stamp_tax_item", "运输合同"}, {"stamp_tax_rate", nullptr},
                                        {"enabled", false}}));
  // A null rate is accepted and kept as null. A disabled type is still listed, at the end after
  // the built-in rows.
  ASSERT_EQ(extra.status, 200) << extra.body;
  ASSERT_EQ(extra.json["items"].size(), 9u);
  EXPECT_EQ(extra.json["items"][8]["contract_type"], "运输合同");
  EXPECT_TRUE(extra.json["items"][8]["stamp_tax_rate"].is_null());
  EXPECT_EQ(extra.json["items"][8]["enabled"], false);

  // Changing the extra type into 对下 机械租赁合同, which already has a company row, is refused with 400
  // and nothing changes.
  auto clash = client().put("/api/settings/contract-types/" + std::to_string(extra.json["id"].get<int64_t>()), type_body());
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json["detail"], "该合同类型已经存在，请使用已有配置");

  // Deleting the company row brings back the built-in reference at index 5 with its 0.1 rate. A
  // second delete of the same id answers 404 with its own message.
  auto removed = client().del("/api/settings/contract-types/" + std::to_string(id));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["items"][5]["is_system_reference"], true);
  EXPECT_EQ(removed.json["items"][5]["stamp_tax_rate"], 0.1);
  auto gone = client().del("/api/settings/contract-types/" + std::to_string(id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["detail"], "合同类型配置不存在");
}

// Each case breaks one rule on one of the three settings routes: direction, blank or non-numeric
// fields, rates outside 0 to 100, and unknown choices. Each must answer its exact message.
TEST_F(SettingsApi, RefusedChangesAnswerTheirMessageAndStoreNothing) {
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* message;
  } cases[] = {
      {"/api/settings/contract-types", type_body({{"direction", "上游"}}), 400, "合同方向仅支持对上或对下"},
      {"/api/settings/contract-types", type_body({{"contract_type", "  "}}), 400, "合同类型不能为空"},
      {"/api/settings/contract-types", type_body({{"stamp_tax_item", ""}}), 400, "印花税税目不能为空"},
      {"/api/settings/contract-types", type_body({{"stamp_tax_rate", "abc"}}), 400, "印花税税率必须是数字"},
      {"/api/settings/contract-types", type_body({{"stamp_tax_rate", 101}}), 400, "印花税税率应为0到100之间的百分数"},
      {"/api/settings/contract-types", type_body({{"stamp_tax_rate", -1}}), 400, "印花税税率应为0到100之间的百分数"},
      {"/api/settings/project-classifications", {{"setting_group", "region"}, {"option_name", "华东"}}, 400,
       "项目分类仅支持承接模式或项目类型"},
      {"/api/settings/project-classifications", {{"setting_group", "project_type"}, {"option_name", " "}}, 400,
       "选项名称不能为空"},
      {"/api/settings/project-defaults", {{"vat_tax_method", "差额计税"}}, 400, "增值税计税方式无效"},
      {"/api/settings/project-defaults", {{"vat_taxpayer_type", "个体"}}, 400, "增值税纳税人类型无效"},
      {"/api/settings/project-defaults", {{"institution_location_type", "乡村"}}, 400, "机构所在地类型无效"},
      // The first failing field in the fixed order answers.
      {"/api/settings/project-defaults", {{"vat_rate", 120}, {"education_surcharge_rate", "x"}}, 400, "教育费附加率必须是数字"},
      {"/api/settings/project-defaults", {{"income_tax_measure_rate", 100.5}}, 400, "企业所得税测算税率应为0到100之间的百分数"},
  };
  // Project defaults are changed only with PUT, and the two list routes with POST, so the method
  // is chosen from the path.
  for (const auto& c : cases) {
    auto res = c.path == std::string("/api/settings/project-defaults") ? client().put(c.path, c.body)
                                                                       : client().post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.message << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.message);
  }
  // After every refusal there is still no contract-type row and no project-defaults row, showing
  // that a rejected request stores nothing.
  EXPECT_EQ(stored("SELECT COUNT(*) AS n FROM company_contract_type_settings")["n"], 0);
  EXPECT_TRUE(stored("SELECT id FROM company_project_defaults").is_null());

  // Staff read every setting and change none.
  for (const char* path : {"/api/settings/contract-types", "/api/settings/project-classifications",
                           "/api/settings/project-defaults"})
    EXPECT_EQ(staff().get(path).status, 200) << path;
  // Staff can read every settings route, but a write answers 403 with the super-admin message even
  // when the body is valid, or empty for PUT.
  auto refused = staff().post("/api/settings/contract-types", type_body());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "仅公司超级管理员可操作");
  EXPECT_EQ(staff().put("/api/settings/project-defaults", Json::object()).status, 403);
}

// Eleven options are seeded. The first five belong to contract_mode and project_type starts at
// index 5, each group ordered by sort_order.
TEST_F(SettingsApi, ClassificationOptionsAreSeededAndKeptUnique) {
  auto list = staff().get("/api/settings/project-classifications");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json["items"].size(), 11u);
  EXPECT_EQ(list.json["items"][0]["setting_group"], "contract_mode");
  EXPECT_EQ(list.json["items"][0]["option_name"], "施工总承包");
  EXPECT_EQ(list.json["items"][0]["sort_order"], 1);
  EXPECT_EQ(list.json["items"][5]["option_name"], "建筑");

  // Fifty-one characters is one more than the 50 that the message names.
  std::string fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one += "字";
  auto too_long = client().post("/api/settings/project-classifications",
                                Json{{"setting_group", "project_type"}, {"option_name", fifty_one}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.json["detail"], "选项名称不能超过50个字");

  // A negative sort_order is raised to 0, so the new option sorts ahead of the seeded project_type
  // options at index 5.
  auto added = client().post("/api/settings/project-classifications",
                             Json{{"setting_group", "project_type"}, {"option_name", "港口"}, {"sort_order", -3}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json["items"].size(), 12u);
  EXPECT_EQ(added.json["items"][5]["option_name"], "港口");  // sort order 0 comes first in its group
  EXPECT_EQ(added.json["items"][5]["sort_order"], 0);
  // Adding a name that already exists in the group and renaming to one are refused with different
  // messages. Only the message is checked here.
  auto twice = client().post("/api/settings/project-classifications",
                             Json{{"setting_group", "project_type"}, {"option_name", "港口"}});
  EXPECT_EQ(twice.json["detail"], "该选项已存在，请直接修改");
  auto rename = client().put("/api/settings/project-classifications/" + std::to_string(added.json["id"].get<int64_t>()),
                             Json{{"setting_group", "project_type"}, {"option_name", "市政"}});
  EXPECT_EQ(rename.json["detail"], "该选项已存在，请使用其他名称");
  // An unknown id answers 404 even when the body is valid and the name is new.
  auto unknown = client().put("/api/settings/project-classifications/999999",
                              Json{{"setting_group", "project_type"}, {"option_name", "桥梁"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["detail"], "项目分类选项不存在");
}

// With no stored row, the GET answers the built-in defaults in percent.
TEST_F(SettingsApi, ProjectDefaultsInPercentStoredAsFractions) {
  auto shown = staff().get("/api/settings/project-defaults");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json["vat_tax_method"], "一般计税");
  EXPECT_EQ(shown.json["vat_rate"], 9.0);
  EXPECT_EQ(shown.json["surcharge_tax_rate"], 12.0);
  // The prepaid income tax default is 0.2 percent, answered as 0.2 rather than as a fraction.
  EXPECT_EQ(shown.json["prepaid_income_tax_rate"], 0.2);
  EXPECT_TRUE(shown.json["surcharge_reduction_expiry"].is_null());

  // A town's city-tax rate is 5 whatever is sent; the total is 5 + 3 + 2.
  auto saved = client().put("/api/settings/project-defaults",
                            Json{{"vat_tax_method", "简易计税"}, {"institution_location_type", "县城或镇"},
                                 {"institution_city_tax_rate", 7}, {"surcharge_tax_rate", 99}, {"vat_levy_rate", "3"},
                                 {"surcharge_reduction_rate", 50}, {"surcharge_reduction_expiry", " 2027-12-31 "}});
  // The town location overrides the sent 7 with 5, and surcharge_tax_rate is recomputed as 5 + 3 +
  // 2 = 10, so the sent 99 is ignored. The string "3" is accepted as a number, and the expiry date
  // is trimmed of spaces.
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["institution_city_tax_rate"], 5.0);
  EXPECT_EQ(saved.json["surcharge_tax_rate"], 10.0);
  EXPECT_EQ(saved.json["surcharge_reduction_rate"], 50.0);
  EXPECT_EQ(saved.json["surcharge_reduction_expiry"], "2027-12-31");
  // Every rate is stored as a fraction: 5 becomes 0.05, 10 becomes 0.1, 3 becomes 0.03 and 50
  // becomes 0.5.
  Json row = stored("SELECT * FROM company_project_defaults");
  EXPECT_EQ(row["institution_city_tax_rate"], 0.05);
  EXPECT_EQ(row["surcharge_tax_rate"], 0.1);
  EXPECT_EQ(row["vat_levy_rate"], 0.03);
  EXPECT_EQ(row["surcharge_reduction_rate"], 0.5);
  EXPECT_EQ(row["vat_tax_method"], "简易计税");

  // A custom location keeps the given rate; saving again overwrites the row.
  auto custom = client().put("/api/settings/project-defaults",
                             Json{{"institution_location_type", "自定义"}, {"institution_city_tax_rate", 6.5}});
  // Fields that are not sent fall back to their defaults instead of keeping the last save, so
  // vat_tax_method is 一般计税 again. A custom location keeps the sent 6.5, which makes the total 6.5
  // + 3 + 2 = 11.5.
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.json["institution_city_tax_rate"], 6.5);
  EXPECT_EQ(custom.json["surcharge_tax_rate"], 11.5);
  EXPECT_EQ(custom.json["vat_tax_method"], "一般计税");
  // After two saves there is still one row, so each save replaces the company's row.
  EXPECT_EQ(stored("SELECT COUNT(*) AS n FROM company_project_defaults")["n"], 1);
}
