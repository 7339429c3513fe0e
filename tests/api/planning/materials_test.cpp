// Main materials of the block planner through the routes: the scan of
// labor-assigned lines, classification with the quantity modes and their
// remarks, the links to material plan rows, and the material rows.
#include "tests/api/planning/planning_fixture.h"

using app::Json;

namespace {

// Imports a block table in which each heading starts a block, then creates one labor and one
// professional block scheme. 主体 and 钢筋 go to labor and 土方 goes to professional, so scans see only
// the lines of the first two blocks.
class PlanningMaterials : public planning_test::PlanningProject {
 protected:
  void SetUp() override {
    PlanningProject::SetUp();
    // Builds a heading row. Its name becomes the block name that is looked up further down.
    auto h = [](int no, const char* name) {
      return Json{{"row_no", no}, {"row_type", "heading"}, {"item_name", name}, {"heading_level", 1}};
    };
    auto l = [](int no, const char* name, const char* unit, double qty, double price) {
      return Json{{"row_no", no}, {"row_type", "item"}, {"item_name", name}, {"unit", unit}, {"quantity", qty},
                  {"upstream_unit_price_tax_included", price}};
    };
    // Each heading holds the lines after it. 主体 holds the C30 concrete and the demolition line, 钢筋
    // holds the rebar, and 土方 holds the C15 cushion.
    Json rows = Json::array({h(2, "主体"), l(3, "C30商品混凝土 有梁板", "立方米", 10, 500), l(4, "拆除C30混凝土", "m3", 1, 1),
                             h(5, "钢筋"), l(6, "现浇构件钢筋 HRB400", "t", 2, 4500), h(7, "土方"),
                             l(8, "C15混凝土垫层", "m3", 3, 400)});
    ASSERT_EQ(client_.post(base_ + "/blocks/import", Json{{"rows", rows}}).status, 200);
    auto scheme = [&](const char* name, const char* type) {
      // Returns the new id as Json; assign-batch takes it as the scheme_id unchanged.
      return client_.post(base_ + "/block-schemes", Json{{"scheme_name", name}, {"scheme_type", type}}).json["id"];
    };
    const Json labor = scheme("劳务", "labor"), pro = scheme("专业", "professional");
    std::map<std::string, std::string> keys;
    // Blocks are mapped from name to key, because assign-batch addresses blocks by key.
    for (const auto& b : client_.get(base_ + "/blocks").json) keys[b["block_name"]] = b["block_key"];
    ASSERT_EQ(client_.post(base_ + "/blocks/assign-batch",
                           Json{{"block_keys", {keys["主体"], keys["钢筋"]}}, {"scheme_id", labor}})
                  .status,
              200);
    ASSERT_EQ(client_.post(base_ + "/blocks/assign-batch", Json{{"block_keys", {keys["土方"]}}, {"scheme_id", pro}}).status,
              200);
  }
  // Starts a fresh scan and returns its result, which holds the count of labor lines and the
  // recommendations.
  Json scan() {
    auto res = client_.post(base_ + "/material-recommendations/scan");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json;
  }
  app::testing::HttpResult classify(const Json& id, Json body) {
    // The id arrives as Json and becomes an int64 for the path. A non-integer id would throw in
    // get.
    return client_.post(base_ + "/material-recommendations/" + std::to_string(id.get<int64_t>()) + "/classify", body);
  }
  Json materials() { return client_.get(base_ + "/materials").json; }
};

}  // namespace

TEST_F(PlanningMaterials, ScanRecognisesLaborLinesOnly) {
  Json s = scan();
  // The labor lines are the C30 concrete, the demolition line and the rebar, so the count is 3.
  EXPECT_EQ(s["labor_source_item_count"], 3);  // the professional block's concrete is not scanned
  Json recs = s["recommendations"];
  ASSERT_EQ(recs.size(), 2u);  // the demolition line is excluded
  EXPECT_EQ(recs[0]["material_name"], "钢筋");
  // The rebar entry sums its source line, 2 t x 4500 = 9000. The specification HRB400 comes from
  // the line name, and the reference quantity is the line's 2.
  EXPECT_EQ(recs[0]["source_amount"], 9000.0);
  EXPECT_EQ(recs[0]["specification"], "HRB400");
  EXPECT_EQ(recs[0]["reference_quantity"], 2.0);
  EXPECT_EQ(recs[1]["material_name"], "商品混凝土");
  // The key joins the material code, the grade and the normalized unit with "|". The source unit
  // "立方米" appears here as "m³".
  EXPECT_EQ(recs[1]["recognition_key"], recs[1]["material_code"].get<std::string>() + "|C30|m³");
  EXPECT_EQ(recs[1]["sources"][0]["block_name"], "主体");
  EXPECT_EQ(recs[1]["sources"][0]["scheme_name"], "劳务");
  // A read returns exactly the recommendations the scan stored.
  EXPECT_EQ(client_.get(base_ + "/material-recommendations").json["recommendations"], recs);
}

