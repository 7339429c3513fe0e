// Recognising headings and lines in a worksheet, validating edited rows, the
// preview token, the plain line reader and the import template read back.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/planning/bill_rows.h"
#include "app/services/planning/import_template.h"
#include "app/services/planning/workbook_reader.h"

namespace planning = app::services::planning;
using planning::BillRow;
using Sheet = std::vector<std::vector<std::string>>;

namespace {

// The fixed header in the order the import template writes it; with_header and
// read_first_worksheet both compare against it.
const std::vector<std::string> kHeader = {"编号", "项目名称", "单位", "工程量", "对上含税单价"};

// Takes the rows by value and puts the header in front, so each case stays a plain list of data
// rows.
Sheet with_header(Sheet rows, const std::vector<std::string>& header = kHeader) {
  rows.insert(rows.begin(), header);
  return rows;
}

// Returns the message of the ValidationError that f throws, or "(no failure)" when it returns
// normally. Any other exception escapes and fails the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const app::ValidationError& e) {
    return e.what();
  }
  return "(no failure)";
}

// "type:level" per row, e.g. "heading:1", "item:-".
std::vector<std::string> kinds(const planning::BillPreview& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) {
    out.push_back(r.row_type + ":" + (r.heading_level ? std::to_string(*r.heading_level) : "-"));
  }
  return out;
}

// One line per error in the form "row_no message", so a whole error list is compared as one
// string.
std::string errors_text(const planning::BillPreview& p) {
  std::string out;
  for (const auto& e : p.errors) out += std::to_string(e.row_no) + " " + e.message + "\n";
  return out;
}

}  // namespace

// A Chinese numeral section is level 1 and pushes numeric codes down one level, so "1" becomes
// level 2; without a section "1" is level 1. A row is a heading when the next row's code extends
// its own. A row with no unit, quantity or price is also a heading.
TEST(BillRecognition, LevelsAndKindsFollowCodesSectionsAndChildren) {
  struct Case {
    const char* what;
    Sheet rows;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a Chinese section shifts numeric codes by one",
       {{"一", "土建"}, {"1", "基础"}, {"1.1", "垫层"}, {"1.1.1", "C15垫层", "m3", "2", "300"}},
       {"heading:1", "heading:2", "heading:3", "item:-"}},
      {"without a section numeric codes start at level 1",
       {{"1", "基础"}, {"1.1", "垫层"}, {"1.1.1", "C15垫层", "m3", "2", "300"}},
       {"heading:1", "heading:2", "item:-"}},
      {"a row with a numeric child is a heading even with a unit",
       {{"1.2", "砌体", "m3", "5", "100"}, {"1.2.1", "砖墙", "m3", "5", "100"}},
       {"heading:2", "item:-"}},
      {"a following sibling is no child",
       {{"1.3", "砌体", "m3", "5", "100"}, {"1.4", "砖墙", "m3", "5", "100"}},
       {"item:-", "item:-"}},
      {"bracketed and punctuated section codes",
       {{"（二）", "安装"}, {"十一、", "装饰"}, {"(三)", "给排水"}},
       {"heading:1", "heading:1", "heading:1"}},
      {"a row without unit, quantity and price is a heading",
       {{"", "其他项目"}, {"", "暂列金额", "项", "1", "5000"}},
       {"heading:1", "item:-"}},
  };
  for (const auto& c : cases) {
    auto p = planning::preview_v4_sheet_rows(with_header(c.rows));
    EXPECT_EQ(kinds(p), c.expected) << c.what;
  }
}

// The explicit 行类型 and 标题层级 columns decide over the codes. "标题" with level 2.7 gives heading:2.
// "清单" makes "1.1" an item. " Heading ", with spaces and mixed case, forces a heading despite
// having a unit and price. A heading's path ends with its own name, so "墙" has the path "墙".
TEST(BillRecognition, RowKindAndHeadingLevelColumnsDecide) {
  const std::vector<std::string> header = {"行类型", "标题层级", "编号", "项目名称", "单位", "工程量", "对上含税单价"};
  auto p = planning::preview_v4_sheet_rows(with_header(
      {{"标题", "2.7", "", "主体"}, {"清单", "", "1.1", "平整场地"}, {" Heading ", "", "", "钢筋", "t", "1", "1"},
       {"", "", "1", "墙"}},
      header));
  EXPECT_EQ(kinds(p), (std::vector<std::string>{"heading:2", "item:-", "heading:1", "heading:1"}));
  EXPECT_EQ(p.rows[1].hierarchy_path, "主体");
  EXPECT_EQ(p.rows[3].hierarchy_path, "墙");
  EXPECT_TRUE(p.can_confirm) << errors_text(p);
}

