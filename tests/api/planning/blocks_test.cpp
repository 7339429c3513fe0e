// The block planner through its routes: importing a bill with its heading
// tree, cutting blocks at the depth, manual blocks, schemes and assignments
// (all or nothing), the workbook preview and confirmation, the read views
// and the CSV file; every refusal with its status and message, changing
// nothing.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/paths.h"
#include "app/db/database.h"
#include "tests/services/planning/zip_builder.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestClient;
using app::testing::TestServer;

namespace {

// Builds a heading row; an empty item_code is sent when no code is given.
Json heading(int no, const std::string& name, int level, const std::string& code = "") {
  return {{"row_no", no}, {"row_type", "heading"}, {"item_name", name}, {"heading_level", level}, {"item_code", code}};
}
// Builds an item line; the price is the upstream unit price including tax, and the unit defaults
// to "m3".
Json line(int no, const std::string& name, double qty, double price, const std::string& unit = "m3") {
  return {{"row_no", no}, {"row_type", "item"}, {"item_name", name}, {"quantity", qty},
          {"upstream_unit_price_tax_included", price}, {"unit", unit}};
}

// A bill with a line before the first heading, headings of levels 1-3 and a
// note row. Sort orders: 1 line, 2 h1, 3 h2, 4 line, 5 h3, 6 line, 7 note,
// 8 line, 9 h2, 10 line, 11 line.
Json bill() {
  // Amounts per line: 500, 1250, 100.05, 100.05, 1000.01 and 1000.01. The first line comes before
  // any heading, so it lands in the ungrouped block.
  return Json::array({line(2, "临时设施", 1, 500, "项"), heading(3, "土建工程", 1, "一"), heading(4, "基础", 2, "1"),
                      line(5, "挖土方", 100, 12.5), heading(6, "垫层", 3, "1.1"), line(7, "C15垫层", 10.005, 10),
                      Json{{"row_no", 8}, {"row_type", "note"}, {"item_name", "说明"}}, line(9, "回填", 3, 33.35),
                      heading(10, "主体", 2, "2"), line(11, "砌墙", 20, 50.0005), line(12, "抹灰", 1, 1000.01)});
}

// Each test gets a new server, a company admin and one project. base_ is the planning route prefix
// for that project.
class PlanningBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app::testing::seed_company_admin(server_);
    client_ = server_.new_client();
    client_.set_token(admin_.token);
    auto res = client_.post("/api/projects", Json{{"project_name", "一号楼"}, {"owner_unit_name", "业主甲"}});
    ASSERT_EQ(res.status, 200) << res.body;
    pid_ = res.json["id"];
    base_ = "/api/planning/" + std::to_string(pid_);
  }
  // With replace left false, importing into a project that already has a bill is refused with 409.
  app::testing::HttpResult import(const Json& rows, bool replace = false) {
    return client_.post(base_ + "/blocks/import", Json{{"rows", rows}, {"replace", replace}});
  }
  Json blocks() { return client_.get(base_ + "/blocks").json; }
  // Returns JSON null when no block has that name, so tests can compare the result with nullptr.
  Json block_named(const std::string& name) {
    for (const auto& b : blocks()) {
      if (b["block_name"] == name) return b;
    }
    return nullptr;
  }
  // Returns 0 and records a test failure if the scheme cannot be created.
  int64_t scheme(const std::string& name, const std::string& type, double rate = 0.09) {
    auto res = client_.post(base_ + "/block-schemes", Json{{"scheme_name", name}, {"scheme_type", type}, {"tax_rate", rate}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json.value("id", int64_t{0});
  }
  // The ratio is sent as null unless given; "ratio" mode is refused without one.
  app::testing::HttpResult assign(const Json& keys, int64_t scheme_id, const std::string& mode = "upstream",
                                  Json ratio = nullptr) {
    return client_.post(base_ + "/blocks/assign-batch",
                        Json{{"block_keys", keys}, {"scheme_id", scheme_id}, {"pricing_mode", mode}, {"pricing_ratio", ratio}});
  }
  // Builds a text snapshot of the blocks, block items, assignments, depth and reserve, and the
  // source item count, one line per query ordered by id. Equal snapshots before and after a
  // refused call show that nothing changed.
  std::string plan_state() {
    app::db::Connection c(server_.database_path());
    std::string out;
    for (const char* sql : {"SELECT block_key || '=' || upstream_total || '@' || sort_order FROM v4_planning_blocks ORDER BY id",
                            "SELECT block_id || ':' || source_item_id FROM v4_planning_block_items ORDER BY id",
                            "SELECT block_id || '>' || planned_amount FROM v4_planning_block_assignments ORDER BY id",
                            "SELECT planning_depth || '/' || mechanical_reserve_amount FROM v4_planning_projects",
                            "SELECT COUNT(*) FROM v4_planning_source_items"}) {
      for (const auto& r : c.fetch_all(sql)) out += r[0].as_text() + ";";
      out += "\n";
    }
    return out;
  }
  // A reply with no "detail" compares as "", so a refusal must carry the exact message.
  void expect_refused(const app::testing::HttpResult& res, int status, const std::string& detail) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.json.value("detail", ""), detail) << res.body;
  }
  TestServer server_;
  app::testing::SeededPerson admin_;
  // This placeholder client is replaced in SetUp by one that has the admin token.
  TestClient client_{"127.0.0.1", 0};
  int64_t pid_ = 0;
  std::string base_;
};

}  // namespace

