// The item planner through its routes: importing lines, schemes, assigning
// lines (all or nothing, one planning type per line), clearing, the summary,
// mechanical items, the plain workbook preview and the CSV file.
#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/paths.h"
#include "app/services/planning/workbook_reader.h"
#include "tests/api/planning/planning_fixture.h"

using app::Json;

namespace {

class PlanningItems : public planning_test::PlanningProject {
 protected:
  // Sends the lines with the replace flag and checks the status, which is 200 unless another is
  // expected. It returns the parsed body, which the tests read as the planning summary, with the
  // imported items and their ids.
  Json import(const Json& items, bool replace = false, int expected = 200) {
    auto res = client_.post(base_ + "/items/import", Json{{"items", items}, {"replace", replace}});
    EXPECT_EQ(res.status, expected) << res.body;
    return res.json;
  }
  // Every scheme gets the tax rate 0.09. That is why each scheme row in the CSV below shows 0.09.
  int64_t scheme(const char* name, const char* type) {
    auto res = client_.post(base_ + "/schemes", Json{{"scheme_name", name}, {"scheme_type", type}, {"tax_rate", 0.09}});
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json["id"];
  }
  // The raw result is returned unchecked, so a test can assert either a refusal or the summary
  // amounts that an accepted batch returns.
  app::testing::HttpResult assign(int64_t scheme_id, const Json& items) {
    return client_.post(base_ + "/schemes/" + std::to_string(scheme_id) + "/items", Json{{"items", items}});
  }
};

// The unit is padded with spaces so the test can see it trimmed to "m3" once imported.
Json item(const char* name, double qty, double price) {
  return {{"item_name", name}, {"quantity", qty}, {"upstream_unit_price_tax_included", price}, {"unit", " m3 "}};
}

}  // namespace

