// Units, project managers and payment accounts through the HTTP routes:
// numbering, same-name reuse and revival, administrator-only changes, usage
// guards on delete, no delete for payment accounts and tenant separation.
#include <gtest/gtest.h>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::HttpResult;
using app::testing::SeededPerson;
using app::testing::TestClient;
using app::testing::TestServer;

namespace {

// Fixture for these tests: each test gets its own server, a seeded company administrator and a
// client that sends that administrator's token.
class ReferenceTest : public ::testing::Test {
 protected:
  // Seeds the administrator before creating the client, because the client needs the token that
  // seeding returns; later requests through client_ therefore act as that administrator.
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    client_ = server_.new_client();
    client_.set_token(admin_.token);
  }
  // Builds a fresh client carrying another seeded person's token, so one test can act as staff or
  // as a second company next to client_.
  TestClient as(const SeededPerson& p) {
    TestClient c = server_.new_client();
    c.set_token(p.token);
    return c;
  }
  // Opens its own connection to the server's database file and returns the first column of the
  // first row as an integer, so the SQL should yield exactly one row, as COUNT(*) or a single-row
  // select does.
  int64_t count(const std::string& sql, const app::db::Params& params = {}) {
    app::db::Connection conn(server_.database_path());
    return conn.fetch_one(sql, params)->operator[](0).as_int();
  }
  // Declared first, so it is constructed before admin_ and client_, which are filled from it in
  // SetUp.
  TestServer server_;
  SeededPerson admin_;
  TestClient client_{"127.0.0.1", 0};
};