TEST_F(PlanningBlocks, ImportBuildsTheTreeAndCutsBlocksAtDepthTwo) {
  auto res = import(bill());
  ASSERT_EQ(res.status, 200) << res.body;
  // 500 + 1250 + 100.05 (10.005 x 10 = 100.05) + 100.05 + 1000.01 (20 x 50.0005) + 1000.01
  EXPECT_DOUBLE_EQ(res.json["source_amount"], 3950.12);
  // Nothing is assigned yet, so the whole bill is unassigned.
  EXPECT_DOUBLE_EQ(res.json["unassigned_amount"], 3950.12);
  EXPECT_EQ(res.json["mechanical_reserve_amount"], 0.0);

  Json b = blocks();
  // At the default depth of 2 there are three blocks: the ungrouped line, 基础 and 主体.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["block_name"], "未分组区域");
  EXPECT_EQ(b[0]["block_kind"], "unassigned");
  EXPECT_EQ(b[0]["block_key"], "ungrouped:" + std::to_string(pid_));
  EXPECT_EQ(b[1]["block_name"], "基础");  // the level-3 lines fall into their level-2 heading's block
  EXPECT_EQ(b[1]["hierarchy_path"], "土建工程 / 基础");
  // 基础 holds 挖土方, C15垫层 and 回填: 1250 + 100.05 + 100.05 = 1450.1. Its sort_order 4 is that of its
  // first line.
  EXPECT_EQ(b[1]["item_count"], 3);
  EXPECT_DOUBLE_EQ(b[1]["upstream_total"], 1450.1);
  EXPECT_EQ(b[1]["sort_order"], 4);
  EXPECT_TRUE(b[1]["scheme_id"].is_null());
  EXPECT_EQ(b[2]["block_name"], "主体");
  // 1000.01 + 1000.01.
  EXPECT_DOUBLE_EQ(b[2]["upstream_total"], 2000.02);
  EXPECT_EQ(b[2]["items"][1]["item_name"], "抹灰");

  Json tree = client_.get(base_ + "/source-tree").json;
  EXPECT_EQ(tree["planning_depth"], 2);
  EXPECT_EQ(tree["max_heading_level"], 3);
  // There is one root, the level-1 heading. Its 3450.12 is the bill's 3950.12 less the 500
  // ungrouped line.
  ASSERT_EQ(tree["nodes"].size(), 1u);
  const Json& root = tree["nodes"][0];
  EXPECT_EQ(root["item_count"], 5);
  EXPECT_DOUBLE_EQ(root["upstream_amount"], 3450.12);
  // The root sits above the planning depth, so it owns no block and has an empty key.
  EXPECT_EQ(root["block_key"], "");
  ASSERT_EQ(root["children"].size(), 2u);
  EXPECT_EQ(root["children"][1]["hierarchy_path"], "土建工程 / 主体");  // parent is the level-1 heading
  EXPECT_EQ(root["children"][0]["block_key"], b[1]["block_key"]);
  // The level-3 heading 垫层 holds C15垫层 and 回填.
  EXPECT_EQ(root["children"][0]["children"][0]["item_count"], 2);

  Json rows = client_.get(base_ + "/source-rows").json;
  ASSERT_EQ(rows.size(), 10u);  // the note row is not stored
  EXPECT_EQ(rows[0]["row_type"], "item");
  // The line before the first heading has no hierarchy path.
  EXPECT_TRUE(rows[0]["hierarchy_path"].is_null());
  EXPECT_EQ(rows[4]["row_type"], "heading");
  EXPECT_EQ(rows[4]["hierarchy_path"], "土建工程 / 基础 / 垫层");
  // The index counts stored rows, but sort_order and row_no still count the dropped note row, so
  // 回填 is at index 6 with sort_order 8 and row_no 9.
  EXPECT_EQ(rows[6]["sort_order"], 8);
  EXPECT_EQ(rows[6]["row_no"], 9);
}

