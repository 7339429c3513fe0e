// Material recognition: normalization, the longest-alias rule with
// exclusions, grouping and quantity proposals, unit conversion, and the
// catalogue shipped with the program.
#include <gtest/gtest.h>

#include <set>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/planning/material_recognition.h"

namespace planning = app::services::planning;
using app::Json;
using planning::SourceLine;

namespace {

// Builds one source line for the scanner. The upstream total defaults to 0, so tests that never
// look at amounts can leave it out.
SourceLine line(int64_t id, const std::string& name, const std::string& unit, double qty, double total = 0) {
  SourceLine l;
  l.source_item_id = id;
  l.item_name = name;
  l.unit = unit;
  l.quantity = qty;
  l.upstream_total = total;
  return l;
}

// A catalogue of 120 entries whose first ones are those given; the rest are
// fillers no line names.
Json catalogue_with(Json first, Json global = Json::array()) {
  // The given entries stay at the front in their order, and fillers run from index
  // materials.size() up to MATERIAL_CATALOGUE_SIZE. With four given entries and a size of 120, the
  // loop adds 116 fillers, so the parser's completeness check sees the full count.
  Json materials = std::move(first);
  for (size_t i = materials.size(); i < planning::MATERIAL_CATALOGUE_SIZE; ++i) {
    // Each filler's code and name carry its index, so no two fillers share a name. None of them
    // contain the words the test lines use, so they never produce a candidate.
    materials.push_back({{"material_code", "Z" + std::to_string(i)}, {"standard_name", "填充材料" + std::to_string(i)},
                         {"default_unit", "t"}, {"quantity_mode", "direct"}});
  }
  // The version is fixed at V1.0, which the parser accepts. The shipped-catalogue test changes
  // only this field to show that any other version is refused.
  return {{"version", "V1.0"}, {"global_non_new_exclusions", global}, {"materials", materials}};
}

// Runs f and returns the message of any std::exception it throws, or the marker text when it
// returns normally. A test can then compare the exact message with EXPECT_EQ, and a missing throw
// shows up as a plain mismatch.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(MaterialText, NormalizationAndUnits) {
  // The two spellings differ in width, letter case, brackets and a space, yet must normalize
  // alike.
  EXPECT_EQ(planning::normalize_match_text("ＨＲＢ４００ 钢筋（Φ１２）"), planning::normalize_match_text("hrb400钢筋(Φ12)"));
  // × becomes x, letters fold to lower case, and brackets, hyphen, full-width semicolon and colon,
  // and the space all drop out.
  EXPECT_EQ(planning::normalize_match_text("200×300 【A-B】；c：d"), "200x300abcd");
  struct Case {
    const char* unit;
    const char* canonical;
  };
  // Chinese names, upper-case ASCII and spaced-out text each fold to one canonical unit. An
  // unknown unit such as 千块 passes through unchanged, and the empty unit stays empty.
  for (const Case& c : {Case{"立方米", "m³"}, Case{"M3", "m³"}, Case{"m³", "m³"}, Case{" 立 方 ", "m³"}, Case{"㎡", "㎡"},
                        Case{"平方米", "㎡"}, Case{"公顷", "hm²"}, Case{"延长米", "m"}, Case{"公斤", "kg"}, Case{"吨", "t"},
                        Case{"T", "t"}, Case{"千块", "千块"}, Case{"", ""}}) {
    // Streaming c.unit names the failing input in the assertion output.
    EXPECT_EQ(planning::normalize_material_unit(c.unit), c.canonical) << c.unit;
  }
}

