// Approvals and data confirmation through the HTTP interface: the company
// switches, changes held as requests and stored nowhere else, approval by a
// second person applying the change once (with every check run again),
// rejection and withdrawal leaving the books untouched, and who may handle
// which request.
#include <gtest/gtest.h>

#include <thread>

#include "app/db/database.h"
#include "tests/api/records/records_fixture.h"

using app::Json;
using app::testing::SeededPerson;

namespace {

// Fixture that adds three seeded members of the administrator's company to the records fixture,
// with the roles "staff", "approver" and "staff_approver". It also adds helpers to send requests
// as a given person and to read approval state straight from the database.
class ApprovalsApi : public records_test::RecordsApi {
 protected:
  // The base SetUp has to run first, because seed_member needs the running server_ and
  // admin_.company_id.
  void SetUp() override {
    RecordsApi::SetUp();
    staff_ = app::testing::seed_member(server_, admin_.company_id, "staff");
    approver_ = app::testing::seed_member(server_, admin_.company_id, "approver");
    staff_approver_ = app::testing::seed_member(server_, admin_.company_id, "staff_approver");
  }
  // Each call makes a fresh client that carries only that person's token, so the request is judged
  // by that person's role. The fixture's client() is left untouched and keeps acting for the
  // administrator.
  app::testing::TestClient as(const SeededPerson& p) {
    auto c = server_.new_client();
    c.set_token(p.token);
    return c;
  }
  // Switch on, with one kind of data in the given mode.
  void confirm(const std::string& module, const std::string& mode, std::optional<int64_t> assignee = std::nullopt) {
    // assigned_user_id is added only when an assignee is passed, so the admin_self calls send an
    // item with no confirmer at all.
    Json item = {{"module_code", module}, {"confirm_mode", mode}};
    if (assignee) item["assigned_user_id"] = *assignee;
    // A single PUT switches approvals on and stores the one item. The ASSERT makes a refused
    // setting stop the calling test at once.
    auto res = client().put("/api/company/confirmation-settings",
                            Json{{"approval_enabled", true}, {"items", Json::array({item})}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // The default amount of 300000 is the receipt amount the fee and guarantee figures in the first
  // held-receipt test are traced from. Passing project 999999 produces a body the checks refuse
  // with 404.
  Json receipt_body(int64_t project_id, double amount = 300000) {
    return {{"record_type", "upstream_receipt"}, {"project_id", project_id}, {"record_date", "2026-01-15"},
            {"amount", amount}};
  }
  Json business_rows(int64_t project_id) {
    // EXPECT rather than ASSERT is used, so a failed read is recorded but the body is still
    // returned to the caller.
    auto res = client().get("/api/business-records?project_id=" + std::to_string(project_id));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  Json request_row(int64_t id) {
    // The request row is read from the database rather than through the API. That way its status
    // and reviewer can be checked even after the API has refused an action on it. A missing row
    // gives a JSON null.
    auto row = app::db::fetch_one("SELECT status, reviewed_by, object_id FROM approval_requests WHERE id = ?", {id},
                                  server_.database_path());
    return row ? row->to_json() : Json(nullptr);
  }
  int64_t count(const std::string& table) {
    // The table name is pasted into the SQL, so callers pass only fixed table names. COUNT(*)
    // always yields exactly one row to read "n" from.
    return app::db::fetch_one("SELECT COUNT(*) AS n FROM " + table, {}, server_.database_path())->get_int("n");
  }

  SeededPerson staff_, approver_, staff_approver_;
};

// Scans the items in order and returns the first one whose module_code matches, or a JSON null
// when no item has that code.
Json item_of(const Json& settings, const std::string& module) {
  for (const auto& item : settings["items"])
    if (item["module_code"] == module) return item;
  return nullptr;
}

}  // namespace

TEST_F(ApprovalsApi, SettingsRecordsAndWhoMayChangeThem) {
  auto approval = as(staff_).get("/api/company/approval-settings");
  ASSERT_EQ(approval.status, 200) << approval.body;
  // These are the defaults before anything has been saved: approvals are off while the
  // platform-level flag reads true.
  EXPECT_EQ(approval.json["approval_enabled"], false);
  EXPECT_EQ(approval.json["platform_enabled"], true);
  EXPECT_EQ(approval.json["updated_at"], "");

  // A staff member may read the approval settings but not change them.
  auto refused = as(staff_).put("/api/company/approval-settings", Json{{"approval_enabled", true}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "仅公司超级管理员可操作");

  auto list = client().get("/api/company/data-confirmation-settings");
  ASSERT_EQ(list.status, 200) << list.body;
  // The list holds 14 modules in a fixed order, from contracts first to exceptions last. The first
  // group covers 6 of them.
  ASSERT_EQ(list.json["items"].size(), 14u);
  EXPECT_EQ(list.json["items"][0]["module_code"], "contracts");
  EXPECT_EQ(list.json["items"][13]["module_code"], "exceptions");
  EXPECT_EQ(list.json["groups"][1]["group_name"], "专项台账");
  EXPECT_EQ(list.json["groups"][0]["module_codes"].size(), 6u);

  // A mode without the switch is stored but not enforced.
  auto saved = client().put("/api/company/data-confirmation-settings",
                            Json{{"items", {{{"module_code", "payments"},
                                             {"confirm_mode", "assigned_user"},
                                             {"assigned_user_id", approver_.id},
                                             {"remark", " 付款复核 "}}}}});
  // The saved reply echoes the stored item. The remark comes back with its surrounding spaces
  // trimmed, and a name is resolved for the assigned user.
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json payments = item_of(saved.json, "payments");
  EXPECT_EQ(payments["confirm_mode"], "assigned_user");
  EXPECT_EQ(payments["assigned_user_id"], approver_.id);
  EXPECT_NE(payments["assigned_user_name"], "");
  EXPECT_EQ(payments["remark"], "付款复核");
  // The mode is stored but not enforced, because approval_enabled was still off when it was saved.
  EXPECT_EQ(payments["is_enforced"], false);

  // An empty items array leaves the earlier payments setting in place. Turning the switch on is
  // enough to make that setting enforced.
  auto both = client().put("/api/company/confirmation-settings", Json{{"approval_enabled", true}, {"items", Json::array()}});
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.json["approval"]["approval_enabled"], true);
  EXPECT_EQ(item_of(both.json["data_confirmation"], "payments")["is_enforced"], true);
}

TEST_F(ApprovalsApi, RefusedSettingsChangeNothing) {
  const SeededPerson other_admin = app::testing::seed_company_admin(server_, "另一建设公司");
  // Each case pairs one bad item with the exact 400 detail it must produce.
  struct Case {
    Json item;
    const char* message;
  } cases[] = {
      {{{"module_code", "wages"}, {"confirm_mode", "off"}}, "数据确认模块无效"},
      {{{"module_code", "payments"}, {"confirm_mode", "module_rule"}}, "module_rule 仅预留，暂未启用"},
      {{{"module_code", "payments"}, {"confirm_mode", "always"}}, "数据确认模式无效"},
      {{{"module_code", "payments"}, {"confirm_mode", "assigned_user"}}, "指定确认人不能为空"},
      {{{"module_code", "payments"}, {"confirm_mode", "assigned_user"}, {"assigned_user_id", other_admin.id}},
       "指定确认人不存在或不属于本公司"},
      {{{"module_code", "payments"}, {"confirm_mode", "assigned_user"}, {"assigned_user_id", staff_.id}},
       "指定数据确认人员必须为数据确认人员角色"},
  };
  // The valid contracts item comes first in every case, so the two empty tables checked afterwards
  // show that the whole request is refused together. That includes the approval_enabled switch
  // sent alongside.
  for (const auto& c : cases) {
    // A valid item before the bad one is not stored either.
    Json items = Json::array({Json{{"module_code", "contracts"}, {"confirm_mode", "admin_self"}}, c.item});
    auto res = client().put("/api/company/confirmation-settings", Json{{"approval_enabled", true}, {"items", items}});
    EXPECT_EQ(res.status, 400) << c.message;
    EXPECT_EQ(res.json["detail"], c.message);
  }
  EXPECT_EQ(count("data_confirmation_settings"), 0);
  EXPECT_EQ(count("company_approval_settings"), 0);
}

TEST_F(ApprovalsApi, HeldReceiptIsStoredNowhereUntilApprovedOnce) {
  const int64_t p = create_project("确认回款项目");
  confirm("receipts", "assigned_user", approver_.id);

  // While receipts are confirmed, the create call answers 200 with a pending request id instead of
  // a record.
  auto held = as(staff_).post("/api/business-records", receipt_body(p));
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json["approval_required"], true);
  EXPECT_EQ(held.json["status"], "pending");
  EXPECT_EQ(held.json["message"], "已提交数据确认，确认通过后生效");
  const int64_t request = held.json["approval_request_id"];
  // Neither the business record nor its derived management fee exists while the request is
  // pending.
  EXPECT_EQ(business_rows(p).size(), 0u);
  EXPECT_EQ(ledger("management-fees", p).size(), 0u);

  // A checked change only: a receipt the checks refuse files nothing.
  auto bad = as(staff_).post("/api/business-records", receipt_body(999999));
  // The request count stays at 1, so a change the checks refuse is turned away before any request
  // is filed.
  EXPECT_EQ(bad.status, 404) << bad.body;
  EXPECT_EQ(count("approval_requests"), 1);

  // A staff member cannot list everyone's pending requests but can list their own through /mine.
  auto not_confirmer = as(staff_).get("/api/company/approval-requests");
  EXPECT_EQ(not_confirmer.status, 403);
  EXPECT_EQ(not_confirmer.json["detail"], "仅公司确认人可操作");
  auto mine = as(staff_).get("/api/company/approval-requests/mine");
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(mine.json["items"].size(), 1u);

  // The assigned approver sees the request together with the module, action, requester and project
  // details copied into it.
  auto pending = as(approver_).get("/api/company/approval-requests");
  ASSERT_EQ(pending.status, 200) << pending.body;
  ASSERT_EQ(pending.json["items"].size(), 1u);
  const Json& r = pending.json["items"][0];
  EXPECT_EQ(r["id"], request);
  EXPECT_EQ(r["module"], "BUSINESS");
  EXPECT_EQ(r["action"], "CREATE");
  EXPECT_EQ(r["object_type"], "BusinessRecord");
  EXPECT_EQ(r["title"], "新增业务记录：对上回款");
  EXPECT_EQ(r["requester_user_id"], staff_.id);
  EXPECT_NE(r["requester_name"], "");
  EXPECT_EQ(r["project_id"], p);
  EXPECT_EQ(r["record_type"], "upstream_receipt");
  EXPECT_EQ(r["confirmation_module"], "receipts");
  // There is no result until the change has actually been applied.
  EXPECT_FALSE(r.contains("result"));
  // Another confirmer is not the assigned one.
  EXPECT_EQ(as(staff_approver_).get("/api/company/approval-requests").json["items"].size(), 0u);
  // In assigned_user mode, holding the confirmer role is not enough; only the named user may
  // approve.
  auto wrong = as(staff_approver_).post("/api/company/approval-requests/" + std::to_string(request) + "/approve");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json["detail"], "仅指定的数据确认人可确认该数据");

  auto approved = as(approver_).post("/api/company/approval-requests/" + std::to_string(request) + "/approve",
                                     Json{{"comment", "核对无误"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json["status"], "approved");
  EXPECT_EQ(approved.json["review_comment"], "核对无误");
  EXPECT_EQ(approved.json["reviewed_by"], approver_.id);
  // object_id is filled in on approval with the new record's id in string form, while result
  // carries it as a number.
  const int64_t record = approved.json["result"]["id"];
  EXPECT_EQ(approved.json["object_id"], std::to_string(record));

  // The receipt and its derived rows: fee 1,000,000 x 4 % x 0.3 = 12,000;
  // the first receipt withholds the fixed guarantee of 50,000.
  Json rows = business_rows(p);
  // The approval created the receipt once, with its amount unchanged from the held body.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["record_id"], record);
  EXPECT_EQ(rows[0]["amount"], 300000.0);
  Json fees = ledger("management-fees", p);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0]["actual_amount"], 12000.0);
  // Worked through: 1,000,000 x 4 % x 0.3 gives the 12,000 fee, and the first receipt also brings
  // the fixed 50,000 guarantee.
  EXPECT_EQ(ledger("guarantees", p)[0]["amount"], 50000.0);

  // A second approval is refused with 400 and the receipt is not applied again: there is still one
  // row.
  auto again = as(approver_).post("/api/company/approval-requests/" + std::to_string(request) + "/approve");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json["detail"], "该确认申请已处理");
  EXPECT_EQ(business_rows(p).size(), 1u);
}

TEST_F(ApprovalsApi, AnApprovalThatNoLongerAppliesIsRefusedAndStaysPending) {
  const int64_t p = create_project("合同已删项目");
  const int64_t u = create_unit("乙劳务公司");
  // The contract is saved before the switch is on, so it is stored directly and can be deleted
  // later without any request.
  auto contract = post_record({{"record_type", "contract"}, {"project_id", p}, {"record_date", "2026-01-10"},
                               {"direction", "对下"}, {"unit_id", u}, {"amount", 300000}, {"tax_rate", 3},
                               {"business_category", "劳务分包"}});
  ASSERT_EQ(contract.status, 200) << contract.body;
  const int64_t c = contract.json["id"];
  confirm("payments", "admin_self");

  auto held = as(staff_).post("/api/business-records",
                              Json{{"record_type", "downstream_payment"}, {"project_id", p}, {"record_date", "2026-02-01"},
                                   {"unit_id", u}, {"amount", 50000}, {"downstream_contract_id", c}});
  ASSERT_EQ(held.status, 200) << held.body;
  // The id is kept as a string because it is only ever pasted into request paths.
  const std::string request = std::to_string(held.json["approval_request_id"].get<int64_t>());

  // Only the administrator confirms this mode.
  auto not_admin = as(approver_).post("/api/company/approval-requests/" + request + "/approve");
  // In admin_self mode, a user with the approver role is still refused with 403.
  EXPECT_EQ(not_admin.status, 403);
  EXPECT_EQ(not_admin.json["detail"], "该事项仅限公司管理员确认");

  // The contract goes before the payment is confirmed (contracts are not held).
  ASSERT_EQ(client().del("/api/business-records/contract/" + std::to_string(c)).status, 200);
  // Approval runs the payment's checks again. With its contract deleted it fails with 400, and the
  // row is left pending with no reviewer, so it can still be rejected.
  auto refused = client().post("/api/company/approval-requests/" + request + "/approve");
  EXPECT_EQ(refused.status, 400) << refused.body;
  Json row = request_row(std::stoll(request));
  EXPECT_EQ(row["status"], "pending");  // the claim is released
  EXPECT_TRUE(row["reviewed_by"].is_null());
  // The failed approval wrote no downstream payment.
  for (const auto& r : business_rows(p)) EXPECT_NE(r["record_type"], "downstream_payment");

  // Rejection still works after the failed approval, and once rejected the request cannot be
  // approved.
  auto rejected = client().post("/api/company/approval-requests/" + request + "/reject", Json{{"comment", "合同已删除"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(rejected.json["status"], "rejected");
  EXPECT_EQ(rejected.json["review_comment"], "合同已删除");
  auto late = client().post("/api/company/approval-requests/" + request + "/approve");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json["detail"], "该确认申请已处理");
  // The payments table itself is empty, not just the per-project listing.
  EXPECT_EQ(count("downstream_payments"), 0);
}

TEST_F(ApprovalsApi, NobodyConfirmsTheirOwnRequestSaveTheAdministrator) {
  const int64_t p = create_project("自审项目");
  confirm("receipts", "admin_self");
  // The administrator's own writes are held too, and may be confirmed by them.
  auto own = client().post("/api/business-records", receipt_body(p));
  // In admin_self mode the administrator's own receipt is held and can then be approved by that
  // same administrator.
  ASSERT_EQ(own.status, 200) << own.body;
  auto approved = client().post("/api/company/approval-requests/" +
                                std::to_string(own.json["approval_request_id"].get<int64_t>()) + "/approve");
  EXPECT_EQ(approved.status, 200) << approved.body;

  // The confirmer is switched to staff_approver_, who then submits a receipt and is refused the
  // approval of it with 403.
  confirm("receipts", "assigned_user", staff_approver_.id);
  auto self = as(staff_approver_).post("/api/business-records", receipt_body(p, 100000));
  ASSERT_EQ(self.status, 200) << self.body;
  const std::string id = std::to_string(self.json["approval_request_id"].get<int64_t>());
  auto refused = as(staff_approver_).post("/api/company/approval-requests/" + id + "/approve");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["detail"], "不能确认自己提交的事项");
  // In assigned mode even the administrator may not confirm their own.
  auto by_admin = client().post("/api/business-records", receipt_body(p, 50000));
  // The administrator is not the assigned confirmer here, yet the refusal names their own
  // submission, so that rule wins over the assignee rule.
  auto admin_own = client().post("/api/company/approval-requests/" +
                                 std::to_string(by_admin.json["approval_request_id"].get<int64_t>()) + "/approve");
  EXPECT_EQ(admin_own.status, 403);
  EXPECT_EQ(admin_own.json["detail"], "不能确认自己提交的事项");
  // Unknown and foreign ids are absent.
  auto unknown = as(approver_).post("/api/company/approval-requests/999999/approve");
  // An id that does not exist answers 404 with its own detail.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json["detail"], "确认申请不存在");
  // Another company's administrator gets 404, not 403, for this company's request, and the request
  // stays pending.
  const SeededPerson other = app::testing::seed_company_admin(server_, "另一建设公司");
  auto foreign = as(other).post("/api/company/approval-requests/" + id + "/reject");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(request_row(std::stoll(id))["status"], "pending");
}

TEST_F(ApprovalsApi, WithdrawnRequestLeavesNoTrace) {
  const int64_t p = create_project("撤回项目");
  confirm("receipts", "admin_self");
  auto held = as(staff_).post("/api/business-records", receipt_body(p));
  const std::string id = std::to_string(held.json["approval_request_id"].get<int64_t>());
  // Only the requester may withdraw; to anyone else, even a confirmer, the request looks absent
  // (404).
  auto not_mine = as(approver_).post("/api/company/approval-requests/" + id + "/withdraw");
  EXPECT_EQ(not_mine.status, 404);
  auto withdrawn = as(staff_).post("/api/company/approval-requests/" + id + "/withdraw");
  ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(withdrawn.json["status"], "withdrawn");
  // A withdrawn request counts as handled, so approval is refused and no receipt or fee appears.
  auto late = client().post("/api/company/approval-requests/" + id + "/approve");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(business_rows(p).size(), 0u);
  EXPECT_EQ(ledger("management-fees", p).size(), 0u);
}

TEST_F(ApprovalsApi, TwoConfirmersApprovingAtOnceApplyItOnce) {
  const int64_t p = create_project("并发确认项目");
  confirm("receipts", "admin_self");
  // Five rounds give the two concurrent approvals several chances to collide.
  for (int round = 0; round < 5; ++round) {
    // Each round uses a different amount (1000 to 1004), so every round makes a distinct receipt.
    auto held = as(staff_).post("/api/business-records", receipt_body(p, 1000 + round));
    ASSERT_EQ(held.status, 200) << held.body;
    const std::string path =
        "/api/company/approval-requests/" + std::to_string(held.json["approval_request_id"].get<int64_t>()) + "/approve";
    // Each thread writes only its own slot, and the slots are read only after both joins.
    int status[2] = {0, 0};
    std::thread t1([&] { status[0] = as(admin_).post(path).status; });
    std::thread t2([&] { status[1] = as(admin_).post(path).status; });
    t1.join();
    t2.join();
    // Exactly one of the two approvals succeeds.
    EXPECT_EQ((status[0] == 200) + (status[1] == 200), 1) << status[0] << " " << status[1];
    // With one answer 200, a sum of 600 means the other answer is 400.
    EXPECT_EQ(status[0] + status[1], 600) << "the other is refused with 400";
  }
  // Five rounds produce five receipts, one per request.
  EXPECT_EQ(business_rows(p).size(), 5u);
}

TEST_F(ApprovalsApi, HeldProjectIsCheckedFirstAndCreatedForTheRequester) {
  // The approval switch alone, with no data-confirmation items, is enough to hold project
  // creation.
  auto on = client().put("/api/company/approval-settings", Json{{"approval_enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  const int64_t units_before = count("units");

  // A fee rate of 150 lies outside 0 to 100. It is refused with 400 before any request is filed,
  // as the zero request count shows.
  auto invalid = as(staff_).post("/api/projects", Json{{"project_name", "费率有误项目"}, {"owner_unit_name", "新业主单位"},
                                                       {"management_fee_rate", 150}});
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(invalid.json["detail"], "公司管理费率应为0到100之间的数字");
  EXPECT_EQ(count("approval_requests"), 0);

  auto held = as(staff_).post("/api/projects", Json{{"project_name", "待确认项目"}, {"owner_unit_name", "新业主单位"},
                                                    {"contract_amount", 1000000}});
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json["message"], "已提交确认，确认通过后生效");
  EXPECT_EQ(held.json["approval_required"], true);
  // The unit count is unchanged, so the new owner unit named in the body is not created while the
  // project is held.
  EXPECT_EQ(count("units"), units_before);  // the new owner comes with the project
  EXPECT_EQ(count("projects"), 0);
  // Submitting the held project is itself written to the audit log as a SUBMIT_APPROVAL entry
  // about the request.
  auto audit = app::db::fetch_one(
      "SELECT description, object_type FROM audit_logs WHERE action = 'SUBMIT_APPROVAL'", {}, server_.database_path());
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->get_text("description"), "提交项目新增确认：待确认项目");
  EXPECT_EQ(audit->get_text("object_type"), "ApprovalRequest");

  const std::string id = std::to_string(held.json["approval_request_id"].get<int64_t>());
  auto pending = as(approver_).get("/api/company/approval-requests");
  ASSERT_EQ(pending.json["items"].size(), 1u);
  EXPECT_EQ(pending.json["items"][0]["title"], "新增项目：待确认项目");
  // Approving applies the held body and returns the same result a direct project save would.
  auto approved = as(approver_).post("/api/company/approval-requests/" + id + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const int64_t project = approved.json["result"]["id"];
  EXPECT_EQ(approved.json["result"]["message"], "项目保存成功");
  auto read = as(staff_).get("/api/projects/" + std::to_string(project));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["project_name"], "待确认项目");
  // The owner unit is created only at this point, together with the project.
  EXPECT_EQ(count("units"), units_before + 1);
  // The PROJECT CREATE audit entry is attributed to the staff member who asked, not to the
  // approver.
  auto creator = app::db::fetch_one("SELECT user_id FROM audit_logs WHERE module = 'PROJECT' AND action = 'CREATE'", {},
                                    server_.database_path());
  EXPECT_EQ(creator->get_int("user_id"), staff_.id);

  // A staff approver's projects are held as well; with the switch off,
  // nothing is.
  auto direct = as(staff_approver_).post("/api/projects", Json{{"project_name", "直接项目"}, {"owner_unit_name", "甲"}});
  // Holding the confirmer role does not exempt staff_approver_'s own projects from being held.
  EXPECT_EQ(direct.json["message"], "已提交确认，确认通过后生效");
  // With the switch off, the next project is saved directly.
  client().put("/api/company/approval-settings", Json{{"approval_enabled", false}});
  auto off = as(staff_).post("/api/projects", Json{{"project_name", "关闭后项目"}, {"owner_unit_name", "甲"}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["message"], "项目保存成功");
}

TEST_F(ApprovalsApi, AnAssignedScopeConfirmerHandlesOnlyRequestsOfProjectsTheyMayEnter) {
  const int64_t a = create_project("授权项目");
  const int64_t b = create_project("只读项目");
  const int64_t c = create_project("未授权项目");
  // This approver has an "assigned" scope. The grants below give entry rights on project a, view
  // rights on project b, and nothing on project c.
  const SeededPerson scoped = app::testing::seed_member(server_, admin_.company_id, "approver", "assigned");
  app::testing::grant_project(server_, scoped.id, a, "entry");
  app::testing::grant_project(server_, scoped.id, b, "viewer");
  // A receipt request is filed for each of the three projects, each confirmed by the scoped user.
  confirm("receipts", "assigned_user", scoped.id);
  std::map<int64_t, std::string> request_of;
  for (int64_t p : {a, b, c}) {
    auto held = as(staff_).post("/api/business-records", receipt_body(p));
    ASSERT_EQ(held.status, 200) << held.body;
    request_of[p] = std::to_string(held.json["approval_request_id"].get<int64_t>());
  }
  // The list is narrowed to projects where the confirmer has entry rights, so only project a's
  // request appears.
  auto listed = as(scoped).get("/api/company/approval-requests");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json["items"].size(), 1u);
  EXPECT_EQ(listed.json["items"][0]["project_id"], a);

  // Viewer rights on project b and no grant at all on project c give two different 403 details.
  auto viewer = as(scoped).post("/api/company/approval-requests/" + request_of[b] + "/approve");
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(viewer.json["detail"], "当前用户对该项目仅有查看权限，不能处理确认事项");
  auto outside = as(scoped).post("/api/company/approval-requests/" + request_of[c] + "/reject");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.json["detail"], "该确认事项不在当前用户的项目范围内");
  // Only the request inside the confirmer's entry scope can be handled.
  EXPECT_EQ(as(scoped).post("/api/company/approval-requests/" + request_of[a] + "/approve").status, 200);
}