// A bill is imported first, so each refusal has something it could break.
TEST_F(PlanningBlocks, ImportRefusalsChangeNothing) {
  ASSERT_EQ(import(bill()).status, 200);
  const std::string before = plan_state();
  struct Case {
    Json rows;
    bool replace;
    int status;
    const char* detail;
  };
  // Every case except the last sends replace=true, so it gets past the 409 check and reaches the
  // row checks. A bill with headings but no item lines is refused with the item-line message.
  const std::vector<Case> cases = {
      {Json::array({heading(2, "只有标题", 1)}), true, 400, "清单项目名称、工程量或对上含税单价不合法"},
      {Json::array({line(2, "  ", 1, 1)}), true, 400, "清单项目名称、工程量或对上含税单价不合法"},
      {Json::array({line(2, "挖土", -1, 1)}), true, 400, "清单项目名称、工程量或对上含税单价不合法"},
      {Json::array({line(2, "挖土", 1, -0.01)}), true, 400, "清单项目名称、工程量或对上含税单价不合法"},
      {Json::array({heading(2, "", 1), line(3, "挖土", 1, 1)}), true, 400, "标题名称不能为空，标题层级必须大于0"},
      {Json::array({Json{{"row_no", 2}, {"row_type", "heading"}, {"item_name", "无级别"}}, line(3, "挖土", 1, 1)}), true,
       400, "标题名称不能为空，标题层级必须大于0"},
      {Json::array({line(2, "挖土", 1, 1)}), false, 409, "当前项目已有清单，请确认替换后再导入"},
  };
  for (const auto& c : cases) expect_refused(import(c.rows, c.replace), c.status, c.detail);
  // None of the refused imports changed the plan.
  EXPECT_EQ(plan_state(), before);
}

TEST_F(PlanningBlocks, ReplaceStartsOverButKeepsDepthReserveAndMaterials) {
  ASSERT_EQ(import(bill()).status, 200);
  ASSERT_EQ(client_.put(base_ + "/planning-depth", Json{{"planning_depth", 1}}).status, 200);
  ASSERT_EQ(client_.put(base_ + "/mechanical-reserve", Json{{"amount", 2.675}}).json["amount"], 2.67);
  // This scheme has to be gone after the replacing import.
  scheme("劳务一", "labor");
  {
    app::db::Connection c(server_.database_path());
    // The material row goes straight into the table because the import must keep it.
    c.execute("INSERT INTO v4_planning_material_items (project_id, material_name, tax_included_total_price) VALUES (?, '钢筋', 4200)",
              {pid_});
  }
  auto res = import(Json::array({heading(2, "新", 1), line(3, "挖土", 2, 10)}), true);
  ASSERT_EQ(res.status, 200) << res.body;
  // 2 x 10 = 20.
  EXPECT_EQ(res.json["source_amount"], 20.0);
  EXPECT_EQ(res.json["material_amount"], 4200.0);
  EXPECT_EQ(res.json["mechanical_reserve_amount"], 2.67);  // 2.675 (binary 2.67499..) stored as sent, shown rounded
  EXPECT_EQ(client_.get(base_ + "/source-tree").json["planning_depth"], 1);
  EXPECT_EQ(client_.get(base_ + "/block-schemes").json.size(), 0u);
  // The new bill has no line before its heading, so there is no ungrouped block, only 新.
  EXPECT_EQ(blocks().size(), 1u);
}