TEST_F(ReferenceTest, UnitCreateReusesTheSameNameAndRevivesDeletedOnes) {
  auto first = client_.post("/api/reference/units", {{"unit_name", "  华东建设集团 "}, {"unit_type", "业主单位"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // A name not seen before is a new row, so existing is false.
  EXPECT_EQ(first.json["existing"], false);
  EXPECT_EQ(first.json["message"], "单位保存成功");
  int64_t id = first.json["id"];

  // Same name after trimming, other letter case: the existing unit, nothing new.
  auto again = client_.post("/api/reference/units", {{"unit_name", "华东建设集团"}});
  EXPECT_EQ(again.json["id"], id);
  EXPECT_EQ(again.json["existing"], true);
  EXPECT_EQ(again.json["message"], "单位已存在，已使用已有单位");
  // Same reuse check for Latin letters: "acme ltd" with a trailing full-width space must match
  // "ACME Ltd", so the route trims that space as well and compares without letter case.
  auto latin = client_.post("/api/reference/units", {{"unit_name", "ACME Ltd"}});
  auto latin_again = client_.post("/api/reference/units", {{"unit_name", "acme ltd　"}});
  EXPECT_EQ(latin_again.json["id"], latin.json["id"]);

  // Deleted, then created again: revived with the request's fields.
  ASSERT_EQ(client_.del("/api/reference/units/" + std::to_string(id)).status, 200);
  // The POST carries a different unit_type and an added phone, so the checks below show that the
  // revived row takes the request's values rather than its old ones.
  auto revived = client_.post("/api/reference/units", {{"unit_name", "华东建设集团"}, {"unit_type", "资源方"},
                                                       {"phone", "123"}});
  EXPECT_EQ(revived.json["id"], id);
  EXPECT_EQ(revived.json["existing"], true);
  app::db::Connection conn(server_.database_path());
  auto row = conn.fetch_one("SELECT unit_name, unit_type, phone, status, is_deleted, unit_code FROM units WHERE id = ?",
                            {id});
  EXPECT_EQ(row->get_text("unit_name"), "华东建设集团");  // stored trimmed
  EXPECT_EQ(row->get_text("unit_type"), "资源方");
  EXPECT_EQ(row->get_text("phone"), "123");
  EXPECT_EQ(row->get_text("status"), "有效");
  EXPECT_EQ(row->get_int("is_deleted"), 0);
  // The code is U followed by six characters, the format the next test relies on when it numbers
  // from the greatest code.
  EXPECT_EQ(row->get_text("unit_code").size(), 7u);
  EXPECT_EQ(row->get_text("unit_code")[0], 'U');
}

TEST_F(ReferenceTest, UnitCodesFollowTheGreatestExistingCode) {
  {
    app::db::Connection conn(server_.database_path());
    // Rows are inserted directly so the codes are fixed: 41 live, 57 deleted, and one whose tail
    // after U is not a number.
    conn.execute("INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type) VALUES (?, 'U000041', '旧单位', '资源方')",
                 {admin_.company_id});
    conn.execute("INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type, is_deleted) "
                 "VALUES (?, 'U000057', '已删单位', '资源方', 1)",
                 {admin_.company_id});
    conn.execute("INSERT INTO units (customer_company_id, unit_code, unit_name, unit_type) VALUES (?, 'U9ABCDE', '怪编号', '资源方')",
                 {admin_.company_id});
  }
  // Only the name is sent; the unit_type the route needs is filled in without it, since this
  // request succeeds.
  auto res = client_.post("/api/reference/units", {{"unit_name", "新单位"}});
  app::db::Connection conn(server_.database_path());
  // Deleted rows count, tails that are not numbers are skipped: 57 + 1.
  EXPECT_EQ(conn.fetch_one("SELECT unit_code FROM units WHERE id = ?", {res.json["id"].get<int64_t>()})->get_text("unit_code"),
            "U000058");
}

TEST_F(ReferenceTest, RefusedInputStoresNothing) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // A second company owns the unit used below, so the last case reaches an existing id that the
  // administrator's company must not see.
  auto other = app::testing::seed_company_admin(server_, "别家公司");
  int64_t foreign_unit = as(other).post("/api/reference/units", {{"unit_name", "别家的单位"}}).json["id"];
  int64_t units_before = count("SELECT COUNT(*) FROM units");
  int64_t accounts_before = count("SELECT COUNT(*) FROM payment_accounts");
  // Each case breaks one rule. The unit_id 0 case gets the unit message although its name is fine,
  // and the foreign unit with a blank name gets the name message, which shows name checks run
  // before the unit lookup.
  for (const Case& c : {
           Case{"/api/reference/units", {{"unit_name", "  "}}, 400, "单位名称不能为空"},
           Case{"/api/reference/units", {{"unit_name", "甲"}, {"unit_type", " "}}, 400, "单位类型不能为空"},
           Case{"/api/reference/managers", {{"manager_name", ""}}, 400, "负责人姓名不能为空"},
           Case{"/api/reference/payment-accounts", {{"unit_id", 0}, {"account_name", "基本户"}}, 400, "账户所属单位不能为空"},
           Case{"/api/reference/payment-accounts", {{"unit_id", foreign_unit}, {"account_name", " "}}, 400, "账户名称不能为空"},
           Case{"/api/reference/payment-accounts", {{"unit_id", foreign_unit}, {"account_name", "基本户"}}, 400, "账户所属单位不存在"},
       }) {
    auto res = client_.post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(res.json["detail"], c.detail) << c.body.dump();
  }
  // Totals are taken after the foreign unit exists, so any row a refused request added would show
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM units"), units_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_accounts"), accounts_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_managers"), 0);
}

TEST_F(ReferenceTest, UnitChangesAreForTheAdministratorAndStayInTheCompany) {
  int64_t a = client_.post("/api/reference/units", {{"unit_name", "甲单位"}}).json["id"];
  int64_t b = client_.post("/api/reference/units", {{"unit_name", "Beta"}}).json["id"];
  // Renaming to its own name in other letter case succeeds.
  auto own = client_.put("/api/reference/units/" + std::to_string(b), {{"unit_name", "BETA"}, {"unit_type", "供应商"}});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json["message"], "单位修改成功");
  // Another unit's name is refused.
  auto clash = client_.put("/api/reference/units/" + std::to_string(a), {{"unit_name", " beta "}});
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json["detail"], "单位名称已存在，请使用已有单位");
  // Staff may create but not change.
  auto staff = app::testing::seed_member(server_, admin_.company_id, "staff");
  auto refused = as(staff).put("/api/reference/units/" + std::to_string(a), {{"unit_name", "改名"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(as(staff).post("/api/reference/units", {{"unit_name", "员工新增"}}).status, 200);
  // A unit of another company looks absent.
  auto other = app::testing::seed_company_admin(server_, "别家公司");
  // Other companies get the same not-found detail and 404 a missing id would get, so they cannot
  // tell that the id is used.
  EXPECT_EQ(as(other).put("/api/reference/units/" + std::to_string(a), {{"unit_name", "x"}}).json["detail"], "单位不存在");
  EXPECT_EQ(as(other).del("/api/reference/units/" + std::to_string(a)).status, 404);
  // Lists are per company, ordered by type then name in code-point order:
  // 业主单位 (U+4E1A) < 供应商 (U+4F9B) < 资源方 (U+8D44); 员 (U+5458) < 甲 (U+7532).
  auto list = client_.get("/api/reference/units");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& u : list.json) names.push_back(u["unit_name"]);
  // The first name was not created by this test; it is a unit the fixture's seeding leaves in the
  // company.
  EXPECT_EQ(names, (std::vector<std::string>{"测试建设有限公司", "BETA", "员工新增", "甲单位"}));
  // The shorter /api/units route returns the same list.
  EXPECT_EQ(client_.get("/api/units").json, list.json);
  // The second company sees only its own single unit, none of the four above.
  EXPECT_EQ(as(other).get("/api/reference/units").json.size(), 1u);
}

TEST_F(ReferenceTest, DeletingAUnitInUseNamesEveryUse) {
  // Creating a project by owner_unit_name makes a unit for that name, whose id is read back from
  // the projects row.
  auto project = client_.post("/api/projects", {{"project_name", "一号楼"}, {"owner_unit_name", "业主甲"}});
  ASSERT_EQ(project.status, 200) << project.body;
  int64_t owner;
  {
    app::db::Connection conn(server_.database_path());
    owner = conn.fetch_one("SELECT owner_unit_id FROM projects WHERE id = ?", {project.json["id"].get<int64_t>()})
                ->get_int("owner_unit_id");
  }
  ASSERT_EQ(client_.post("/api/reference/payment-accounts", {{"unit_id", owner}, {"account_name", "基本户"}}).status, 200);
  auto res = client_.del("/api/reference/units/" + std::to_string(owner));
  EXPECT_EQ(res.status, 400);
  // The detail names every kind of reference. Only a project and a payment account point at this
  // unit, so the three default-unit entries come from the project itself.
  EXPECT_EQ(res.json["detail"], "该单位已被项目、项目默认结算单位、项目默认受票单位、项目默认付款单位、付款账户引用，不能删除。");
  // is_deleted is still 0: a refused delete leaves the row live.
  EXPECT_EQ(count("SELECT is_deleted FROM units WHERE id = ?", {owner}), 0);
  // A unit used only by deleted rows can go.
  int64_t free_unit = client_.post("/api/reference/units", {{"unit_name", "空闲单位"}}).json["id"];
  auto acc = client_.post("/api/reference/payment-accounts", {{"unit_id", free_unit}, {"account_name", "临时户"}});
  {
    app::db::Connection conn(server_.database_path());
    // Soft-deleting the account directly shows that references from deleted rows do not block the
    // unit's delete.
    conn.execute("UPDATE payment_accounts SET is_deleted = 1 WHERE id = ?", {acc.json["id"].get<int64_t>()});
  }
  auto ok = client_.del("/api/reference/units/" + std::to_string(free_unit));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json["message"], "单位删除成功");
}

