// The multi-project summary workbook: one worksheet written directly (no
// template), one line per project and a total line.
#include <algorithm>
#include <cstdio>
#include <set>

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/services/calc/money.h"
#include "app/services/exports/complete_export.h"
#include "app/services/exports/ooxml.h"
#include "app/services/exports/project_figures.h"
#include "app/services/exports/zip_package.h"

namespace app::services::exports {

using calc::rf2;

namespace {

// kSheetName is both the title text written into A1 and the worksheet name in workbook.xml, so
// changing it renames the tab as well as the heading.
constexpr const char* kSheetName = "项目经营汇总";
// This namespace is the default namespace of the worksheet root and of the workbook root in
// summary_parts.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Both relationship parts written by summary_parts use this namespace as their root namespace.
constexpr const char* kPackageRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// Describes one worksheet column from column B onward, because column A holds the sequence number.
// Lines and the total line are looked up by key, width feeds the column's width entry, and money
// both selects the columns summed by total_line and enables style 4 when the value is a number.
struct SummaryColumn {
  const char* header;
  const char* key;  // the key of the line's record
  double width;
  bool money;
};

// Entry i is written to worksheet column i + 2, so the order here is the left-to-right column
// order. Adding an entry widens the header, the data rows, the filter range and the merged title
// rows together.
const std::vector<SummaryColumn> kColumns = {
    {"项目编号", "project_no", 16, false},
    {"项目名称", "project_name", 30, false},
    {"对上单位", "owner_unit_name", 24, false},
    {"项目经理", "manager_name", 14, false},
    {"项目状态", "project_status", 13, false},
    {"计税方式", "vat_tax_method", 14, false},
    {"对上合同额合计", "upstream_contract_amount", 16, true},
    {"对上结算额合计", "upstream_settlement_amount", 16, true},
    {"对上开票额合计", "upstream_invoice_amount", 16, true},
    {"累计回款金额", "receipt_amount", 16, true},
    {"对上回款比例", "receipt_ratio", 14, false},
    {"对上应收余额", "owner_debt_amount", 16, true},
    {"对下合同额合计", "downstream_contract_amount", 16, true},
    {"对下结算额合计", "downstream_settlement_amount", 16, true},
    {"对下开票额合计", "downstream_invoice_amount", 16, true},
    {"累计对下付款金额", "downstream_payment_amount", 16, true},
    {"付款手续费累计", "downstream_payment_fee_amount", 16, true},
    {"已扣管理费累计", "management_fee", 16, true},
    {"保证金余额", "guarantee_balance", 16, true},
    {"税费扣减累计", "tax_deduction_amount", 16, true},
    {"项目税费留抵余额", "vat_offset_balance", 16, true},
    {"其他扣减累计", "deduction_amount", 16, true},
    {"项目往来余额", "partner_amount", 16, true},
    {"可支付余额", "available_balance", 16, true},
};

// The ratio is returned as text, not as a number, so add_cell writes it as an inline string and it
// is never summed. A contract of zero or less yields a dash instead of dividing by zero. For
// example, receipts 45000 over contract 120000 give "37.5%".
std::string ratio_text(double receipts, double contract) {
  if (contract <= 0) return "—";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", receipts / contract * 100);
  return buf;
}

// One project's line: the summary's figures and the section sums.
Json project_line(int64_t project_id) {
  // The summary supplies most of the line, but the four invoice and payment columns are then
  // recomputed from the raw records in the engine data, replacing whatever the summary held for
  // those keys.
  const ReportFigures f = compute_report_figures(project_id);
  const calc::ProjectData& data = f.engine.data;
  Json line = Json::object();
  // Only keys that the summary actually has are copied. A missing key stays absent, becomes a null
  // cell in write_line, and add_cell writes nothing for it.
  for (const auto& c : kColumns)
    if (f.summary.contains(c.key)) line[c.key] = f.summary[c.key];
  double up_invoices = 0, down_invoices = 0, payments = 0, fees = 0;
  // Records without an amount contribute 0, so a project with no invoices still gets 0 rather than
  // an absent value.
  for (const auto& r : data.upstream_invoices) up_invoices += r.amount_tax_included.value_or(0);
  for (const auto& r : data.downstream_invoices) down_invoices += r.amount_tax_included.value_or(0);
  for (const auto& r : data.downstream_payments) {
    payments += r.amount.value_or(0);
    fees += r.fee_amount.value_or(0);
  }
  line["upstream_invoice_amount"] = rf2(up_invoices);
  line["downstream_invoice_amount"] = rf2(down_invoices);
  line["downstream_payment_amount"] = rf2(payments);
  line["downstream_payment_fee_amount"] = rf2(fees);
  // The ratio runs after the overrides and reads both amounts back from the line itself, so it
  // always reflects the values that are shown.
  line["receipt_ratio"] = ratio_text(number_at(line, "receipt_amount"), number_at(line, "upstream_contract_amount"));
  return line;
}

// Only money columns are summed. Text columns stay absent in the total, except project_name, which
// carries the total label. The ratio is recomputed from the summed amounts rather than averaged:
// projects with 30/100 and 60/300 give 90/400 = "22.5%", not the mean of 30.0% and 20.0%.
Json total_line(const std::vector<Json>& lines) {
  Json t = Json::object();
  t["project_name"] = "所选项目合计";
  for (const auto& c : kColumns) {
    if (!c.money) continue;
    double s = 0;
    for (const auto& l : lines) s += number_at(l, c.key);
    t[c.key] = rf2(s);
  }
  t["receipt_ratio"] = ratio_text(number_at(t, "receipt_amount"), number_at(t, "upstream_contract_amount"));
  return t;
}

// A null value produces no cell element at all, which leaves the cell empty and unstyled. Numbers
// go into a value element, integers through to_string and others through float_text. Strings
// become inline strings, and any other JSON, such as booleans or objects, is written as its dump.
// The style index refers to the cellXfs list in kStyles.
void add_cell(pugi::xml_node row, const std::string& ref, const Json& v, int style) {
  if (v.is_null()) return;
  pugi::xml_node c = row.append_child("c");
  c.append_attribute("r") = ref.c_str();
  c.append_attribute("s") = style;
  if (v.is_number()) {
    c.append_child("v").text().set(v.is_number_integer() ? std::to_string(v.get<int64_t>()).c_str()
                                                         : calc::float_text(v.get<double>()).c_str());
    return;
  }
  c.append_attribute("t") = "inlineStr";
  pugi::xml_node t = c.append_child("is").append_child("t");
  // Preserving space keeps any leading or trailing blanks of the text in the cell.
  t.append_attribute("xml:space") = "preserve";
  t.text().set(v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
}

// Callers append rows with strictly increasing n (1, 2, 3, 4, then 5 onward), so the document
// order of sheetData matches the row numbers.
pugi::xml_node add_row(pugi::xml_node data, size_t n) {
  pugi::xml_node row = data.append_child("row");
  row.append_attribute("r") = static_cast<unsigned long long>(n);
  return row;
}

// The layout is: row 1 title, row 2 scope and export time, row 3 empty, row 4 headers, rows from 5
// on one per project, then the total.
std::string worksheet_xml(const std::vector<Json>& lines, const std::string& export_time) {
  const size_t count = lines.size();
  // The last column is kColumns.size() + 1 because column A is the sequence column.
  const std::string last = column_letter(kColumns.size() + 1);
  // Rows below the header are the project count plus one for the total. An empty selection has no
  // total row at all.
  const size_t rows_with_total = count == 0 ? 0 : count + 1;
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  pugi::xml_node ws = doc.append_child("worksheet");
  ws.append_attribute("xmlns") = kMain;
  ws.append_attribute("xmlns:r") = kRel;
  // At least row 5 is included so the empty-selection placeholder row is covered. For example, 3
  // projects give 4 rows and a last_row of 8: projects in rows 5 to 7 and the total in row 8.
  const size_t last_row = std::max<size_t>(5, rows_with_total + 4);
  ws.append_child("dimension").append_attribute("ref") = ("A1:" + last + std::to_string(last_row)).c_str();
  pugi::xml_node view = ws.append_child("sheetViews").append_child("sheetView");
  view.append_attribute("showGridLines") = 0;
  view.append_attribute("workbookViewId") = 0;
  // The frozen pane keeps columns A and B (sequence and project number) and the four heading rows
  // in place. C5 is the first cell that scrolls.
  pugi::xml_node pane = view.append_child("pane");
  pane.append_attribute("xSplit") = 2;
  pane.append_attribute("ySplit") = 4;
  pane.append_attribute("topLeftCell") = "C5";
  pane.append_attribute("activePane") = "bottomRight";
  pane.append_attribute("state") = "frozen";
  pugi::xml_node cols = ws.append_child("cols");
  // Each entry covers exactly one column (min equals max) and has a fixed custom width.
  auto add_col = [&](size_t i, double width) {
    pugi::xml_node c = cols.append_child("col");
    c.append_attribute("min") = static_cast<unsigned long long>(i);
    c.append_attribute("max") = static_cast<unsigned long long>(i);
    c.append_attribute("width") = width;
    c.append_attribute("customWidth") = 1;
  };
  add_col(1, 8);
  for (size_t i = 0; i < kColumns.size(); ++i) add_col(i + 2, kColumns[i].width);

  pugi::xml_node data = ws.append_child("sheetData");
  pugi::xml_node title = add_row(data, 1);
  title.append_attribute("ht") = 30;
  title.append_attribute("customHeight") = 1;
  add_cell(title, "A1", kSheetName, 1);
  add_cell(add_row(data, 2), "A2",
           "导出范围：" + std::to_string(count) + " 个项目；导出时间：" + export_time, 2);
  // Row 3 is written empty as a spacer between the scope line and the headers.
  add_row(data, 3);
  pugi::xml_node header = add_row(data, 4);
  add_cell(header, "A4", "序号", 3);
  for (size_t i = 0; i < kColumns.size(); ++i) add_cell(header, column_letter(i + 2) + "4", kColumns[i].header, 3);
  // Every column is visited. A key missing from the line yields a null Json, and add_cell then
  // skips that cell. Style 4 (money format) applies only when a money column actually holds a
  // number. A text value in a money column keeps the plain bordered style 0.
  auto write_line = [&](size_t n, const Json& sequence, const Json& line) {
    pugi::xml_node row = add_row(data, n);
    const std::string r = std::to_string(n);
    add_cell(row, "A" + r, sequence, 0);
    for (size_t i = 0; i < kColumns.size(); ++i) {
      const Json v = line.contains(kColumns[i].key) ? line[kColumns[i].key] : Json();
      add_cell(row, column_letter(i + 2) + r, v, kColumns[i].money && v.is_number() ? 4 : 0);
    }
  };
  // With no projects, a placeholder text goes into A5 and no total row is written.
  if (count == 0) {
    add_cell(add_row(data, 5), "A5", "暂无有效记录", 0);
  } else {
    // Sequence numbers are 1-based integers. The total row puts a text label in column A instead.
    for (size_t i = 0; i < count; ++i) write_line(5 + i, static_cast<int64_t>(i + 1), lines[i]);
    write_line(5 + count, "合计", total_line(lines));
  }
  // The filter range starts at the header row and runs to last_row, so it includes the total row.
  ws.append_child("autoFilter").append_attribute("ref") = ("A4:" + last + std::to_string(last_row)).c_str();
  // The title and the scope line are each merged across the full width. The count attribute
  // matches the two children added here.
  pugi::xml_node merges = ws.append_child("mergeCells");
  merges.append_attribute("count") = 2;
  merges.append_child("mergeCell").append_attribute("ref") = ("A1:" + last + "1").c_str();
  merges.append_child("mergeCell").append_attribute("ref") = ("A2:" + last + "2").c_str();
  pugi::xml_node margins = ws.append_child("pageMargins");
  for (const char* side : {"left", "right"}) margins.append_attribute(side) = 0.4;
  for (const char* side : {"top", "bottom"}) margins.append_attribute(side) = 0.6;
  for (const char* side : {"header", "footer"}) margins.append_attribute(side) = 0.3;
  return serialize_part(doc);
}

// The s values used by add_cell are positions in cellXfs: 0 is the bordered, wrapping body style,
// 1 the title, 2 the scope band, 3 the centred header, and 4 body cells with custom number format
// 164 (thousands separators, two decimals, negatives in a separate colour section). Each count
// attribute must match its number of children. Fills 0 and 1 are the fixed none and gray125
// entries that custom fills follow.
constexpr const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.00;[Red]-#,##0.00"/></numFmts>)"
    R"(<fonts count="3">)"
    R"(<font><sz val="10.5"/><color rgb="FF26394E"/><name val="Microsoft YaHei"/></font>)"
    R"(<font><b/><sz val="15"/><color rgb="FFFFFFFF"/><name val="Microsoft YaHei"/></font>)"
    R"(<font><b/><sz val="10.5"/><color rgb="FFFFFFFF"/><name val="Microsoft YaHei"/></font></fonts>)"
    R"(<fills count="5"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FF163E98"/></patternFill></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFF1F5FB"/></patternFill></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FF245DAA"/></patternFill></fill></fills>)"
    R"(<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>)"
    R"(<border><left style="thin"><color rgb="FFDDE5F0"/></left><right style="thin"><color rgb="FFDDE5F0"/></right>)"
    R"(<top style="thin"><color rgb="FFDDE5F0"/></top><bottom style="thin"><color rgb="FFDDE5F0"/></bottom><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="5">)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="1" xfId="0" applyBorder="1" applyAlignment="1"><alignment vertical="center" wrapText="1"/></xf>)"
    R"(<xf numFmtId="0" fontId="1" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1" applyAlignment="1"><alignment vertical="center"/></xf>)"
    R"(<xf numFmtId="0" fontId="0" fillId="3" borderId="0" xfId="0" applyFill="1" applyAlignment="1"><alignment vertical="center"/></xf>)"
    R"(<xf numFmtId="0" fontId="2" fillId="4" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1" applyAlignment="1"><alignment horizontal="center" vertical="center" wrapText="1"/></xf>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1" applyAlignment="1"><alignment horizontal="right" vertical="center"/></xf>)"
    R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";

// The package is built from six fixed parts plus the generated worksheet. The package relationship
// points to workbook.xml. Inside the workbook relationships, rId1 is the worksheet that the sheet
// entry's r:id refers to, and rId2 is the stylesheet. Each part is run through check_well_formed
// before it is returned for zipping.
std::vector<PackagePart> summary_parts(std::string worksheet) {
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  std::vector<PackagePart> parts = {
      {"[Content_Types].xml",
       declaration + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                     R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                     R"(<Default Extension="xml" ContentType="application/xml"/>)"
                     R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
                     R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
                     R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
                     R"(</Types>)"},
      {"_rels/.rels", declaration + "<Relationships xmlns=\"" + kPackageRel +
                          R"("><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml", declaration + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets><sheet name=\"" +
                              kSheetName + R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       declaration + "<Relationships xmlns=\"" + kPackageRel +
           R"("><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"},
      {"xl/styles.xml", kStyles},
      {"xl/worksheets/sheet1.xml", std::move(worksheet)},
  };
  for (const auto& p : parts) check_well_formed(p.data, p.name);
  return parts;
}

}  // namespace

// Lines follow the order of project_ids, with no deduplication here. Progress is reported after
// each project as done = 1 to n out of n, and only when a callback is set. Once every line is
// computed, the worksheet, the parts and the package are produced in that order.
std::string build_summary_workbook(const std::vector<int64_t>& project_ids, const std::string& export_time,
                                   const std::function<void(size_t done, size_t total)>& progress) {
  std::vector<Json> lines;
  lines.reserve(project_ids.size());
  for (size_t i = 0; i < project_ids.size(); ++i) {
    lines.push_back(project_line(project_ids[i]));
    if (progress) progress(i + 1, project_ids.size());
  }
  return write_package(summary_parts(worksheet_xml(lines, export_time)));
}

// Duplicate ids are dropped while first-occurrence order is kept, so [7, 3, 7, 9] becomes [7, 3,
// 9]. One distinct id switches to the full single-project export, which honours sheet_keys but
// gets no progress callback. Several ids with sheet_keys set are rejected, because the summary has
// only fixed columns.
std::string build_project_package_xlsx(const std::vector<int64_t>& project_ids,
                                       const std::optional<std::vector<std::string>>& sheet_keys,
                                       const std::function<void(size_t done, size_t total)>& progress) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : project_ids)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) throw ValidationError("请至少选择一个项目");
  if (ids.size() == 1) return build_project_complete_xlsx(ids.front(), sheet_keys, std::nullopt);
  if (sheet_keys) throw ValidationError("多项目汇总不支持选择明细模块");
  // Only the first 16 characters of the local timestamp appear in the scope line.
  return build_summary_workbook(ids, local_timestamp().substr(0, 16), progress);
}

}  // namespace app::services::exports