TEST(MaterialText, Conversion) {
  // The results are compared exactly, so they must already be rounded: 2500 kg gives 2.5 t, and
  // 1.2345678 m³ gives 1.234568 at six decimals.
  EXPECT_EQ(planning::convert_material_quantity(2500, "千克", "吨"), 2.5);
  EXPECT_EQ(planning::convert_material_quantity(1.2345678, "m3", "立方米"), 1.234568);
  EXPECT_EQ(planning::convert_material_quantity(3, "t", "g"), 3000000);
  // Units of different dimensions are refused with a message naming both units. An empty source or
  // target unit is named by a generic word in the message rather than left blank.
  EXPECT_EQ(failure([] { planning::convert_material_quantity(1, "m³", "t"); }), "m³与t不属于可自动换算的同量纲单位");
  EXPECT_EQ(failure([] { planning::convert_material_quantity(1, "", "t"); }), "来源单位与t不属于可自动换算的同量纲单位");
  EXPECT_EQ(failure([] { planning::convert_material_quantity(1, "kg", ""); }), "kg与目标单位不属于可自动换算的同量纲单位");
}

TEST(MaterialMatching, LongestAliasExclusionsAndAmbiguity) {
  // A1 and A2 overlap because 混凝土 lies inside 细石混凝土. B2's alias equals B1's standard name. 拆除 is a
  // global exclusion that applies to every material.
  auto cat = planning::parse_material_catalogue(catalogue_with(
      Json::array({{{"material_code", "A1"}, {"standard_name", "混凝土"}, {"default_unit", "m³"}, {"quantity_mode", "direct"},
                    {"aliases", {"砼"}}, {"exclusions", {"模板"}}, {"specification_pattern", "C\\d{2}"}},
                   {{"material_code", "A2"}, {"standard_name", "细石混凝土"}, {"default_unit", "m³"}, {"quantity_mode", "confirm"}},
                   {{"material_code", "B1"}, {"standard_name", "钢管"}, {"default_unit", "m"}, {"quantity_mode", "direct"}},
                   {{"material_code", "B2"}, {"standard_name", "焊管"}, {"aliases", {"钢管"}}, {"default_unit", "m"}}}),
      Json::array({"拆除"})));
  // Reduces each candidate to "code|specification" so a whole result compares against one vector.
  auto names = [&](const std::vector<SourceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& c : planning::scan_labor_materials(*cat, lines)) out.push_back(c.material_code + "|" + c.specification);
    return out;
  };
  // The longer alias wins; full-width text and brackets read as their plain forms.
  EXPECT_EQ(names({line(1, "Ｃ２０细石混凝土找平", "m3", 1)}), std::vector<std::string>{"A2|"});
  // After normalization the full-width brackets and the space are gone. The alias 砼 picks A1, and
  // A1's pattern C\d{2} yields c30.
  EXPECT_EQ(names({line(1, "矩形柱（c30 砼）", "m3", 1)}), std::vector<std::string>{"A1|c30"});
  // Excluded by the material, by a global word, or matched by two materials alike: no candidate.
  EXPECT_TRUE(names({line(1, "混凝土模板", "㎡", 1)}).empty());
  // The global word drops the line even though A1 matches and C30 fits its pattern.
  EXPECT_TRUE(names({line(1, "拆除C30混凝土", "m3", 1)}).empty());
  // 钢管 is both B1's name and B2's alias, so two materials match with equal length and neither is
  // chosen.
  EXPECT_TRUE(names({line(1, "DN100钢管", "m", 1)}).empty());
  // A name made only of blanks normalizes to empty and matches nothing.
  EXPECT_TRUE(names({line(1, "  ", "m", 1)}).empty());
}

