// Closure of a finished project: the four checks, closing with its snapshot,
// the read-only closed project, reopening, and both steps under company
// approval.
#include "tests/api/lifecycle/lifecycle_fixture.h"

using app::Json;
using lifecycle_test::LifecycleApi;

namespace {

// Helpers that bring a project to the state where every closure check passes.
class ClosureApi : public LifecycleApi {
 protected:
  // The company keeps the module matrix it starts with: closing is the
  // company administrator's all the same.
  void final_settlement(int64_t project_id) {
    // The upstream settlement is posted as a final settlement with formal settlement papers, which
    // is what lets closable() pass the final-settlement check.
    auto res = client().post("/api/settlements/upstream",
                             {{"project_id", project_id}, {"settlement_date", "2026-06-30"},
                              {"settlement_amount", 980000}, {"settlement_node", "最终结算"},
                              {"settlement_period", "竣工"}, {"confirmation_status", "正式结算文件"}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  // Sets the status and date of one archive row; a test also passes an empty date with the
  // unreturned status.
  void archive(int64_t record_id, const std::string& status, const std::string& date = "2026-07-01") {
    auto res = client().put("/api/archive-records/" + std::to_string(record_id),
                            {{"archive_status", status}, {"received_date", date}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  void return_all_documents(int64_t project_id) {
    // Three documents returned and one not applicable: both count as done for the archives check.
    archive(archive_id(project_id, "中标文件"), "已交回");
    archive(archive_id(project_id, "合同文件"), "已交回");
    archive(archive_id(project_id, "结算文件"), "已交回");
    archive(archive_id(project_id, "验收文件"), "不适用");
  }
  void partner(int64_t project_id, const std::string& name, const std::string& direction, double amount,
               const std::string& effect = "") {
    // Rows are inserted directly with SQL; effect defaults to an empty string.
    exec("INSERT INTO project_partner_transactions (project_id, trans_date, account_name, direction, "
         "direction_effect, amount) VALUES (?, '2026-03-01', ?, ?, ?, ?)",
         {project_id, name, direction, effect, amount});
  }
  // A project that passes every check.
  int64_t closable(const std::string& name) {
    // Settlement first, then documents: each helper asserts a 200 response.
    const int64_t id = create_project(name);
    final_settlement(id);
    return_all_documents(id);
    return id;
  }
};

}  // namespace

// A new project fails the settlement and archive checks and passes the exception and partner
// checks; closing is refused with the failing details joined, and an unknown project gets 404.
TEST_F(ClosureApi, ChecksOfANewProject) {
  const int64_t a = create_project("新项目");
  Json s = status(a);
  EXPECT_EQ(s["is_closed"], false);
  EXPECT_EQ(s["can_close"], false);
  EXPECT_EQ(s["checks"]["final_settlement"]["detail"], "尚无已生效的对上最终结算");
  EXPECT_EQ(s["checks"]["final_settlement"]["record"], nullptr);
  EXPECT_EQ(s["checks"]["archives"]["detail"], "尚有4项资料未交回");
  EXPECT_EQ(s["checks"]["archives"]["pending_names"], (Json{"中标文件", "合同文件", "结算文件", "验收文件"}));
  EXPECT_EQ(s["checks"]["exceptions"]["detail"], "无未处理异常");
  EXPECT_EQ(s["checks"]["partner_transactions"]["detail"], "各往来对象余额均已结清");
  // All four fixed rows are pending, none submitted or not applicable.
  EXPECT_EQ(s["archive_summary"], (Json{{"total", 4}, {"submitted", 0}, {"not_applicable", 0}, {"pending", 4}}));
  EXPECT_EQ(s["exception_summary"], (Json{{"total", 5}, {"unhandled", 0}, {"handled", 0}}));
  EXPECT_EQ(s["exceptions"][0]["business_status"], "未发生");
  EXPECT_EQ(s["pending_approval_id"], nullptr);
  EXPECT_EQ(s["notices"]["guarantee_blocks_closure"], false);
  // The balance notice says the payable balance is only displayed and does not count toward
  // closure.
  EXPECT_EQ(s["notices"]["balance"], "项目可支付余额仅展示，不作为收口条件。");

  auto refused = client().post(path(a, "/close"));
  EXPECT_EQ(refused.status, 400);
  // Only the failing checks are joined, in check order and separated by a full-width semicolon;
  // the project stays 在建.
  EXPECT_EQ(refused.json["detail"], "项目暂不能收口：尚无已生效的对上最终结算；尚有4项资料未交回");
  EXPECT_EQ(status(a)["project"]["project_status"], "在建");
  EXPECT_EQ(client().get(path(999999, "/closure-status")).json["detail"], "项目不存在");
}

// Each check is set to pass or fail on its own.
TEST_F(ClosureApi, EachCheckPassesAndFailsOnItsOwn) {
  const int64_t a = create_project("核对项目");
  // Archive rows all "不适用" pass; a project without archive rows fails.
  for (const char* doc : {"中标文件", "合同文件", "结算文件", "验收文件"}) archive(archive_id(a, doc), "不适用");
  EXPECT_EQ(status(a)["checks"]["archives"]["passed"], true);
  const int64_t bare = create_project("无资料项目");
  // With every archive row deleted, zero rows are pending, yet the check fails: an empty set does
  // not pass.
  exec("DELETE FROM archive_records WHERE project_id = ?", {bare});
  EXPECT_EQ(status(bare)["checks"]["archives"]["detail"], "尚有0项资料未交回");
  EXPECT_EQ(status(bare)["checks"]["archives"]["passed"], false);

  // An occurred exception counts until it is handled.
  auto occurred = client().post("/api/exception-records", {{"project_id", a}, {"exception_type", "甲方约谈"},
                                                           {"is_occurred", "是"}, {"occur_date", "2026-04-01"}});
  ASSERT_EQ(occurred.status, 200) << occurred.body;
  Json s = status(a);
  EXPECT_EQ(s["checks"]["exceptions"]["detail"], "尚有1项异常未处理");
  EXPECT_EQ(s["checks"]["exceptions"]["pending_names"], Json{"甲方约谈"});
  EXPECT_EQ(s["exception_summary"]["unhandled"], 1);

  // Partners: 10,000.00 in and out is settled, 0.005 left is settled, 500.00
  // by effect is not; an empty name is its own partner.
  partner(a, "张三", "来", 10000);
  partner(a, "张三", "往", 10000);
  // The padded name is trimmed and merged with the unpadded one, leaving 100.005 - 100 = 0.005.
  partner(a, " 王五 ", "收入", 100.005);
  partner(a, "王五", "支出", 100);
  // An empty name with the balance-increasing effect keeps 500 and appears under the placeholder
  // name.
  partner(a, "", "项目往来", 500, "增加余额");
  // This direction with no effect adds nothing, since the partner is not in the unsettled list.
  partner(a, "赵六", "其他", 800);
  s = status(a);
  EXPECT_EQ(s["checks"]["partner_transactions"]["detail"], "尚有1个往来对象余额未结清");
  // Only the unnamed partner remains unsettled, with balance 500.
  EXPECT_EQ(s["unsettled_partner_balances"], (Json::array({{{"account_name", "未填写往来对象"}, {"balance", 500.0}}})));
}

// A closable project with a negative balance closes and stores its snapshot; writes are then
// refused, reopening needs a remark, and the audit log holds one CLOSE and one REOPEN.
TEST_F(ClosureApi, CloseSnapshotReadOnlyAndReopen) {
  const int64_t a = closable("收口项目");
  // Nothing received and 2,000.00 deducted: the available balance is
  // -2,000.00, which does not block closure; no guarantee is held yet.
  auto deduction = client().post("/api/ledgers/deductions", {{"project_id", a}, {"record_date", "2026-05-01"},
                                                             {"deduction_type", "罚款"}, {"reason", "安全检查"},
                                                             {"amount", 2000}});
  ASSERT_EQ(deduction.status, 200) << deduction.body;
  Json s = status(a);
  EXPECT_EQ(s["can_close"], true);
  EXPECT_EQ(s["available_balance"], -2000.0);
  EXPECT_EQ(s["guarantee_balance"], 0.0);
  // The final settlement record is echoed in the check with its amount and period.
  EXPECT_EQ(s["checks"]["final_settlement"]["record"]["settlement_amount"], 980000.0);
  EXPECT_EQ(s["checks"]["final_settlement"]["record"]["settlement_period"], "竣工");

  auto closed = client().post(path(a, "/close"));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json["message"], "项目收口成功");
  EXPECT_EQ(closed.json["project_status"], "已收口");
  const Json snapshot = closed.json["closure_snapshot"];
  EXPECT_EQ(snapshot["version"], "V4");
  EXPECT_EQ(snapshot["project"]["project_name"], "收口项目");
  EXPECT_EQ(snapshot["operating_results"]["available_balance"], -2000.0);
  EXPECT_EQ(snapshot["checks"]["archives"]["detail"], "资料已齐全");

  s = status(a);
  EXPECT_EQ(s["is_closed"], true);
  // The closure record stores the same snapshot the close response returned.
  EXPECT_EQ(s["closure_record"]["snapshot"], snapshot);
  EXPECT_FALSE(s["closure_record"]["closed_at"].is_null());

  // Closing again changes nothing.
  auto again = client().post(path(a, "/close"));
  EXPECT_EQ(again.json["message"], "项目已经收口");

  // Every write on the closed project is refused with one message.
  const std::string closed_message = "项目已收口，请先撤销收口再修改";
  // Project update and delete, archive, exception, deduction, settlement and receipt writes all
  // meet the same refusal.
  std::vector<app::testing::HttpResult> writes = {
      client().put(path(a), Json{{"project_name", "改名"}, {"owner_unit_name", "甲方城投公司"}}),
      client().del(path(a)),
      client().post("/api/archive-records", {{"project_id", a}, {"document_name", "竣工图"}}),
      client().post("/api/exception-records", {{"project_id", a}, {"exception_type", "行政处罚"}}),
      client().post("/api/ledgers/deductions", {{"project_id", a}, {"record_date", "2026-05-02"},
                                                {"deduction_type", "罚款"}, {"reason", "x"}, {"amount", 1}}),
      client().post("/api/settlements/upstream", {{"project_id", a}, {"settlement_date", "2026-07-01"},
                                                  {"settlement_amount", 1}, {"settlement_node", "过程结算"}}),
      post_record({{"record_type", "upstream_receipt"}, {"project_id", a}, {"record_date", "2026-07-01"},
                   {"amount", 1}}),
  };
  for (const auto& w : writes) {
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(w.json["detail"], closed_message);
  }
  // The refused archive post added no row.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM archive_records WHERE project_id = ?", {a}), 4);

  // A remark of only a full-width space counts as blank; a body without remark fails validation
  // with 422.
  auto blank = client().post(path(a, "/reopen"), {{"remark", "　"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["detail"], "请填写撤销收口备注");
  EXPECT_EQ(client().post(path(a, "/reopen"), Json::object()).status, 422);

  // The remark is stored trimmed.
  auto reopened = client().post(path(a, "/reopen"), {{"remark", " 补录结算资料 "}});
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(reopened.json, (Json{{"id", a}, {"project_status", "在建"}, {"message", "项目收口已撤销，可以继续修改"}}));
  s = status(a);
  EXPECT_EQ(s["closure_record"]["last_reopen_remark"], "补录结算资料");
  EXPECT_EQ(s["is_closed"], false);

  // Reopening a project that is not closed is refused.
  auto not_closed = client().post(path(a, "/reopen"), {{"remark", "再次撤销"}});
  EXPECT_EQ(not_closed.status, 400);
  EXPECT_EQ(not_closed.json["detail"], "项目当前不是已收口状态");
  // The repeated close and the refused reopens wrote no audit rows.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_logs WHERE action IN ('CLOSE', 'REOPEN')"), 2);
}

// The snapshot keeps the VAT and total entries of the tax-burden target as
// they stood at closing. No management fee, so the project keeps the whole
// income: one special invoice out of 1,090,000 at 9 % is 1,000,000 of sales
// and 90,000 of VAT, all project-borne, plus surtax 90,000 x 12 % = 10,800.
//   VAT:   target 5 % of 1,000,000 = 50,000; 90,000 is 40,000 over.
//   total: target 10 % = 100,000; 90,000 + 10,800 = 100,800 is 800 over.
TEST_F(ClosureApi, SnapshotKeepsTheTaxBurdenTarget) {
  // The rates are set with SQL after closable(), and the invoice is inserted directly for the
  // project's owner unit.
  const int64_t a = closable("税负项目");
  exec("UPDATE projects SET management_fee_rate = 0, target_vat_burden_rate = 0.05, target_total_tax_rate = 0.1 "
       "WHERE id = ?",
       {a});
  exec("INSERT INTO upstream_invoices (project_id, invoice_date, owner_unit_id, invoice_type, amount_tax_included, "
       "tax_rate) VALUES (?, '2026-06-01', ?, '专票', 1090000, 0.09)",
       {a, owner_unit(a)});

  auto closed = client().post(path(a, "/close"));
  ASSERT_EQ(closed.status, 200) << closed.body;
  const Json results = closed.json["closure_snapshot"]["operating_results"];
  struct Expected {
    const char* key;
    double sales_base, current, current_rate, target_rate, target_amount, over_target;
  };
  // current_rate is current over the sales base: 90,000 / 1,000,000 = 0.09 and 100,800 / 1,000,000
  // = 0.1008.
  for (const Expected& e : {Expected{"vat_tax_burden", 1000000, 90000, 0.09, 0.05, 50000, 40000},
                            Expected{"comprehensive_tax_burden", 1000000, 100800, 0.1008, 0.1, 100000, 800}}) {
    const Json& entry = results[e.key];
    SCOPED_TRACE(e.key);
    EXPECT_EQ(entry["status"], "over_target");
    EXPECT_EQ(entry["sales_base_amount"], e.sales_base);
    EXPECT_EQ(entry["current_amount"], e.current);
    EXPECT_EQ(entry["current_rate"], e.current_rate);
    EXPECT_EQ(entry["target_rate"], e.target_rate);
    EXPECT_EQ(entry["target_amount"], e.target_amount);
    EXPECT_EQ(entry["over_target_amount"], e.over_target);
  }
  // For VAT, the action amount equals the over-target amount, 40,000.
  EXPECT_EQ(results["vat_tax_burden"]["action_amount"], 40000.0);
  // The snapshot is the one stored with the closure record.
  EXPECT_EQ(status(a)["closure_record"]["snapshot"], closed.json["closure_snapshot"]);
}

// Under company approval, close and reopen become pending requests, a second request of either
// kind is refused, and an approval from another member applies the change.
TEST_F(ClosureApi, ClosingAndReopeningUnderCompanyApproval) {
  const int64_t a = closable("确认收口项目");
  // A super administrator whose business role is "staff": project changes
  // wait for approval once the switch is on.
  auto staff_admin = app::testing::seed_member(server_, admin_.company_id, "staff", "company", "company_admin");
  auto approver = app::testing::seed_member(server_, admin_.company_id, "approver");
  require_confirmation();
  auto requester = as(staff_admin);
  auto reviewer = as(approver);

  // The close is held, and pending_approval_id shows the request while the project stays open.
  auto held = requester.post(path(a, "/close"));
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json["approval_required"], true);
  EXPECT_EQ(held.json["status"], "pending");
  EXPECT_EQ(held.json["message"], "已提交收口确认，确认通过后项目状态变为已收口");
  const int64_t request = held.json["approval_request_id"].get<int64_t>();
  EXPECT_EQ(status(a)["pending_approval_id"], request);
  EXPECT_EQ(status(a)["is_closed"], false);
  auto twice = requester.post(path(a, "/close"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.json["detail"], "该项目已有待确认的收口申请");

  auto approved = approve(reviewer, request);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json["status"], "approved");
  // object_id is the project id as text.
  EXPECT_EQ(approved.json["object_id"], std::to_string(a));
  Json s = status(a);
  EXPECT_EQ(s["is_closed"], true);
  EXPECT_EQ(s["pending_approval_id"], nullptr);
  EXPECT_FALSE(s["closure_record"]["snapshot"].is_null());

  // The reopen is held the same way, under pending_reopen_approval_id.
  auto reopen = requester.post(path(a, "/reopen"), {{"remark", "结算有误"}});
  ASSERT_EQ(reopen.status, 200) << reopen.body;
  EXPECT_EQ(reopen.json["message"], "已提交撤销收口确认，确认通过后恢复修改");
  const int64_t reopen_request = reopen.json["approval_request_id"].get<int64_t>();
  EXPECT_EQ(status(a)["pending_reopen_approval_id"], reopen_request);
  EXPECT_EQ(requester.post(path(a, "/reopen"), {{"remark", "再来"}}).json["detail"], "该项目已有待确认的撤销收口申请");
  ASSERT_EQ(approve(reviewer, reopen_request).status, 200);
  s = status(a);
  EXPECT_EQ(s["is_closed"], false);
  EXPECT_EQ(s["closure_record"]["last_reopen_remark"], "结算有误");
}

// Approving a held closure reruns the checks, so a change made in between makes the approval fail
// and the request stays pending.
TEST_F(ClosureApi, AnApprovedClosureRunsTheChecksAgain) {
  const int64_t a = closable("变动项目");
  auto staff_admin = app::testing::seed_member(server_, admin_.company_id, "staff", "company", "company_admin");
  require_confirmation();
  auto held = as(staff_admin).post(path(a, "/close"));
  ASSERT_EQ(held.status, 200) << held.body;
  // A document goes missing before the approval.
  archive(archive_id(a, "合同文件"), "未交回", "");
  auto approved = approve(client(), held.json["approval_request_id"].get<int64_t>());
  // The approval is refused with the current failure detail, and the project stays open.
  EXPECT_EQ(approved.status, 400) << approved.body;
  EXPECT_EQ(approved.json["detail"], "项目暂不能收口：尚有1项资料未交回");
  EXPECT_EQ(status(a)["is_closed"], false);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM approval_requests WHERE status = 'pending'"), 1);
}

// A staff_approver member gets 403 for both close and reopen.
TEST_F(ClosureApi, OnlyTheCompanyAdministratorClosesOrReopens) {
  const int64_t p = create_project("员工收口项目");
  const auto staff = app::testing::seed_member(server_, admin_.company_id, "staff_approver");
  auto c = server_.new_client();
  c.set_token(staff.token);
  for (const char* action : {"/close", "/reopen"}) {
    // The URL is built directly, and both requests carry a remark body.
    auto res = c.post("/api/projects/" + std::to_string(p) + action, Json{{"remark", "试图"}});
    EXPECT_EQ(res.status, 403) << action;
    EXPECT_EQ(res.json["detail"], "仅公司超级管理员可操作") << action;
  }
}