TEST(BillRecognition, OpenpyxlWorkbooksPreviewWithSheetPositionsAsRowNumbers) {
  auto read = [](const char* name) {
    return app::base64_encode(app::read_file(app::default_base_dir() / "tests/services/planning/fixtures" / name));
  };
  // preview_v4_planning_xlsx takes the file as base64. row_no counts the row elements present in
  // the worksheet rather than the row numbers the sheet states, so a gap in those numbers shifts
  // the later ones.
  auto p = planning::preview_v4_planning_xlsx(read("bill_blank_rows.xlsx"));
  ASSERT_TRUE(p.can_confirm) << errors_text(p);
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(kinds(p), (std::vector<std::string>{"heading:1", "heading:2", "item:-", "item:-", "item:-"}));
  EXPECT_EQ(p.rows[2].hierarchy_path, "土建工程 / 基础工程");
  EXPECT_EQ(p.rows[2].quantity, 12.5);
  EXPECT_EQ(p.rows[3].row_no, 6);
  EXPECT_EQ(p.rows[4].row_no, 7);  // the seventh row element, though the sheet calls it row 8
  EXPECT_EQ(p.heading_count, 2);
  EXPECT_EQ(p.item_count, 3);

  auto o = planning::preview_v4_planning_xlsx(read("optional_headers.xlsx"));
  EXPECT_EQ(kinds(o), (std::vector<std::string>{"heading:1", "item:-", "heading:2", "item:-"}));
  EXPECT_EQ(o.rows[3].hierarchy_path, "主体结构 / 钢筋");

  // The plain reader returns one line per data row, with unit, quantity and price parsed; "㎡" is
  // kept as written.
  auto lines = planning::preview_planning_xlsx(read("plain_list.xlsx"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].unit, "㎡");
  EXPECT_EQ(lines[1].quantity, 200.5);
  EXPECT_EQ(lines[1].upstream_unit_price_tax_included, 28.35);
}

// Row numbers count the header as row 1. On row 3, "12,5" and "abc" are both rejected, and the two
// messages are joined with "；". Row 4 has an empty name and a negative quantity. "1e2" reads as
// 100. The blank row is skipped, so "1.3" is row 6.
TEST(BillRecognition, RecognitionErrorsComeFirstAndBlockTheConfirmation) {
  auto p = planning::preview_v4_sheet_rows(with_header({
      {"1", "土方"},
      {"1.1", "挖土", "m3", "12,5", "abc"},
      {"1.2", "", "m3", "-1", "3"},
      {"", "", "", "", ""},
      {"1.3", "回填", "m3", "1e2", "20"},
  }));
  EXPECT_FALSE(p.can_confirm);
  EXPECT_EQ(errors_text(p),
            "3 工程量填写内容必须是数字；对上含税单价填写内容必须是数字\n"
            "4 项目名称不能为空；工程量和单价不得小于0\n");
  EXPECT_EQ(p.rows[1].quantity, 0);
  EXPECT_EQ(p.rows.back().quantity, 100);
  // The unreadable quantity reads as 0 in the rows: their own token does not
  // confirm this preview, a checked correction does.
  EXPECT_NE(p.preview_token, planning::planning_preview_token(p.rows));
  p.rows[1].quantity = 12.5;
  // Validating the edited rows recomputes the errors and the token from those rows; with the
  // quantity corrected, the token matches the rows.
  auto corrected = planning::validate_v4_planning_rows(p.rows);
  EXPECT_EQ(corrected.preview_token, planning::planning_preview_token(corrected.rows));
  EXPECT_EQ(p.rows.back().row_no, 6);  // the blank row is skipped but keeps its number
}

// An empty sheet has no header. Missing headers are listed in header order, joined with "、". The
// plain reader needs all five headers, even when only one cell is present.
TEST(BillRecognition, HeaderRefusals) {
  EXPECT_EQ(failure([] { planning::preview_v4_sheet_rows({}); }), "Excel 中未找到表头");
  EXPECT_EQ(failure([] { planning::preview_v4_sheet_rows({{"编号", "项目名称", "工程量"}}); }),
            "Excel 缺少固定表头：单位、对上含税单价");
  EXPECT_EQ(failure([] { planning::plain_lines_from_sheet({{"名称"}}); }),
            "Excel 缺少固定表头：编号、项目名称、单位、工程量、对上含税单价");
}