TEST_F(ReferenceTest, ManagersReuseNamesAndRefuseDeleteWhileAProjectNamesThem) {
  auto m = client_.post("/api/reference/managers", {{"manager_name", "张三"}, {"phone", "1"}});
  EXPECT_EQ(m.json["message"], "负责人保存成功");
  // The padded name is trimmed before the lookup and returns the existing manager.
  auto again = client_.post("/api/reference/managers", {{"manager_name", " 张三 "}});
  EXPECT_EQ(again.json["id"], m.json["id"]);
  EXPECT_EQ(again.json["message"], "负责人已存在，已使用已有负责人");
  int64_t li = client_.post("/api/reference/managers", {{"manager_name", "李四"}}).json["id"];
  auto clash = client_.put("/api/reference/managers/" + std::to_string(li), {{"manager_name", "张三"}});
  EXPECT_EQ(clash.json["detail"], "负责人已存在，请使用已有负责人");
  ASSERT_EQ(client_.post("/api/projects", {{"project_name", "二号楼"}, {"owner_unit_name", "业主乙"},
                                           {"project_manager_name", "张三"}})
                .status,
            200);
  // dump() on a JSON integer yields its decimal text, usable as a path segment.
  auto refused = client_.del("/api/reference/managers/" + m.json["id"].dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["detail"], "该负责人已被项目引用，不能删除。");
  EXPECT_EQ(client_.del("/api/reference/managers/" + std::to_string(li)).json["message"], "负责人删除成功");
  auto list = client_.get("/api/reference/managers");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["manager_name"], "张三");
  // A deleted manager reads as absent, so a second delete gets the not-found detail.
  EXPECT_EQ(client_.del("/api/reference/managers/" + std::to_string(li)).json["detail"], "负责人不存在");
}

