// Archive and exception records: the fixed rows of a project, the summary,
// the checks of every change, and changes held for data confirmation.
#include "tests/api/lifecycle/lifecycle_fixture.h"

using app::Json;
using lifecycle_test::LifecycleApi;

namespace {

// Collects one field from each row in row order, so the order of a list endpoint can be compared
// with an expected array.
Json names(const Json& rows, const char* key) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r[key]);
  return out;
}

// Returns a copy of the first row whose field equals value, or JSON null when none matches; with
// duplicates the first one wins.
Json row_of(const Json& rows, const char* key, const std::string& value) {
  for (const auto& r : rows)
    if (r[key] == value) return r;
  return nullptr;
}

}  // namespace

// A new project gets four fixed archive rows, all unreturned, and five preset exception rows; the
// summary counts unreturned fixed documents, a returned document needs a date, and custom
// documents are appended, not counted, and may be deleted and added again.
TEST_F(LifecycleApi, NewProjectRowsAndTheSummary) {
  const int64_t a = create_project("资料项目");
  Json docs = archives(a);
  // The fixed rows come back in this order, before any custom rows.
  EXPECT_EQ(names(docs, "document_name"), (Json{"中标文件", "合同文件", "结算文件", "验收文件"}));
  for (const auto& d : docs) EXPECT_EQ(d["archive_status"], "未交回");
  // The summary counts fixed rows not yet returned: 4 at the start, 3 once the contract file is
  // returned.
  EXPECT_EQ(summary(a), "资料待补4项");
  Json ex = exceptions(a);
  EXPECT_EQ(names(ex, "exception_type"), (Json{"行政处罚", "甲方约谈", "公司仲裁", "公司诉讼", "农民工账户冻结"}));
  for (const auto& e : ex) {
    EXPECT_EQ(e["is_occurred"], "否");
    EXPECT_EQ(e["is_handled"], "否");
  }

  const std::string contract = "/api/archive-records/" + std::to_string(archive_id(a, "合同文件"));
  // Returned without received_date is refused with 400, and the summary stays at 4.
  auto no_date = client().put(contract, {{"archive_status", "已交回"}});
  EXPECT_EQ(no_date.status, 400);
  EXPECT_EQ(no_date.json["detail"], "已交回资料必须填写登记日期");
  auto returned = client().put(contract, {{"archive_status", "已交回"}, {"received_date", "2026-05-10"}, {"is_original", "是"}});
  ASSERT_EQ(returned.status, 200) << returned.body;
  EXPECT_EQ(returned.json["message"], "资料归档已更新");
  EXPECT_EQ(summary(a), "资料待补3项");
  EXPECT_EQ(row_of(archives(a), "document_name", "合同文件")["received_date"], "2026-05-10");

  // Custom documents come after the fixed ones and do not count in the summary;
  // a non-returned status stores no date.
  auto custom = client().post("/api/archive-records", {{"project_id", a}, {"document_name", " 竣工图 "},
                                                       {"received_date", "2026-05-01"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.json["message"], "资料已新增");
  docs = archives(a);
  // Index 4 is the first position after the four fixed rows.
  EXPECT_EQ(docs[4]["document_name"], "竣工图");
  EXPECT_EQ(docs[4]["received_date"], nullptr);
  // Still 3: the unreturned custom document is not counted.
  EXPECT_EQ(summary(a), "资料待补3项");
  // dump() turns the numeric id into its decimal text for the URL.
  auto removed = client().del("/api/archive-records/" + custom.json["id"].dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["message"], "资料记录已删除");
  // Deleting the custom row leaves only the four fixed rows.
  EXPECT_EQ(archives(a).size(), 4u);
  // A deleted custom document may be added again.
  EXPECT_EQ(client().post("/api/archive-records", {{"project_id", a}, {"document_name", "竣工图"}}).status, 200);
}

// Each refusal in the table is sent in turn, then the rows and summary are checked to be as a new
// project has them.
TEST_F(LifecycleApi, ArchiveRefusalsChangeNothing) {
  const int64_t a = create_project("资料校验项目");
  const std::string fixed = "/api/archive-records/" + std::to_string(archive_id(a, "中标文件"));
  struct Case {
    std::string method, url;
    Json body;
    int status;
    std::string detail;
  };
  // A full-width space counts as a blank name, and a different name that the server treats as an
  // existing fixed document is refused as a duplicate; id 999999 is taken to be absent.
  const Case cases[] = {
      {"POST", "/api/archive-records", {{"project_id", a}, {"document_name", "　"}}, 400, "资料名称不能为空"},
      {"POST", "/api/archive-records", {{"project_id", a}, {"document_name", "图纸"}, {"archive_status", "已归档"}},
       400, "资料归档状态不支持"},
      {"POST", "/api/archive-records", {{"project_id", a}, {"document_name", "图纸"}, {"archive_status", "已交回"}},
       400, "已交回资料必须填写登记日期"},
      {"POST", "/api/archive-records", {{"project_id", a}, {"document_name", "合同文件"}}, 400, "资料名称已存在"},
      {"POST", "/api/archive-records", {{"project_id", a}, {"document_name", "中标通知书"}}, 400, "资料名称已存在"},
      {"POST", "/api/archive-records", {{"project_id", 999999}, {"document_name", "图纸"}}, 404, "项目不存在"},
      {"PUT", "/api/archive-records/999999", {{"archive_status", "不适用"}}, 404, "资料记录不存在"},
      {"PUT", fixed, {{"archive_status", "不适用"}, {"document_name", "改名资料"}}, 400, "固定资料不能修改名称"},
      {"PUT", fixed, {{"archive_status", "待定"}}, 400, "资料归档状态不支持"},
      {"DELETE", fixed, nullptr, 400, "固定资料不能删除"},
      {"DELETE", "/api/archive-records/999999", nullptr, 404, "资料记录不存在"},
  };
  // The method string selects the call; DELETE cases send no body.
  for (const auto& c : cases) {
    auto res = c.method == "POST" ? client().post(c.url, c.body)
               : c.method == "PUT" ? client().put(c.url, c.body)
                                   : client().del(c.url);
    EXPECT_EQ(res.status, c.status) << c.url << " " << c.body.dump() << " " << res.body;
    EXPECT_EQ(res.json["detail"], c.detail) << c.body.dump();
  }
  // A missing document_name fails body validation with 422 instead of a 400 refusal.
  auto missing = client().post("/api/archive-records", {{"project_id", a}});
  EXPECT_EQ(missing.status, 422);
  // No refusal left a trace: four rows, all unreturned, and the summary still at 4.
  for (const auto& d : archives(a)) EXPECT_EQ(d["archive_status"], "未交回");
  EXPECT_EQ(archives(a).size(), 4u);
  EXPECT_EQ(summary(a), "资料待补4项");
}

// Saving by type updates the preset row instead of adding one; a not-occurred save clears its
// data; a custom type is appended, may not take a type another row holds, and may be deleted while
// a preset may not.
TEST_F(LifecycleApi, ExceptionSavesOneRowPerType) {
  const int64_t a = create_project("异常项目");
  // The preset row id is captured to show that the save below updates this row.
  const int64_t lawsuit = row_of(exceptions(a), "exception_type", "公司诉讼")["id"].get<int64_t>();
  // The older name updates the preset row; amounts are kept to the cent,
  // half up.
  auto saved = client().post("/api/exception-records",
                             {{"project_id", a}, {"exception_type", "公司被起诉"}, {"occur_date", "2026-04-02"},
                              {"company_penalty_amount", 1000.555}, {"proposed_penalty_amount", "200.1"},
                              {"description", "工程款纠纷"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The response id is the preset row id, so the save updated that row and the count stays at 5.
  EXPECT_EQ(saved.json, (Json{{"id", lawsuit}, {"message", "异常情况已保存"}}));
  Json row = row_of(exceptions(a), "exception_type", "公司诉讼");
  // is_occurred is not sent, yet it reads 是 after this save.
  EXPECT_EQ(row["is_occurred"], "是");
  // 1000.555 rounds half up to 1000.56, and the string "200.1" is accepted as an amount.
  EXPECT_EQ(row["company_penalty_amount"], 1000.56);
  EXPECT_EQ(row["proposed_penalty_amount"], 200.1);
  EXPECT_EQ(exceptions(a).size(), 5u);

  // A not-occurred exception keeps no amount, date or text.
  auto cleared = client().put("/api/exception-records/" + std::to_string(lawsuit),
                              {{"project_id", a}, {"exception_type", "公司诉讼"}, {"is_occurred", "否"},
                               {"is_handled", "是"}, {"company_penalty_amount", 500}, {"occur_date", "2026-04-03"}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json["message"], "异常情况已更新");
  row = row_of(exceptions(a), "exception_type", "公司诉讼");
  EXPECT_EQ(row["company_penalty_amount"], 0.0);
  EXPECT_EQ(row["occur_date"], nullptr);
  EXPECT_EQ(row["description"], nullptr);
  EXPECT_EQ(row["is_handled"], "否");

  // A custom type follows the presets and may be deleted; a preset may not.
  auto custom = client().post("/api/exception-records", {{"project_id", a}, {"exception_type", "材料被扣"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  // Index 5 is the first place after the five presets.
  EXPECT_EQ(exceptions(a)[5]["exception_type"], "材料被扣");
  const std::string custom_url = "/api/exception-records/" + custom.json["id"].dump();
  // A type another row holds is refused.
  auto clash = client().put(custom_url, {{"project_id", a}, {"exception_type", "行政处罚"}});
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.json["detail"], "异常类型已存在");
  auto removed = client().del(custom_url);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["message"], "异常记录已删除");
  // The preset may not be deleted; with the custom row gone the count is back to 5.
  auto preset = client().del("/api/exception-records/" + std::to_string(lawsuit));
  EXPECT_EQ(preset.status, 400);
  EXPECT_EQ(preset.json["detail"], "预设异常不能删除");
  EXPECT_EQ(exceptions(a).size(), 5u);
}

// Each case overrides one key of a valid body; none may change the exception rows.
TEST_F(LifecycleApi, ExceptionRefusalsChangeNothing) {
  const int64_t a = create_project("异常校验项目");
  const Json before = exceptions(a);
  const Json base = {{"project_id", a}, {"exception_type", "行政处罚"}};
  struct Case {
    Json extra;
    std::string detail;
  };
  const Case cases[] = {
      {{{"exception_type", " "}}, "异常类型不能为空"},
      {{{"is_occurred", "可能"}}, "是否发生只能选择是或否"},
      {{{"is_handled", "Y"}}, "是否处理完成只能选择是或否"},
      {{{"company_penalty_amount", -0.01}}, "公司被罚款金额不能小于0"},
      {{{"proposed_penalty_amount", -1}}, "罚款金额不能小于0"},
      {{{"company_penalty_amount", "12abc"}}, "金额格式不正确"},
  };
  for (const auto& c : cases) {
    Json body = base;
    // Keys of extra are copied over a fresh copy of base, so each case differs from the valid body
    // by one field.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) body[it.key()] = it.value();
    auto res = client().post("/api/exception-records", body);
    // Either 400 or 422 is accepted, and the detail is checked only on 400.
    EXPECT_EQ(res.status == 400 || res.status == 422, true) << body.dump() << " " << res.body;
    if (res.status == 400) EXPECT_EQ(res.json["detail"], c.detail) << body.dump();
  }
  // Updating an absent id gives 404.
  auto missing = client().put("/api/exception-records/999999", base);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["detail"], "异常记录不存在");
  // The whole list equals the one read before the refusals.
  EXPECT_EQ(exceptions(a), before);
}

// With confirmation on for archives and exceptions, a staff member's changes are validated first
// and then filed as approval requests; nothing changes until an approval, the closure status shows
// the waiting drafts, approval applies a change and a rejection leaves the row as it was.
TEST_F(LifecycleApi, ChangesHeldForDataConfirmation) {
  const int64_t a = create_project("确认资料项目");
  auto staff = app::testing::seed_member(server_, admin_.company_id, "staff");
  // Confirmation is required for the archives and exceptions modules only.
  require_confirmation({"archives", "exceptions"});
  auto as_staff = as(staff);

  // A held create is checked first: nothing is filed for a missing project or
  // a bad body.
  EXPECT_EQ(as_staff.post("/api/archive-records", {{"project_id", 999999}, {"document_name", "图纸"}}).status, 404);
  EXPECT_EQ(as_staff.post("/api/archive-records", {{"project_id", a}, {"document_name", " "}}).json["detail"],
            "资料名称不能为空");
  // Neither invalid request filed an approval request.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM approval_requests"), 0);

  auto held = as_staff.post("/api/archive-records", {{"project_id", a}, {"document_name", "竣工图"}});
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json["approval_required"], true);
  EXPECT_EQ(held.json["message"], "已提交数据确认，确认通过后生效");
  const int64_t create_request = held.json["approval_request_id"].get<int64_t>();
  const int64_t contract = archive_id(a, "合同文件");
  auto held_update = as_staff.put("/api/archive-records/" + std::to_string(contract),
                                  {{"archive_status", "已交回"}, {"received_date", "2026-05-10"}});
  ASSERT_EQ(held_update.status, 200) << held_update.body;
  auto held_exception = as_staff.post("/api/exception-records", {{"project_id", a}, {"exception_type", "甲方约谈"},
                                                                 {"occur_date", "2026-04-01"}});
  ASSERT_EQ(held_exception.status, 200) << held_exception.body;
  // Held changes leave the rows alone: still four rows and a summary of 4.
  EXPECT_EQ(archives(a).size(), 4u);
  EXPECT_EQ(summary(a), "资料待补4项");
  EXPECT_EQ(app::db::fetch_one("SELECT title FROM approval_requests WHERE id = ?", {create_request},
                               server_.database_path())
                ->get_text("title"),
            "新增归档资料");

  // The closure status shows what waits: a draft row first, the changed row
  // marked.
  Json s = status(a);
  // A draft row has the id "approval-" plus its request id and is listed first.
  EXPECT_EQ(s["archives"][0]["id"], "approval-" + std::to_string(create_request));
  EXPECT_EQ(s["archives"][0]["status"], "待确认");
  EXPECT_EQ(s["archives"][0]["document_name"], "竣工图");
  EXPECT_EQ(row_of(s["archives"], "document_name", "合同文件")["status"], "修改待确认");
  EXPECT_EQ(s["exceptions"][0]["approval_draft"], true);
  EXPECT_EQ(s["exceptions"][0]["business_status"], "已发生未处理");
  EXPECT_EQ(s["exceptions"][0]["registered_at"], "2026-04-01");

  // Approving the create adds a fifth row, and approving the update returns the contract file, so
  // the summary drops to 3.
  ASSERT_EQ(approve(client(), create_request).status, 200);
  ASSERT_EQ(approve(client(), held_update.json["approval_request_id"].get<int64_t>()).status, 200);
  auto rejected = client().post("/api/company/approval-requests/" + held_exception.json["approval_request_id"].dump() +
                                "/reject", {{"comment", "日期不对"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(archives(a).size(), 5u);
  EXPECT_EQ(summary(a), "资料待补3项");
  s = status(a);
  EXPECT_EQ(s["exceptions"][0]["status"], "已退回");
  EXPECT_EQ(s["exceptions"][0]["status_tone"], "red");
  EXPECT_EQ(s["exceptions"][0]["review_comment"], "日期不对");
  // The rejected exception was never applied, so its preset row still reads not occurred.
  EXPECT_EQ(row_of(exceptions(a), "exception_type", "甲方约谈")["is_occurred"], "否");
}