TEST_F(PlanningMaterials, ClassifyingCreatesLinksAndExplainsQuantities) {
  Json recs = scan()["recommendations"];
  const Json rebar = recs[0]["id"], concrete = recs[1]["id"];
  // None of the refusals below creates a material row; the count check after them confirms this.
  expect_refused(classify(rebar, {{"classification", "other"}}), 400, "材料分类只能为主要材料、辅助材料或非材料");
  expect_refused(classify(rebar, {{"classification", "main"}, {"planned_quantity", -1}}), 400, "材料数量不能小于0");
  expect_refused(classify(Json(999999), {{"classification", "main"}}), 404, "材料识别结果不存在，请重新扫描");
  expect_refused(classify(rebar, {{"classification", "main"}, {"conversion_mode", "guess"}}), 400, "数量处理方式无效");
  // Coefficient mode is refused when the consumption unit and the planned unit are of different
  // dimensions, here volume and mass.
  expect_refused(classify(concrete, {{"classification", "main"}, {"conversion_mode", "coefficient"},
                                     {"consumption_coefficient", 2.4}, {"consumption_unit", "m³"}, {"planned_unit", "t"}}),
                 400, "m³与t不属于可自动换算的同量纲单位");
  // Manual mode needs an explicit planned quantity; it does not fall back to 0.
  expect_refused(classify(concrete, {{"classification", "main"}, {"conversion_mode", "manual"}}), 400,
                 "请填写材料最终规划数量，不能默认为0");
  EXPECT_EQ(count("v4_planning_material_items"), 0);

  // With no conversion_mode the quantity goes straight through: the rebar's 2 t becomes the
  // planned quantity.
  auto res = classify(rebar, {{"classification", "main"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t rebar_row = res.json["material_id"];
  Json rows = materials();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["material_name"], "钢筋");
  EXPECT_EQ(rows[0]["specification"], "HRB400");
  EXPECT_EQ(rows[0]["unit"], "t");
  EXPECT_EQ(rows[0]["planned_quantity"], 2.0);
  // The remark has three parts: text saying the row was generated, the quantity explanation, and a
  // reminder to add the price and the tax rate.
  EXPECT_EQ(rows[0]["remark"], "由材料库识别生成。来源工程量直接计入规划数量：2t。 请补充含税单价和税率。");

  // The linked row keeps the decision "main" until it is deleted.
  expect_refused(classify(rebar, {{"classification", "auxiliary"}}), 409,
                 "该候选已生成主要材料规划，请先删除对应材料规划后再调整分类");
  // Deleting the linked row returns 204 and frees the classification. An auxiliary classification
  // creates no row, so material_id is null.
  ASSERT_EQ(client_.del(base_ + "/materials/" + std::to_string(rebar_row)).status, 204);
  res = classify(rebar, {{"classification", "auxiliary"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.json["material_id"].is_null());

  // Concrete: 10 m³ at 2.4 t per 立方米 planned in t.
  res = classify(concrete, {{"classification", "main"}, {"conversion_mode", " Coefficient "}, {"consumption_coefficient", 2.4},
                            {"consumption_unit", "t"}, {"planned_unit", "t"}, {"conversion_note", " 按配合比 "}});
  ASSERT_EQ(res.status, 200) << res.body;
  rows = materials();
  // The rebar row was deleted, so the concrete row is now the only one, at index 0.
  EXPECT_EQ(rows[0]["planned_quantity"], 24.0);
  EXPECT_EQ(rows[0]["unit"], "t");
  EXPECT_EQ(rows[0]["remark"],
            "由材料库识别生成。按来源工程量 10立方米 × 2.4t/立方米 换算为 24t。 备注：按配合比 请补充含税单价和税率。");

  // After a new scan the same decision finds the row made with the overriding unit.
  recs = scan()["recommendations"];
  res = classify(recs[1]["id"], {{"classification", "main"}, {"conversion_mode", "coefficient"},
                                 {"consumption_coefficient", 2.4}, {"consumption_unit", "t"}, {"planned_unit", "t"}});
  // The recommendation was rebuilt with a new id, yet it links to the existing row, and no second
  // row is created.
  EXPECT_EQ(res.json["material_id"], rows[0]["id"]);
  EXPECT_EQ(materials().size(), 1u);
}

TEST_F(PlanningMaterials, DirectModeAcceptsEqualUnitsSpelledApart) {
  Json recs = scan()["recommendations"];
  // Source unit "立方米", planning unit "m³": both normalize to m³.
  auto res = classify(recs[1]["id"], {{"classification", "main"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The remark uses the normalized unit m³, not the source spelling.
  EXPECT_EQ(materials()[0]["remark"], "由材料库识别生成。来源工程量直接计入规划数量：10m³。 请补充含税单价和税率。");
  // A row of the same name, specification and unit is linked, not made again.
  res = classify(recs[0]["id"], {{"classification", "main"}, {"planned_quantity", 1234567}});
  EXPECT_EQ(materials()[1]["remark"], "由材料库识别生成。来源工程量直接计入规划数量：1.23457e+06t。 请补充含税单价和税率。");
  ASSERT_EQ(client_.post(base_ + "/material-recommendations/scan").status, 200);
  recs = client_.get(base_ + "/material-recommendations").json["recommendations"];
  EXPECT_TRUE(recs[0]["classification"].is_null());  // a scan drops earlier decisions
  // The decision is cleared, but classifying main again finds the rebar row created above, so two
  // rows remain.
  res = classify(recs[0]["id"], {{"classification", "main"}});
  EXPECT_EQ(res.json["material_id"], materials()[1]["id"]);
  EXPECT_EQ(materials().size(), 2u);
}

TEST_F(PlanningMaterials, MaterialRowsAreCheckedAndPriced) {
  // Each body has exactly one bad field: a blank name, a negative quantity or price, or a tax rate
  // above 1 or below 0. All give the same message.
  for (const Json& body : {Json{{"material_name", " "}}, Json{{"material_name", "砂"}, {"planned_quantity", -1}},
                           Json{{"material_name", "砂"}, {"tax_included_unit_price", -1}},
                           Json{{"material_name", "砂"}, {"tax_rate", 1.5}}, Json{{"material_name", "砂"}, {"tax_rate", -0.1}}}) {
    expect_refused(client_.post(base_ + "/materials", body), 400, "材料规划参数不合法");
  }
  auto res = client_.post(base_ + "/materials", Json{{"material_name", " 中砂 "}, {"specification", "细度2.5"}, {"unit", "m³"},
                                                     {"planned_quantity", 3.3}, {"tax_included_unit_price", 150.15},
                                                     {"tax_rate", 0.03}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["tax_included_total_price"], 495.5);  // 3.3 x 150.15 = 495.495, binary just above
  const std::string path = base_ + "/materials/" + std::to_string(res.json["id"].get<int64_t>());
  // The update replaces the quantity and the price: 2 x 100.005 gives 200.01.
  res = client_.put(path, Json{{"material_name", "中砂"}, {"planned_quantity", 2}, {"tax_included_unit_price", 100.005}});
  EXPECT_EQ(res.json["tax_included_total_price"], 200.01);
  EXPECT_EQ(materials()[0]["material_name"], "中砂");
  // The block overview's material amount is this row's total, the only material row left.
  EXPECT_EQ(client_.get(base_ + "/block-overview").json["material_amount"], 200.01);
  // An unknown id gives the same 404 for both update and delete.
  expect_refused(client_.put(base_ + "/materials/999999", Json{{"material_name", "x"}}), 404, "材料规划不存在");
  expect_refused(client_.del(base_ + "/materials/999999"), 404, "材料规划不存在");
}
