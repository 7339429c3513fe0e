/*
 * Builds an .xlsx workbook for the bill-of-quantities import template entirely in memory. It
 * writes six XML parts: content types, the package and workbook relationships, a stylesheet with
 * three cell formats, and one worksheet. The worksheet's first row holds IMPORT_HEADERS and each
 * later row holds one given line. build_planning_xlsx puts the parts together, passes each to
 * exports::check_well_formed with its name, and hands them to exports::write_package. The s= style
 * numbers the cells use (0 plain, 1 header, 2 number) are positions in the cellXfs list of
 * styles(), so the two must change together.
 */
#include "app/services/planning/import_template.h"

#include "app/services/calc/money.h"
#include "app/services/exports/ooxml.h"
#include "app/services/exports/zip_package.h"

namespace app::services::planning {

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelDoc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Replaces the four characters that would break XML text or a double-quoted attribute. Apostrophes
// pass through because every attribute here is written with double quotes. Bytes are copied one at
// a time, so multi-byte UTF-8 text reaches the output unchanged.
std::string escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Each Override PartName must match a part name used in build_planning_xlsx, otherwise readers
// cannot tell what type that part is.
std::string content_types() {
  return std::string(kDeclaration) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "</Types>";
}

// The root relationship that tells a reader to start at xl/workbook.xml.
std::string package_rels() {
  return std::string(kDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" + kRelDoc + "/officeDocument\" Target=\"xl/workbook.xml\"/>"
         "</Relationships>";
}

// The sheet's r:id rId1 is resolved through workbook_rels(), which maps that same id to
// worksheets/sheet1.xml.
std::string workbook() {
  return std::string(kDeclaration) + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRelDoc +
         "\"><sheets><sheet name=\"工程量清单\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
}

std::string workbook_rels() {
  return std::string(kDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" + kRelDoc + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"" + kRelDoc + "/styles\" Target=\"styles.xml\"/>"
         "</Relationships>";
}

// The order of cellXfs defines the style numbers. 0 is the plain font. 1 is the bold header font
// on solid fill index 2; fills 0 and 1 are the pair the format reserves. 2 applies built-in number
// format 4 to quantities and prices. Each count attribute must equal its number of children.
std::string styles() {
  return std::string(kDeclaration) + "<styleSheet xmlns=\"" + kMain + "\">" +
         "<fonts count=\"2\">"
         "<font><sz val=\"11\"/><name val=\"微软雅黑\"/></font>"
         "<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"微软雅黑\"/></font>"
         "</fonts>"
         "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
         "<fill><patternFill patternType=\"gray125\"/></fill>"
         "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF245DAA\"/><bgColor indexed=\"64\"/></patternFill></fill>"
         "</fills>"
         "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
         "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
         "<cellXfs count=\"3\">"
         "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
         "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
         "</cellXfs>"
         "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
         "</styleSheet>";
}

// Cells use inline strings, so the package needs no shared-strings part. xml:space="preserve"
// keeps leading and trailing spaces in the text.
std::string text_cell(const std::string& ref, const std::string& text, int style) {
  return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" +
         escape(text) + "</t></is></c>";
}
// Every numeric cell gets style 2, and its value text comes from calc::float_text.
std::string number_cell(const std::string& ref, double value) {
  return "<c r=\"" + ref + "\" s=\"2\"><v>" + calc::float_text(value) + "</v></c>";
}

// Row 1 is the header in style 1. Each line then fills one row: code, name and unit in columns A
// to C, quantity and tax-included unit price in D and E.
std::string sheet(const std::vector<PlainLine>& rows) {
  std::string data = "<row r=\"1\">";
  const char* letters[] = {"A", "B", "C", "D", "E"};
  for (int i = 0; i < 5; ++i) data += text_cell(std::string(letters[i]) + "1", IMPORT_HEADERS[i], 1);
  data += "</row>";
  // r ends as the number of the last row written. With two lines it is 3, so the filter covers
  // A1:E3; with no lines it stays 1 and the filter covers only the header.
  size_t r = 1;
  for (const auto& line : rows) {
    const std::string n = std::to_string(++r);
    data += "<row r=\"" + n + "\">";
    const std::string texts[] = {line.item_code, line.item_name, line.unit};
    for (int i = 0; i < 3; ++i) {
      // Empty text fields are left out instead of written as blank cells. D and E are always
      // written, so a zero quantity shows as 0.
      if (!texts[i].empty()) data += text_cell(letters[i] + n, texts[i], 0);
    }
    data += number_cell("D" + n, line.quantity) + number_cell("E" + n, line.upstream_unit_price_tax_included);
    data += "</row>";
  }
  // The frozen pane keeps row 1 in view while the sheet scrolls.
  return std::string(kDeclaration) + "<worksheet xmlns=\"" + kMain + "\">" +
         "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
         "state=\"frozen\"/></sheetView></sheetViews>"
         "<cols><col min=\"1\" max=\"1\" width=\"14\" customWidth=\"1\"/>"
         "<col min=\"2\" max=\"2\" width=\"34\" customWidth=\"1\"/>"
         "<col min=\"3\" max=\"5\" width=\"18\" customWidth=\"1\"/></cols>"
         "<sheetData>" + data + "</sheetData>"
         "<autoFilter ref=\"A1:E" + std::to_string(r) + "\"/>"
         "</worksheet>";
}

}  // namespace

// Called with the default empty vector, it returns the blank template with only the header row.
std::string build_planning_xlsx(const std::vector<PlainLine>& rows) {
  std::vector<exports::PackagePart> parts = {
      {"[Content_Types].xml", content_types()}, {"_rels/.rels", package_rels()},
      {"xl/workbook.xml", workbook()},          {"xl/_rels/workbook.xml.rels", workbook_rels()},
      {"xl/styles.xml", styles()},              {"xl/worksheets/sheet1.xml", sheet(rows)},
  };
  for (const auto& p : parts) exports::check_well_formed(p.data, p.name);
  return exports::write_package(parts);
}

}  // namespace app::services::planning
