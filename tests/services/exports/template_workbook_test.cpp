// The template-filling engine on the shipped template, read back by openpyxl.
#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/exports/complete_export.h"
#include "app/services/exports/ooxml.h"
#include "app/services/exports/zip_package.h"
#include "tests/services/exports/read_back.h"

namespace ex = app::services::exports;
using app::Json;

namespace {

std::string template_bytes() {
  return app::read_file(app::default_base_dir() / "templates/exports/project_complete_export_template.xlsx");
}

// Builds an ExportSheet from the catalogue entry with the given key, with no rows and no total
// row. An unknown key throws logic_error, so a mistyped key fails the test instead of producing an
// empty sheet.
ex::ExportSheet sheet_of(const std::string& key) {
  for (const auto& d : ex::complete_sheet_definitions())
    if (d.key == key) return ex::ExportSheet{d.key, d.name, d.title, d.columns, {}, std::nullopt, d.portrait};
  throw std::logic_error(key);
}

// Returns the data of the named part in the zip package, or an empty string when no part has that
// name; the tests use the empty result to mean the part was dropped.
std::string part(const std::string& package, const std::string& name) {
  for (const auto& p : ex::read_package(package))
    if (p.name == name) return p.data;
  return "";
}

}  // namespace

// column_letter counts in bijective base 26: 26 is Z, 27 is AA and 52 is AZ, and since 26 + 26 ×
// 26 = 702, column 703 is the first three-letter column, AAA.
TEST(TemplateWorkbook, ColumnLettersAndDateSerials) {
  EXPECT_EQ(ex::column_letter(1), "A");
  EXPECT_EQ(ex::column_letter(26), "Z");
  EXPECT_EQ(ex::column_letter(27), "AA");
  EXPECT_EQ(ex::column_letter(52), "AZ");
  EXPECT_EQ(ex::column_letter(703), "AAA");
  struct Case {
    const char* text;
    std::optional<double> serial;
  };
  // date_serial counts days with 1899-12-31 as 1 and adds the time of day as a fraction, so 12:00
  // adds .5. The "+08:00" offset is not applied: 06:00 gives .25. An impossible date, non-date
  // text or the empty string gives nullopt.
  for (const Case& c : std::vector<Case>{{"2024-03-01", 45352},
                                         {"2024-03-01T12:00:00Z", 45352.5},
                                         {"2024-03-01T06:00:00+08:00", 45352.25},  // the clock time counts
                                         {"2024-03-01 18:00", 45352.75},
                                         {"1899-12-31", 1},
                                         {"2024-03-01xyz", 45352},  // the first ten characters
                                         {"2024-02-30", std::nullopt},
                                         {"三月一日", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(ex::date_serial(c.text), c.serial) << c.text;
}

// Filling only the upstream-receipt sheet drops every other worksheet from the package and from
// the content types. The kept sheet5.xml becomes the workbook's first sheet, with sheetId 1 and
// localSheetId 0 in its print area.
TEST(TemplateWorkbook, EmptySheetWithTotalKeepsOnlyThatWorksheet) {
  ex::ExportSheet s = sheet_of("upstream-receipt");
  s.total_row = Json{{"sequence", "合计"}, {"amount", 0.0}};
  const std::string book = ex::fill_template(template_bytes(), {s}, "测试项目", "2024-05-06");

  const std::string types = part(book, "[Content_Types].xml");
  EXPECT_NE(types.find("/xl/worksheets/sheet5.xml"), std::string::npos);
  EXPECT_EQ(types.find("/xl/worksheets/sheet1.xml"), std::string::npos);
  EXPECT_EQ(part(book, "xl/worksheets/sheet1.xml"), "");  // dropped from the package
  const std::string workbook = part(book, "xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"05对上回款\" sheetId=\"1\""), std::string::npos) << workbook;
  EXPECT_NE(workbook.find("<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">'05对上回款'!$A$1:$G$5"),
            std::string::npos)
      << workbook;

  // With no rows, row 4 holds the placeholder message merged across A:G and the total lands on row
  // 5, so the print area ends at G5 and max_row is 5.
  Json back = app::testing::read_back("xlsx", book);
  ASSERT_EQ(back["sheets"].size(), 1u);
  Json ws = back["sheets"][0];
  EXPECT_EQ(ws["cells"]["A1"], "对上回款明细表");
  EXPECT_EQ(ws["cells"]["A2"], "项目名称：测试项目");
  // The export date goes into the second-to-last column; the sheet has seven columns, A to G, so
  // that is F2.
  EXPECT_EQ(ws["cells"]["F2"], "导出日期：2024-05-06");  // the second-to-last of seven columns
  EXPECT_EQ(ws["cells"]["A4"], "当前项目暂无相关记录");
  EXPECT_EQ(ws["cells"]["A5"], "合计");
  EXPECT_EQ(ws["cells"]["D5"], 0);
  EXPECT_EQ(ws["merged"], Json({"A1:G1", "A4:G4"}));
  EXPECT_EQ(ws["print_area"], "$A$1:$G$5");
  EXPECT_EQ(ws["print_titles"], "$1:$3");
  EXPECT_EQ(ws["max_row"], 5);
}

// Three rows exercise writing by column kind. Date text becomes a date serial, and a whole double
// in an integer column loses its decimals. Text stays text even in a money column or when it
// starts with =. A null leaves no cell, and a row's _kinds entry overrides its column's kind.
TEST(TemplateWorkbook, CellsAreWrittenByKind) {
  ex::ExportSheet s = sheet_of("upstream-invoice");
  s.rows = {Json{{"sequence", 1}, {"date", "2024-03-01"}, {"unit", " 甲方 "}, {"amount", 1090000.0}, {"rate", 0.09},
                 {"exclusive", 1000000.0}, {"tax", 90000.0}, {"evidence", ""}, {"remark", "=不是公式"}},
            Json{{"sequence", 2.0}, {"date", "2024-03-01T12:00:00Z"}, {"amount", "待定"}, {"rate", nullptr}},
            Json{{"sequence", 3}, {"date", "不详"}, {"amount", 5}, {"_kinds", {{"amount", "text"}}}}};
  s.total_row = Json{{"sequence", "合计"}, {"amount", 1090005.0}};
  const std::string book = ex::fill_template(template_bytes(), {s}, "测试项目", "2024-05-06");
  // The upstream-invoice worksheet is the part sheet4.xml in the shipped template; the raw XML
  // shows the style index and stored value of each cell.
  const std::string sheet = part(book, "xl/worksheets/sheet4.xml");
  EXPECT_NE(sheet.find("<c r=\"B5\" s=\"52\"><v>45352.5</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"A5\" s=\"19\"><v>2</v></c>"), std::string::npos);  // a whole integer, no decimals
  // A cell with empty text keeps its style index but has no value.
  EXPECT_NE(sheet.find("<c r=\"H4\" s=\"18\"/>"), std::string::npos);               // empty text: styled, empty

  Json back = app::testing::read_back("xlsx", book);
  Json ws = back["sheets"][0];
  EXPECT_EQ(ws["cells"]["B4"], "2024-03-01T00:00:00");
  EXPECT_EQ(ws["styles"]["B4"], "yyyy-mm-dd");
  EXPECT_EQ(ws["cells"]["C4"], " 甲方 ");  // spaces kept
  EXPECT_EQ(ws["cells"]["D4"], 1090000);
  EXPECT_EQ(ws["styles"]["D4"], "#,##0.00;[Red]-#,##0.00");
  EXPECT_EQ(ws["cells"]["E4"], 0.09);
  EXPECT_EQ(ws["cells"]["I4"], "=不是公式");
  EXPECT_EQ(ws["cells"]["D5"], "待定");  // text in a money column stays text
  // The null rate in the second row leaves no E5 cell at all, not even an empty one.
  EXPECT_FALSE(ws["cells"].contains("E5"));
  // "不详" cannot be parsed as a date, so it is stored as plain text in the date column.
  EXPECT_EQ(ws["cells"]["B6"], "不详");
  EXPECT_EQ(ws["cells"]["D6"], "5");  // the row's kind override stores text
  EXPECT_EQ(ws["cells"]["A7"], "合计");
  EXPECT_EQ(ws["cells"]["D7"], 1090005);
  // The total row sits after the three data rows, on row 7, with its label merged over A7:B7.
  EXPECT_EQ(ws["merged"], Json({"A1:I1", "A7:B7"}));
  EXPECT_EQ(ws["print_area"], "$A$1:$I$7");
}

// Template rows from row 4 downward are style prototypes. Data row n takes the style of prototype
// n, and rows past the last prototype repeat it. Here 45 rows fill rows 4 to 48, so max_row is 48.
// With no total row, only the title is merged.
TEST(TemplateWorkbook, PrototypesStyleRowsInOrderAndTheLastRepeats) {
  ex::ExportSheet s = sheet_of("summary");
  for (int i = 0; i < 45; ++i)
    s.rows.push_back(Json{{"group", "g"}, {"indicator", "i"}, {"result", 0.5}, {"_kinds", {{"result", "money"}}}});
  Json back = app::testing::read_back("xlsx", ex::fill_template(template_bytes(), {s}, "项目", "2024-05-06"));
  Json ws = back["sheets"][0];
  // Prototype n sits on sheet row n + 3: prototype 1 on row 4, 3 on row 6, 7 on row 10 and 42 on
  // row 45.
  EXPECT_EQ(ws["styles"]["C4"], "General");   // prototype 1: a text row
  EXPECT_EQ(ws["styles"]["C6"], "#,##0.00;[Red]-#,##0.00");  // prototype 3: money
  EXPECT_EQ(ws["styles"]["C10"], "0.00##%");  // prototype 7: the receipt ratio
  EXPECT_EQ(ws["styles"]["C45"], "General");  // prototype 42, the last one
  EXPECT_EQ(ws["styles"]["C48"], "General");  // rows beyond repeat the last prototype
  EXPECT_EQ(ws["max_row"], 48);
  EXPECT_EQ(ws["merged"], Json({"A1:D1"}));
  EXPECT_EQ(ws["orientation"], "portrait");
}

// Four refusals are checked: an empty selection raises ValidationError, a sheet name absent from
// the template raises ValidationError, a column count that differs from the template raises
// runtime_error, and bytes that are not a zip raise runtime_error.
TEST(TemplateWorkbook, RefusalsAndTemplateFaults) {
  const std::string bytes = template_bytes();
  try {
    ex::fill_template(bytes, {}, "项目", "2024-05-06");
    ADD_FAILURE();
  } catch (const app::ValidationError& e) {
    EXPECT_STREQ(e.what(), "请至少选择一个导出模块");
  }
  ex::ExportSheet a = sheet_of("upstream-receipt"), b = sheet_of("guarantee");
  a.name = "99不存在";
  b.name = "98也不存在";
  try {
    // Both names are missing, and the error names "98也不存在" because it sorts before "99不存在".
    ex::fill_template(bytes, {a, b}, "项目", "2024-05-06");
    ADD_FAILURE();
  } catch (const app::ValidationError& e) {
    EXPECT_STREQ(e.what(), "导出模块在模板中不存在：98也不存在");  // the first in sorted order
  }
  ex::ExportSheet short_sheet = sheet_of("upstream-receipt");
  // Dropping the last column makes the definition one column narrower than the template's header
  // row.
  short_sheet.columns.pop_back();
  try {
    ex::fill_template(bytes, {short_sheet}, "项目", "2024-05-06");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "导出模板列数与数据定义不一致：05对上回款");
  }
  EXPECT_THROW(ex::fill_template("not a zip", {sheet_of("summary")}, "项目", "2024-05-06"), std::runtime_error);
}

// Renames the upstream-receipt worksheet to a name holding an apostrophe and rebuilds the package.
// The filled workbook must then double the apostrophe inside the quoted sheet name, in both the
// print area and the print titles, while openpyxl reads the plain name back.
TEST(TemplateWorkbook, SheetNameWithAQuoteIsDoubledInDefinedNames) {
  // The shipped template with one worksheet renamed.
  auto parts = ex::read_package(template_bytes());
  for (auto& p : parts)
    if (p.name == "xl/workbook.xml") p.data.replace(p.data.find("05对上回款"), std::string("05对上回款").size(), "05对上'回款");
  ex::ExportSheet s = sheet_of("upstream-receipt");
  s.name = "05对上'回款";
  const std::string book = ex::fill_template(ex::write_package(parts), {s}, "项目", "2024-05-06");
  const std::string workbook = part(book, "xl/workbook.xml");
  EXPECT_NE(workbook.find("'05对上''回款'!$A$1:$G$4"), std::string::npos) << workbook;
  EXPECT_NE(workbook.find("'05对上''回款'!$1:$3"), std::string::npos);
  EXPECT_EQ(app::testing::read_back("xlsx", book)["sheets"][0]["name"], "05对上'回款");
}