TEST_F(PlanningBlocks, DepthChangesRecutAndAreRefusedWhileAssigned) {
  ASSERT_EQ(import(bill()).status, 200);
  // Only depths 1 to 3 are accepted.
  expect_refused(client_.put(base_ + "/planning-depth", Json{{"planning_depth", 4}}), 400, "策划深度只能为一级、二级或三级");
  auto deeper = client_.put(base_ + "/planning-depth", Json{{"planning_depth", 3}});
  ASSERT_EQ(deeper.status, 200) << deeper.body;
  // 未分组区域, 基础 (挖土方), 垫层 (C15垫层 and 回填), 主体
  ASSERT_EQ(blocks().size(), 4u);
  // At depth 3 the level-3 heading 垫层 becomes its own block.
  EXPECT_EQ(blocks()[2]["item_count"], 2);
  auto shallow = client_.put(base_ + "/planning-depth", Json{{"planning_depth", 1}});
  ASSERT_EQ(shallow.status, 200);
  // At depth 1 everything under 土建工程 merges; only the ungrouped block stays beside it.
  ASSERT_EQ(blocks().size(), 2u);

  const int64_t s = scheme("专业一", "professional");
  ASSERT_EQ(assign(Json::array({block_named("土建工程")["block_key"]}), s).status, 200);
  const std::string before = plan_state();
  // While any block is assigned, depth changes are refused with 409, and the snapshot shows no
  // recut happened.
  expect_refused(client_.put(base_ + "/planning-depth", Json{{"planning_depth", 2}}), 409,
                 "已有清单块分配，请先释放全部规划块后再调整策划深度");
  EXPECT_EQ(plan_state(), before);
}

// A bill with no headings keeps the default depth of 2, and changing it is refused.
TEST_F(PlanningBlocks, DepthNeedsAHeadingTree) {
  ASSERT_EQ(import(Json::array({line(2, "挖土", 1, 1), line(3, "回填", 2, 1)})).status, 200);
  expect_refused(client_.put(base_ + "/planning-depth", Json{{"planning_depth", 3}}), 409,
                 "当前清单没有标题树，重新导入Excel后才能调整策划深度");
  EXPECT_EQ(client_.get(base_ + "/source-tree").json["planning_depth"], 2);
}