TEST_F(PlanningItems, LinesAreAssignedOneTypeAtATime) {
  // One name is padded and one starts with "=". These test trimming here and the CSV quoting
  // below, where "=运输" is written as "'=运输".
  Json s = import(Json::array({item(" 挖土 ", 100, 12.5), item("回填", 3, 33.35), item("=运输", 1, 1000.01)}));
  EXPECT_EQ(s["source_amount"], 2350.06);  // 1250 + 100.05 (3 x 33.35) + 1000.01
  EXPECT_EQ(s["items"][0]["item_name"], "挖土");
  EXPECT_EQ(s["items"][0]["unit"], "m3");
  // The ids are kept because assigning and clearing address lines by their source item id.
  const int64_t a = s["items"][0]["id"], b = s["items"][1]["id"], c = s["items"][2]["id"];

  import(Json::array({item("x", 1, 1)}), false, 409);
  import(Json::array(), true, 400);
  // A negative quantity is refused even with replace set. The lines imported above are still there
  // afterwards, since assigning a further down succeeds.
  auto refused = client_.post(base_ + "/items/import", Json{{"items", {item("x", -1, 1)}}, {"replace", true}});
  expect_refused(refused, 400, "工程量和对上含税单价不能小于0");
  expect_refused(client_.post(base_ + "/schemes", Json{{"scheme_name", "a"}, {"scheme_type", "x"}}), 400,
                 "规划类型只能是专业分包或劳务");
  expect_refused(client_.post(base_ + "/schemes", Json{{"scheme_name", " "}, {"scheme_type", "labor"}}), 400, "规划方案参数不合法");

  // Two labor schemes show a line moving between schemes of one type. The professional scheme
  // shows the conflict between types.
  const int64_t labor1 = scheme("劳务一", "labor"), labor2 = scheme("劳务二", "labor"), pro = scheme("专业", "professional");
  expect_refused(assign(labor1, Json::array()), 400, "请选择工程量清单项");
  // The line a is valid here, so this 404 comes from the unknown scheme id alone.
  expect_refused(assign(999999, {{{"source_item_id", a}, {"planned_unit_price_tax_included", 1}}}), 404, "规划方案不存在");
  expect_refused(assign(labor1, {{{"source_item_id", 999999}, {"planned_unit_price_tax_included", 1}}}), 404,
                 "工程量清单项不存在");
  // The batch is checked as a whole: the second line's negative price refuses it, and the count
  // check below shows the valid first line was not written.
  expect_refused(assign(labor1, {{{"source_item_id", a}, {"planned_unit_price_tax_included", 10}},
                                 {{"source_item_id", b}, {"planned_unit_price_tax_included", -1}}}),
                 400, "规划单价不能小于0");
  EXPECT_EQ(count("planning_scheme_items"), 0);  // the first line of the refused batch is not kept

  auto res = assign(labor1, {{{"source_item_id", a}, {"planned_unit_price_tax_included", 10.005}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["labor_amount"], 1000.5);  // 100 x 10.005
  // A line held by a labor scheme cannot be taken by a scheme of the other type, which gives 409.
  expect_refused(assign(pro, {{{"source_item_id", a}, {"planned_unit_price_tax_included", 1}}}), 409,
                 "清单项已被其他规划类型占用");
  res = assign(labor2, {{{"source_item_id", a}, {"planned_unit_price_tax_included", 11}}});
  EXPECT_EQ(res.json["labor_amount"], 1100.0);  // moved, not added
  // The professional total is 3 x 30 = 90 plus 1 x 900 = 990. Line a is still on labor2, so every
  // line is assigned and none is left unassigned.
  res = assign(pro, {{{"source_item_id", b}, {"planned_unit_price_tax_included", 30}}, {{"source_item_id", c}, {"planned_unit_price_tax_included", 900}}});
  EXPECT_EQ(res.json["professional_amount"], 990.0);
  EXPECT_EQ(res.json["unassigned_amount"], 0.0);
  // The first two entries are labor1 and labor2. labor1 lost line a to labor2, so it shows 0, and
  // labor2 shows 100 x 11.
  Json schemes = client_.get(base_ + "/schemes").json;
  EXPECT_EQ(schemes[0]["planned_amount"], 0.0);
  EXPECT_EQ(schemes[1]["planned_amount"], 1100.0);

  // Clearing b's assignment returns the summary. The professional total loses b's 90, leaving 900,
  // and b's source amount of 100.05 becomes unassigned.
  res = client_.del(base_ + "/items/" + std::to_string(b) + "/assignment");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json["professional_amount"], 900.0);
  EXPECT_EQ(res.json["unassigned_amount"], 100.05);
  expect_refused(client_.del(base_ + "/items/999999/assignment"), 404, "工程量清单项不存在");

  // A tax rate of 2 is outside the accepted range; 0.13 is accepted below.
  expect_refused(client_.post(base_ + "/mechanicals", Json{{"name", "塔吊"}, {"tax_included_amount", 1}, {"tax_rate", 2}}), 400,
                 "机械规划参数不合法");
  ASSERT_EQ(client_.post(base_ + "/mechanicals", Json{{"name", "塔吊"}, {"tax_included_amount", 5000}, {"tax_rate", 0.13}}).status,
            200);
  EXPECT_EQ(client_.get(base_ + "/summary").json["mechanical_amount"], 5000.0);
  EXPECT_EQ(client_.get(base_ + "/mechanicals").json.size(), 1u);

  // The export starts with the UTF-8 byte order mark and uses CRLF line ends. Quantities and
  // amounts keep at least one decimal, and unassigned lines show the unplanned label. The material
  // section has only its header because no material was planned.
  auto csv = client_.get(base_ + "/export.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=planning-" + std::to_string(pid_) + ".csv");
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF经营策划导出\r\n\r\n工程量清单规划\r\n编号,项目名称,单位,工程量,对上含税合价,规划路径\r\n"
            ",挖土,m3,100.0,1250.0,劳务分包\r\n,回填,m3,3.0,100.05,未规划\r\n,'=运输,m3,1.0,1000.01,专业分包\r\n"
            "\r\n分包规划方案\r\n方案名称,类型,税率,备注\r\n劳务一,劳务分包,0.09,\r\n劳务二,劳务分包,0.09,\r\n专业,专业分包,0.09,\r\n"
            "\r\n项目材料合同规划\r\n材料名称,规格,单位,计划数量,含税单价,规划金额,税率,备注\r\n"
            "\r\n项目机械储备\r\n机械名称,含税金额,税率,备注\r\n塔吊,5000.0,0.13,\r\n");

  // Replacing starts over, mechanical items and schemes included.
  s = import(Json::array({item("新", 1, 1)}), true);
  // The replacing import returns the summary, so the mechanical amount is read from it directly.
  EXPECT_EQ(s["mechanical_amount"], 0.0);
  EXPECT_EQ(client_.get(base_ + "/schemes").json.size(), 0u);
}

TEST_F(PlanningItems, PlainWorkbookPreview) {
  // The workbook is read from the test data under the default base directory and sent
  // base64-encoded, because the route takes the file content inside JSON.
  const std::string xlsx =
      app::base64_encode(app::read_file(app::default_base_dir() / "tests/services/planning/fixtures/plain_list.xlsx"));
  auto res = client_.post(base_ + "/items/xlsx-preview", Json{{"content_base64", xlsx}});
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json["items"].size(), 2u);
  EXPECT_EQ(res.json["items"][1]["item_code"], "A-2");
  // An empty content string is refused with the size message, the same message that covers an
  // oversized file.
  expect_refused(client_.post(base_ + "/items/xlsx-preview", Json{{"content_base64", ""}}), 400,
                 "Excel 文件不能为空且不得超过 20MB");
  // The route's field limit stops an over-long upload before it is read.
  auto too_long = client_.post(base_ + "/items/xlsx-preview",
                               Json{{"content_base64", std::string(app::services::planning::MAX_XLSX_BASE64_CHARS + 4, 'A')}});
  // This status is 422, not the 400 of the empty case above, so the two uploads are refused by
  // different checks.
  EXPECT_EQ(too_long.status, 422);
}