TEST(MaterialMatching, GroupsQuantitiesAndReasons) {
  // C1 is reached through the alias 混凝土. The modes direct, confirm and presence each appear on
  // exactly one material, so each reason text can be checked.
  auto cat = planning::parse_material_catalogue(catalogue_with(Json::array(
      {{{"material_code", "C1"}, {"standard_name", "商品混凝土"}, {"aliases", {"混凝土"}}, {"default_unit", "m³"},
        {"quantity_mode", "direct"}, {"category_name", "混凝土"}},
       {{"material_code", "C2"}, {"standard_name", "钢筋"}, {"default_unit", "t"}, {"quantity_mode", "direct"}},
       {{"material_code", "C3"}, {"standard_name", "地砖"}, {"default_unit", "㎡"}, {"quantity_mode", "confirm"}},
       {{"material_code", "C4"}, {"standard_name", "外加剂"}, {"default_unit", "t"}, {"quantity_mode", "presence"}}})));
  auto found = planning::scan_labor_materials(
      *cat, {line(1, "垫层混凝土", "立方米", 0.1, 50.004), line(2, "基础混凝土", "m3", 0.2, 100.003),
             line(3, "柱混凝土", "m³", 1, 10), line(4, "钢筋", "kg", 2500, 30), line(5, "防滑地砖", "㎡", 80.5, 3000),
             line(6, "外加剂", "项", 1, 500), line(7, "挖土方", "m3", 100, 99999)});
  ASSERT_EQ(found.size(), 4u);  // the two m3 spellings and m³ form one group
  // The expected order is C3, C4, C1, C2, which is neither input order nor code order.
  EXPECT_EQ(found[0].material_code, "C3");
  EXPECT_EQ(found[1].material_code, "C4");
  const auto& concrete = found[2];
  // The key joins code, specification (empty here) and the canonical unit. That is why 立方米, m3 and
  // m³ share one key while a line in t gets another.
  EXPECT_EQ(concrete.recognition_key, "C1||m³");
  EXPECT_EQ(concrete.unit, "立方米");  // the first line's unit
  EXPECT_EQ(concrete.planning_unit, "m³");
  EXPECT_EQ(concrete.source_item_count, 3);
  // The amount is rounded to two decimals, 160.007 becoming 160.01. The exact compare on the next
  // line only holds because the quantity sum 0.1 + 0.2 + 1 is rounded before it is stored.
  EXPECT_EQ(concrete.source_amount, 160.01);  // 50.004 + 100.003 + 10 = 160.007
  EXPECT_EQ(*concrete.reference_quantity, 1.3);  // 0.1 + 0.2 + 1 rounded to 6 decimals
  // The mode is direct and the group's canonical unit equals the default m³, so the summed
  // quantity needs no confirmation.
  EXPECT_FALSE(concrete.quantity_requires_confirmation);
  EXPECT_EQ(concrete.quantity_reason, "来源单位与材料规划单位一致，来源工程量可直接作为规划数量。");
  // sources keep one entry per line in input order. Each entry records the text that matched, here
  // the alias rather than the standard name.
  EXPECT_EQ(concrete.sources[1]["matched_alias"], "混凝土");

  const auto& rebar = found[3];
  // kg differs from the default t, so no reference quantity is given. The raw 2500 is offered only
  // as a suggestion, without conversion, even though kg to t is convertible.
  EXPECT_FALSE(rebar.reference_quantity.has_value());
  EXPECT_EQ(*rebar.suggested_quantity, 2500);
  EXPECT_EQ(rebar.quantity_reason, "来源单位与材料规划单位不一致，数量需人工换算或填写最终数量。");
  // The confirm-mode material is flagged even though its unit ㎡ equals the default.
  EXPECT_EQ(found[0].quantity_reason, "来源工程量仅供参考，材料数量需人工确认。");
  EXPECT_TRUE(found[0].quantity_requires_confirmation);
  // Presence mode gives no suggested quantity at all, whatever the line's quantity.
  EXPECT_FALSE(found[1].suggested_quantity.has_value());
  EXPECT_EQ(found[1].quantity_reason, "当前清单只能确认材料存在，不能可靠推算材料数量。");

  // Same name and amount, but the units m³ and t differ, so the recognition keys differ and two
  // candidates result.
  auto two = planning::scan_labor_materials(*cat, {line(1, "混凝土", "m³", 1, 5), line(2, "混凝土", "t", 1, 5)});
  EXPECT_EQ(two.size(), 2u);  // m³ and t stay apart
}