TEST_F(PlanningBlocks, ManualBlocksSplitRunsOfOneUnassignedBlock) {
  ASSERT_EQ(import(bill()).status, 200);
  Json rows = client_.get(base_ + "/source-rows").json;
  // Line ids are taken from the blocks' item lists, which hold only item lines.
  std::map<std::string, int64_t> id;  // line name -> id
  for (const auto& r : client_.get(base_ + "/blocks").json) {
    for (const auto& i : r["items"]) id[i["item_name"]] = i["id"];
  }
  auto manual = [&](const std::string& name, const std::vector<int64_t>& ids) {
    return client_.post(base_ + "/manual-blocks", Json{{"block_name", name}, {"source_item_ids", ids}});
  };
  const std::string before = plan_state();
  expect_refused(manual(" ", {id["挖土方"]}), 400, "请填写手工块名称并选择清单项");
  expect_refused(manual("a", {}), 400, "请填写手工块名称并选择清单项");
  // One unknown id among valid ones fails the whole request with 404.
  expect_refused(manual("a", {id["挖土方"], 999999}), 404, "存在不存在的清单项");
  // A heading between two lines breaks the run, and so does a skipped note row.
  expect_refused(manual("a", {id["挖土方"], id["C15垫层"]}), 400, "手工块只能从同一未规划块中连续选择清单项");
  expect_refused(manual("a", {id["C15垫层"], id["回填"]}), 400, "手工块只能从同一未规划块中连续选择清单项");
  // 回填 and 砌墙 lie in different blocks with a heading between them.
  expect_refused(manual("a", {id["回填"], id["砌墙"]}), 400, "手工块只能从同一未规划块中连续选择清单项");
  EXPECT_EQ(plan_state(), before);

  // The name is trimmed. The key is "manual:", the project id, the sort_order of the first chosen
  // line (10 for 砌墙) and the name.
  auto res = manual(" 抹灰/外墙 ", {id["砌墙"]});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string key = res.json["block_key"];
  EXPECT_EQ(key, "manual:" + std::to_string(pid_) + ":10:抹灰/外墙");
  Json b = blocks();
  // The manual block sorts at 10, before what is left of 主体, which now starts at 11.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2]["block_key"], key);
  EXPECT_EQ(b[2]["block_kind"], "manual");
  // 20 x 50.0005 = 1000.01.
  EXPECT_DOUBLE_EQ(b[2]["upstream_total"], 1000.01);
  EXPECT_EQ(b[3]["block_name"], "主体");
  EXPECT_EQ(b[3]["sort_order"], 11);  // the rest of the block now starts at its remaining line
  EXPECT_DOUBLE_EQ(b[3]["upstream_total"], 1000.01);

  // Splitting the same line again under the same name would repeat the key.
  expect_refused(manual("抹灰/外墙", {id["砌墙"]}), 409, "手工块名称已存在");
  // Moving the last line out of a block removes the emptied block.
  ASSERT_EQ(manual("最后", {id["抹灰"]}).status, 200);
  // 主体 no longer exists after its last line moved out.
  EXPECT_EQ(block_named("主体"), nullptr);

  // A key with "/" is released through the path.
  const int64_t s = scheme("劳务", "labor");
  ASSERT_EQ(assign(Json::array({key}), s).status, 200);
  // A line in an assigned block cannot be split out again.
  expect_refused(manual("再拆", {id["砌墙"]}), 409, "已规划的清单块不能再拆分");
  // The name part of the key is percent-encoded, so its "/" stays inside one path segment. A
  // successful release returns 204.
  EXPECT_EQ(client_.del(base_ + "/blocks/manual:" + std::to_string(pid_) + ":10:%E6%8A%B9%E7%81%B0%2F%E5%A4%96%E5%A2%99/assignment").status, 204);
}

TEST_F(PlanningBlocks, AssignmentsAreAllOrNothingAndPricedByRatio) {
  // Each block has one line: 甲 100.05, 乙 1000.01 and 丙 10.
  ASSERT_EQ(import(Json::array({heading(2, "甲", 1), line(3, "a", 1, 100.05), heading(4, "乙", 1), line(5, "b", 1, 1000.01),
                                heading(6, "丙", 1), line(7, "c", 1, 10)}))
                .status,
            200);
  const std::string k1 = block_named("甲")["block_key"], k2 = block_named("乙")["block_key"],
                    k3 = block_named("丙")["block_key"];
  const int64_t labor = scheme("劳务", "labor"), pro = scheme("专业", "professional");

  // Refused in turn: an empty key list, an unknown pricing mode, ratio mode with no ratio, a
  // negative ratio, an unknown scheme, and one unknown key among valid ones.
  expect_refused(assign(Json::array(), labor), 400, "请选择清单块和计价方式");
  expect_refused(assign(Json::array({k1}), labor, "fixed"), 400, "请选择清单块和计价方式");
  expect_refused(assign(Json::array({k1}), labor, "ratio"), 400, "比例计价参数不合法");
  expect_refused(assign(Json::array({k1}), labor, "ratio", -0.1), 400, "比例计价参数不合法");
  expect_refused(assign(Json::array({k1}), 999999), 404, "分包方案不存在");
  expect_refused(assign(Json::array({k1, "heading:999999"}), labor), 404, "存在不存在的清单块");

  auto res = assign(Json::array({k1, k1}), labor, "ratio", 0.5);  // a repeated key counts once
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["labor_amount"], 50.02);  // 100.05 x 0.5 lies just below 50.025
  const std::string before = plan_state();
  // k1 is already assigned, so the whole batch is refused and k2 and k3 stay unassigned.
  expect_refused(assign(Json::array({k2, k3, k1}), pro), 409, "已规划的清单块需先释放");
  EXPECT_EQ(plan_state(), before);

  res = assign(Json::array({k2}), pro, "ratio", 0.85);
  // 1000.01 x 0.85 = 850.0085, shown as 850.01.
  EXPECT_EQ(res.json["professional_amount"], 850.01);
  res = assign(Json::array({k3}), pro);
  // Upstream mode plans the full 10, so the total is 850.01 + 10 = 860.01 and nothing is left
  // unassigned.
  EXPECT_EQ(res.json["professional_amount"], 860.01);
  EXPECT_EQ(res.json["unassigned_amount"], 0.0);
  Json b = block_named("乙");
  EXPECT_EQ(b["scheme_name"], "专业");
  EXPECT_EQ(b["pricing_ratio"], 0.85);
  // Upstream-priced blocks store no ratio.
  EXPECT_TRUE(block_named("丙")["pricing_ratio"].is_null());

  Json schemes = client_.get(base_ + "/block-schemes").json;
  // Schemes are listed in creation order, so index 1 is 专业 with both of its blocks.
  EXPECT_EQ(schemes[1]["block_count"], 2);
  EXPECT_EQ(schemes[1]["planned_amount"], 860.01);

  // A scheme that still has blocks cannot be deleted; its blocks must be released first.
  expect_refused(client_.del(base_ + "/block-schemes/" + std::to_string(pro)), 409, "该方案已有清单块，请先释放后再删除");
  EXPECT_EQ(client_.del(base_ + "/blocks/" + k2 + "/assignment").status, 204);
  // Releasing the same block twice returns 404 the second time.
  expect_refused(client_.del(base_ + "/blocks/" + k2 + "/assignment"), 404, "该清单块尚未安排");
  // The released 乙 returns its 1000.01 to the unassigned total.
  EXPECT_EQ(client_.get(base_ + "/block-overview").json["unassigned_amount"], 1000.01);
}