// The helper builds a row as an item with no level and quantity 1 unless told otherwise. The
// second row numbered 3 and the row numbered 0 are flagged, and the "note" type is refused and
// returned as an item. The heading with level 0 is returned at level 1 and, being level 1, clears
// the path for the row after it.
TEST(BillValidation, EditedRowsAreCheckedRowByRow) {
  auto row = [](int64_t no, std::string type, std::string name, std::optional<int64_t> level = std::nullopt,
                double qty = 1) {
    BillRow r;
    r.row_no = no;
    r.row_type = std::move(type);
    r.item_name = std::move(name);
    r.heading_level = level;
    r.quantity = qty;
    return r;
  };
  auto p = planning::validate_v4_planning_rows({
      row(2, "heading", "一层", 1),
      row(3, "heading", "墙", 2),
      row(3, "item", "砖墙"),
      row(5, "note", "说明"),
      row(6, "heading", "", 0),
      row(0, "item", "抹灰", std::nullopt, -2),
  });
  EXPECT_EQ(errors_text(p),
            "3 Excel 行号无效或重复\n"
            "5 识别类型只能为标题或清单项\n"
            "6 项目名称不能为空；标题必须选择标题级别\n"
            "0 Excel 行号无效或重复；工程量和单价不得小于0\n");
  EXPECT_EQ(p.rows[2].hierarchy_path, "一层 / 墙");
  EXPECT_EQ(p.rows[3].row_type, "item");
  EXPECT_EQ(*p.rows[4].heading_level, 1);
  EXPECT_EQ(p.rows[5].hierarchy_path, "");  // the level-1 heading closed every open heading

  // Headings alone are refused with a single error on row 0.
  auto none = planning::validate_v4_planning_rows({row(2, "heading", "一层", 1)});
  EXPECT_EQ(errors_text(none), "0 至少需要保留一条清单项\n");
}

TEST(BillValidation, TokenDependsOnContentOnly) {
  BillRow a;
  a.row_no = 2;
  a.item_name = "挖土";
  a.quantity = 100;
  BillRow b = a;
  b.hierarchy_path = "不参与";
  EXPECT_EQ(planning::planning_preview_token({a}), planning::planning_preview_token({b}));
  EXPECT_EQ(planning::planning_preview_token({a}).size(), 64u);
  b.quantity = 100.5;
  EXPECT_NE(planning::planning_preview_token({a}), planning::planning_preview_token({b}));
  // A client echoing 100 as an integer gets the same token.
  auto echoed = planning::bill_rows_from_json(app::Json::parse(R"([{"row_no": 2, "item_name": "挖土", "quantity": 100}])"));
  EXPECT_EQ(planning::planning_preview_token(echoed), planning::planning_preview_token({a}));
}

// Reading stops at the first bad row with that row's sheet number, counting the header as row 1. A
// sheet whose rows hold only blank text has no importable lines.
TEST(PlainLines, FirstFailingRowEndsTheReading) {
  EXPECT_EQ(failure([] { planning::plain_lines_from_sheet(with_header({{"1", "挖土", "m3", "x", "1"}})); }),
            "第 2 行工程量和对上含税单价必须为数字");
  EXPECT_EQ(failure([] { planning::plain_lines_from_sheet(with_header({{"1", "挖土", "m3", "1", "1"}, {"2", "", "m3", "1", "1"}})); }),
            "第 3 行项目名称不能为空，工程量和单价不得小于0");
  EXPECT_EQ(failure([] { planning::plain_lines_from_sheet(with_header({{"", " "}})); }), "Excel 中没有可导入的工程量清单行");
}

// A built file reads back as the header plus one row per line. "<&>" survives unchanged. Numbers
// read back as doubles ("30.0", "1.0"), while 12.5 stays "12.5". With no lines, only the header
// row remains.
TEST(ImportTemplate, ReadsBackAsItsOwnLines) {
  const std::string bytes = planning::build_planning_xlsx({{"A1", "挖土 <&>", "m3", 12.5, 30}, {"", "机械", "", 1, 1000}});
  auto sheet = planning::read_first_worksheet(app::base64_encode(bytes));
  ASSERT_EQ(sheet.size(), 3u);
  EXPECT_EQ(sheet[0], kHeader);
  EXPECT_EQ(sheet[1], (std::vector<std::string>{"A1", "挖土 <&>", "m3", "12.5", "30.0"}));
  EXPECT_EQ(sheet[2], (std::vector<std::string>{"", "机械", "", "1.0", "1000.0"}));
  auto empty = planning::read_first_worksheet(app::base64_encode(planning::build_planning_xlsx()));
  EXPECT_EQ(empty.size(), 1u);
}