TEST_F(ReferenceTest, OneDefaultAccountPerUnit) {
  int64_t unit = client_.post("/api/reference/units", {{"unit_name", "收款单位"}}).json["id"];
  auto a = client_.post("/api/reference/payment-accounts", {{"unit_id", unit}, {"account_name", "A户"}, {"is_default", 1}});
  EXPECT_EQ(a.json["message"], "付款账户保存成功");
  // is_default 5 is taken as true: B becomes the default and A loses it, as the list checks below
  // show.
  auto b = client_.post("/api/reference/payment-accounts", {{"unit_id", unit}, {"account_name", "B户"}, {"is_default", 5}});
  auto list = client_.get("/api/reference/payment-accounts");
  ASSERT_EQ(list.json.size(), 2u);
  // The list orders default accounts first and joins in the owning unit's name.
  EXPECT_EQ(list.json[0]["account_name"], "B户");  // default first
  EXPECT_EQ(list.json[0]["is_default"], 1);
  EXPECT_EQ(list.json[1]["is_default"], 0);
  EXPECT_EQ(list.json[0]["unit_name"], "收款单位");
  // Making A default again must clear B, leaving exactly one default for the unit.
  auto upd = client_.put("/api/reference/payment-accounts/" + a.json["id"].dump(),
                         {{"unit_id", unit}, {"account_name", "A户"}, {"is_default", 1}});
  EXPECT_EQ(upd.json["message"], "付款账户修改成功");
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_accounts WHERE is_default = 1 AND unit_id = ?", {unit}), 1);
  // An id with no row gives the not-found detail.
  EXPECT_EQ(client_.put("/api/reference/payment-accounts/99999", {{"unit_id", unit}, {"account_name", "x"}}).json["detail"],
            "付款账户不存在");
  (void)b;
}

TEST_F(ReferenceTest, PaymentAccountsHaveNoDeleteRoute) {
  int64_t unit = client_.post("/api/reference/units", {{"unit_name", "收款单位"}}).json["id"];
  auto a = client_.post("/api/reference/payment-accounts", {{"unit_id", unit}, {"account_name", "A户"}, {"is_default", 1}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The path is known (it has PUT), so the frame answers as for any other
  // method a route does not have.
  auto res = client_.del("/api/reference/payment-accounts/" + a.json["id"].dump());
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.json["detail"], "Method Not Allowed");
  // The account is untouched: still live and still the unit's default.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_accounts WHERE is_deleted = 0 AND is_default = 1 AND id = ?",
                  {a.json["id"].get<int64_t>()}),
            1);
}

}  // namespace

namespace {

TEST_F(ReferenceTest, ADatabaseFailureIsNotReportedAsADuplicateName) {
  {
    app::db::Connection conn(server_.database_path());
    // The trigger makes every insert into units abort, so the route's insert fails for a reason
    // unrelated to names.
    conn.exec_script("CREATE TRIGGER refuse_units BEFORE INSERT ON units BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  }
  auto res = client_.post("/api/reference/units", {{"unit_name", "新单位"}});
  EXPECT_EQ(res.status, 500);
  // The failure must not be read as a duplicate name; it is a 500 with the internal_error code.
  EXPECT_NE(res.json["detail"], "单位名称已存在");
  EXPECT_EQ(res.json["error_code"], "internal_error");
}

}  // namespace