TEST_F(PlanningBlocks, SchemesAreCheckedAndScopedToTheProject) {
  // An unknown type, a blank name, and a tax rate above 1 or below 0 all get the same 400.
  for (const Json& body : {Json{{"scheme_name", "a"}, {"scheme_type", "other"}},
                           Json{{"scheme_name", "  "}, {"scheme_type", "labor"}},
                           Json{{"scheme_name", "a"}, {"scheme_type", "labor"}, {"tax_rate", 1.01}},
                           Json{{"scheme_name", "a"}, {"scheme_type", "labor"}, {"tax_rate", -0.01}}}) {
    expect_refused(client_.post(base_ + "/block-schemes", body), 400, "方案参数不合法");
  }
  // A tax rate of exactly 1 is accepted, so the upper bound is inclusive.
  const int64_t s = scheme(" 劳务 ", "labor", 1);
  auto upd = client_.put(base_ + "/block-schemes/" + std::to_string(s),
                         Json{{"scheme_name", "劳务B"}, {"scheme_type", "professional"}, {"tax_rate", 0.03}, {"remark", "备注"}});
  ASSERT_EQ(upd.status, 200);
  Json list = client_.get(base_ + "/block-schemes").json;
  EXPECT_EQ(list[0]["scheme_name"], "劳务B");
  EXPECT_EQ(list[0]["remark"], "备注");
  // A scheme with no blocks shows a planned amount of 0.
  EXPECT_EQ(list[0]["planned_amount"], 0.0);
  expect_refused(client_.put(base_ + "/block-schemes/999999", Json{{"scheme_name", "x"}, {"scheme_type", "labor"}}), 404,
                 "分包方案不存在");
  expect_refused(client_.del(base_ + "/block-schemes/999999"), 404, "分包方案不存在");
  // A scheme with no blocks can be deleted.
  EXPECT_EQ(client_.del(base_ + "/block-schemes/" + std::to_string(s)).status, 204);
  expect_refused(client_.put(base_ + "/mechanical-reserve", Json{{"amount", -1}}), 400, "机械费用预留总额不能小于0");
  // The refused negative reserve left the stored amount at 0.
  EXPECT_EQ(client_.get(base_ + "/mechanical-reserve").json["amount"], 0.0);
}