TEST(MaterialCatalogue, ShippedCatalogueIsCompleteAndUnambiguous) {
  // A bare array, a version other than V1.0, and a list one entry short are all refused with the
  // same incomplete-file message.
  EXPECT_EQ(failure([] { planning::parse_material_catalogue(Json::array()); }), "主要材料标准库文件不完整");
  Json wrong_version = catalogue_with(Json::array());
  wrong_version["version"] = "V2.0";
  EXPECT_EQ(failure([&] { planning::parse_material_catalogue(wrong_version); }), "主要材料标准库文件不完整");
  Json short_list = catalogue_with(Json::array());
  short_list["materials"].erase(0);
  EXPECT_EQ(failure([&] { planning::parse_material_catalogue(short_list); }), "主要材料标准库文件不完整");

  // Reads the catalogue from the data folder under the base directory, so the checks below cover
  // the file actually shipped.
  const auto shipped = app::parse_json(
      app::read_file(app::default_base_dir() / "app/services/data" / planning::MATERIAL_CATALOGUE_FILE));
  ASSERT_TRUE(shipped.ok());
  ASSERT_NO_THROW(planning::parse_material_catalogue(shipped.value));
  // Records the first material to use each normalized name. A second material reaching the same
  // text fails the test, since such a line would match two materials alike and yield nothing.
  std::map<std::string, std::string> owner;  // normalized alias -> material code
  std::set<std::string> codes;
  for (const auto& m : shipped.value["materials"]) {
    // Every material code must be unique.
    EXPECT_TRUE(codes.insert(m["material_code"].get<std::string>()).second);
    // The standard name counts as a name beside the aliases. A material that repeats its own name
    // still passes, because the owner found is itself.
    std::vector<std::string> names = {m["standard_name"]};
    for (const auto& a : m.value("aliases", Json::array())) names.push_back(a);
    for (const auto& n : names) {
      auto [it, fresh] = owner.emplace(planning::normalize_match_text(n), m["material_code"]);
      EXPECT_TRUE(fresh || it->second == m["material_code"]) << n << " is named by " << it->second << " and "
                                                              << m["material_code"];
    }
  }
  // Lines as bills name them.
  auto cat = planning::parse_material_catalogue(shipped.value);
  struct Case {
    const char* name;
    const char* unit;
    const char* material;
    const char* spec;
  };
  // The expected specifications keep ×, as in 4×95+1×50, so they come from the line as written
  // rather than the normalized text. 3mm+3mm gives only 3mm, the first fit. 钢筋混凝土管 reaches the
  // longer 钢筋混凝土排水管 rather than 钢筋 or 混凝土.
  for (const Case& c : {Case{"现浇构件钢筋 HRB400E Φ12", "t", "钢筋", "HRB400E"}, Case{"C30商品混凝土 有梁板", "m3", "商品混凝土", "C30"},
                        Case{"蒸压加气混凝土砌块墙 B06", "m3", "蒸压加气混凝土砌块", "B06"},
                        Case{"SBS改性沥青防水卷材 3mm+3mm", "㎡", "SBS改性沥青防水卷材", "3mm"},
                        Case{"电力电缆 YJV-0.6/1kV 4×95+1×50", "m", "电力电缆", "4×95+1×50"},
                        Case{"PPR给水管 De25", "m", "PPR给水管", "De25"}, Case{"钢筋混凝土管 DN600 Ⅱ级", "m", "钢筋混凝土排水管", "DN600"},
                        Case{"电缆桥架 200×100", "m", "电缆桥架", "200×100"}, Case{"干混砌筑砂浆 DM M5.0", "m3", "预拌砂浆", "M5.0"}}) {
    auto found = planning::scan_labor_materials(*cat, {line(1, c.name, c.unit, 1, 1)});
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].material_name, c.material) << c.name;
    EXPECT_EQ(found[0].specification, c.spec) << c.name;
  }
  // Demolition, formwork, system commissioning, cable-head work and earthwork lines must each give
  // no candidate.
  for (const char* name : {"拆除原有混凝土地面", "模板 矩形柱", "消防系统调试", "电缆头制作安装", "挖一般土方"}) {
    EXPECT_TRUE(planning::scan_labor_materials(*cat, {line(1, name, "m", 1, 1)}).empty()) << name;
  }
}