TEST_F(PlanningBlocks, WorkbookPreviewRecheckAndConfirm) {
  // The fixture workbook is read from under the base directory and sent as base64 in the JSON
  // body.
  const std::string xlsx = app::base64_encode(
      app::read_file(app::default_base_dir() / "tests/services/planning/fixtures/bill_blank_rows.xlsx"));
  auto preview = client_.post(base_ + "/blocks/xlsx-preview", Json{{"content_base64", xlsx}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  ASSERT_TRUE(preview.json["can_confirm"]);
  EXPECT_EQ(preview.json["item_count"], 3);
  Json rows = preview.json["rows"];
  const std::string token = preview.json["preview_token"];

  // Content that cannot be read as a workbook is refused with 400, not returned as a preview with
  // errors.
  expect_refused(client_.post(base_ + "/blocks/xlsx-preview", Json{{"content_base64", "bm90IGEgemlw"}}), 400,
                 "请选择有效的 .xlsx 工程量清单文件");

  Json edited = rows;
  // A negative quantity in the previewed rows must fail the recheck.
  edited[2]["quantity"] = -5;
  auto recheck = client_.post(base_ + "/blocks/xlsx-recheck", Json{{"rows", edited}});
  ASSERT_EQ(recheck.status, 200);
  EXPECT_FALSE(recheck.json["can_confirm"]);
  EXPECT_EQ(recheck.json["errors"][0]["message"], "工程量和单价不得小于0");
  // The token of the edited rows matches them, but the rows are refused.
  expect_refused(client_.post(base_ + "/blocks/xlsx-confirm",
                              Json{{"rows", edited}, {"preview_token", recheck.json["preview_token"]}}),
                 400, "Excel预检仍有错误，请修正后再确认导入");
  // The first preview's token does not match the edited rows, so confirming is refused with the
  // "result has changed" message.
  expect_refused(client_.post(base_ + "/blocks/xlsx-confirm", Json{{"rows", edited}, {"preview_token", token}}), 400,
                 "Excel预检结果已变化，请重新预检后再确认导入");
  // No refused confirmation imported anything.
  EXPECT_EQ(client_.get(base_ + "/source-rows").json.size(), 0u);

  // A quantity written "12,5" reads as 0 with an error; confirming the rows
  // as previewed is refused until they are corrected and checked again.
  using planning_test::inline_cell;
  // Builds a workbook in memory with a header row and one line whose quantity cell is the text
  // "12,5".
  const std::string comma = app::base64_encode(planning_test::workbook(planning_test::sheet_xml(
      "<row>" + inline_cell("A1", "编号") + inline_cell("B1", "项目名称") + inline_cell("C1", "单位") +
      inline_cell("D1", "工程量") + inline_cell("E1", "对上含税单价") + "</row><row>" + inline_cell("B2", "挖土") +
      inline_cell("C2", "m3") + inline_cell("D2", "12,5") + inline_cell("E2", "10") + "</row>")));
  auto bad = client_.post(base_ + "/blocks/xlsx-preview", Json{{"content_base64", comma}});
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_FALSE(bad.json["can_confirm"]);
  EXPECT_EQ(bad.json["errors"][0]["message"], "工程量填写内容必须是数字");
  expect_refused(client_.post(base_ + "/blocks/xlsx-confirm",
                              Json{{"rows", bad.json["rows"]}, {"preview_token", bad.json["preview_token"]}}),
                 400, "Excel预检结果已变化，请重新预检后再确认导入");
  // Still nothing imported.
  EXPECT_EQ(client_.get(base_ + "/source-rows").json.size(), 0u);

  // The original rows with their own token pass, because neither has changed since the preview.
  auto confirm = client_.post(base_ + "/blocks/xlsx-confirm", Json{{"rows", rows}, {"preview_token", token}});
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  // 12.5 x 480 + 3 x 4200.5 + 1 x 1000
  EXPECT_EQ(confirm.json["source_amount"], 19601.5);
  ASSERT_EQ(blocks().size(), 1u);  // the machine line without a code hangs under the open headings
  EXPECT_EQ(blocks()[0]["block_name"], "基础工程");
}

TEST_F(PlanningBlocks, CandidatesCsvAndTemplate) {
  // The line name starts with "="; the CSV writes it as "'=挖土".
  ASSERT_EQ(import(Json::array({heading(2, "甲", 1), line(3, "=挖土", 2, 50.5)})).status, 200);
  // The comma in the scheme name makes the CSV quote it.
  const int64_t s = scheme("劳务,一", "labor", 0.03);
  ASSERT_EQ(assign(Json::array({block_named("甲")["block_key"]}), s, "ratio", 0.8).status, 200);
  ASSERT_EQ(client_.put(base_ + "/mechanical-reserve", Json{{"amount", 300}}).status, 200);
  {
    app::db::Connection c(server_.database_path());
    c.execute("INSERT INTO v4_planning_material_items (project_id, material_name, specification, unit, planned_quantity,"
              " tax_included_unit_price, tax_included_total_price, tax_rate) VALUES (?, '钢筋', 'HRB400', 't', 2, 4000, 8000, 0.13)",
              {pid_});
    c.execute("INSERT INTO v4_planning_material_items (project_id, material_name, tax_included_total_price) VALUES (?, '砂', 0)",
              {pid_});
  }
  Json c = client_.get(base_ + "/ticket-tax/candidates").json;
  EXPECT_EQ(c["write_scope"], "planning_reference_only");
  // 砂 has a total of 0 and yields no candidate, so the three are the labor scheme, 钢筋 and the
  // reserve.
  ASSERT_EQ(c["candidates"].size(), 3u);
  EXPECT_EQ(c["candidates"][0]["source_label"], "劳务规划：劳务,一");
  EXPECT_EQ(c["candidates"][0]["invoice_amount"], 80.8);  // 101 x 0.8
  EXPECT_EQ(c["candidates"][1]["source_label"], "材料规划：钢筋（HRB400）");
  EXPECT_EQ(c["candidates"][1]["tax_rate"], 0.13);
  EXPECT_EQ(c["candidates"][2]["key"], "mechanical-reserve");

  auto csv = client_.get(base_ + "/v4-export.csv");
  ASSERT_EQ(csv.status, 200);
  // The download file name carries the project id.
  EXPECT_NE(csv.header("Content-Disposition").find("planning_v4_" + std::to_string(pid_) + ".csv"), std::string::npos);
  // The CSV starts with the UTF-8 byte-order mark and uses CRLF line ends, with blank lines
  // between sections. Numbers print with at least one decimal, missing texts are empty, and
  // missing numbers print as 0.0.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF清单策划V4导出\r\n\r\n工程量清单与分块\r\n"
            "编号,项目名称,单位,工程量,对上含税单价,对上金额,清单块,规划方案,方案类型,计价方式,计价比例,规划金额\r\n"
            ",'=挖土,m3,2.0,50.5,101.0,甲,\"劳务,一\",labor,ratio,0.8,80.8\r\n"
            "\r\n分包方案\r\n方案名称,类型,税率,备注,规划块数,规划金额\r\n\"劳务,一\",labor,0.03,,1,80.8\r\n"
            "\r\n材料规划\r\n材料名称,规格,单位,计划数量,含税单价,规划金额,税率,备注\r\n"
            "钢筋,HRB400,t,2.0,4000.0,8000.0,0.13,\r\n砂,,,0.0,0.0,0.0,0.0,\r\n"
            "\r\n机械费用预留总额,300.0\r\n");

  auto tpl = client_.get("/api/planning/v4-import-template.xlsx");
  ASSERT_EQ(tpl.status, 200);
  // An xlsx file is a zip archive, which starts with "PK".
  EXPECT_EQ(tpl.body.substr(0, 2), "PK");
}

TEST_F(PlanningBlocks, ProjectChecks) {
  // An unknown project id is refused before any planning lookup.
  expect_refused(client_.get("/api/planning/999999/blocks"), 404, "项目不存在");
  {
    app::db::Connection c(server_.database_path());
    // Sets the closed status straight in the table, with no route involved.
    c.execute("UPDATE projects SET project_status = '已收口' WHERE id = ?", {pid_});
  }
  expect_refused(import(bill()), 400, "项目已收口，请先撤销收口再修改");
  // A closed project refuses changes but can still be read.
  EXPECT_EQ(client_.get(base_ + "/blocks").status, 200);
}
