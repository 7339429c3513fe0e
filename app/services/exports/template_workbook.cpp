/*
 * Fills a packaged xlsx template with export data and returns the rewritten package. The
 * template's workbook and its relationships are parsed. Worksheets that were not requested are
 * removed from the sheet list, the relationships, the content-type overrides and the output parts.
 * Each kept worksheet keeps its first three row elements as heading and gets the project name and
 * export date in the second. Its later rows serve as prototypes, classified by the text of their
 * first cell, which are removed and replaced by rendered data, placeholder and total rows. Print
 * areas and print titles are rebuilt for the kept sheets, sheetIds are renumbered and the book
 * views point at the first tab. Shared strings are read only to recognise template row labels,
 * while new values are written as numbers or inline strings.
 */
#include "app/services/exports/template_workbook.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "app/core/clock.h"
#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/paths.h"
#include "app/services/calc/money.h"
#include "app/services/exports/ooxml.h"
#include "app/services/exports/zip_package.h"

namespace app::services::exports {

namespace {

// This text is written by the placeholder row and also matched while classifying template rows, so
// a template row carrying it is never used as a prototype.
constexpr const char* kNoDataText = "当前项目暂无相关记录";

// ------------------------------------------------------------ cell values

// Removes the cell's type and content; its style stays.
void clear_cell(pugi::xml_node cell) {
  // The write helpers only append, so every write goes through this first. The r and s attributes
  // survive, keeping the template's styling.
  cell.remove_attribute("t");
  while (cell.first_child()) cell.remove_child(cell.first_child());
}

void write_inline_text(pugi::xml_node cell, const std::string& text) {
  cell.append_attribute("t") = "inlineStr";
  pugi::xml_node is = cell.append_child(name_like(cell, "is").c_str());
  pugi::xml_node t = is.append_child(name_like(cell, "t").c_str());
  t.append_attribute("xml:space") = "preserve";
  t.text().set(text.c_str());
}

// No t attribute is set, so the content is read as a number.
void write_number(pugi::xml_node cell, const std::string& text) {
  cell.append_child(name_like(cell, "v").c_str()).text().set(text.c_str());
}

// Integer JSON passes through unchanged. For integer columns, a whole double is written without
// decimals, for example 12.0 as "12", while 12.5 still goes through float_text. The 9e15 bound
// keeps the cast within the range where doubles hold whole numbers exactly.
std::string number_text(const Json& v, bool integer_kind) {
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  const double d = v.get<double>();
  if (integer_kind && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
    return std::to_string(static_cast<int64_t>(d));
  return calc::float_text(d);
}

// Booleans become "True" or "False". Arrays and objects are written as their JSON dump.
std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return number_text(v, false);
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// The kind decides the encoding, not the style. Null or empty-string values leave the cleared cell
// empty. Money, integer and percent columns get a numeric value only when the value is a finite
// number, and anything else falls back to text. A date string becomes a serial number only when
// date_serial accepts it, and otherwise stays text.
void write_value(pugi::xml_node cell, const Json& value, const std::string& kind) {
  clear_cell(cell);
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return;
  const bool numeric = value.is_number() && !value.is_boolean();
  if ((kind == "money" || kind == "integer" || kind == "percent") && numeric && std::isfinite(value.get<double>())) {
    write_number(cell, number_text(value, kind == "integer"));
    return;
  }
  if (kind == "date" && value.is_string()) {
    if (auto serial = date_serial(value.get_ref<const std::string&>())) {
      write_number(cell, calc::float_text(*serial));
      return;
    }
  }
  write_inline_text(cell, plain_text(value));
}

// ------------------------------------------------------------ template text

struct SharedStrings {
  // Entries are held in document order, so an s-type cell's value is an index into this vector.
  std::vector<std::string> items;
};

// Plain text and rich text are read alike: direct t children and the t of each run are
// concatenated. Any other child element is ignored.
std::string run_text(pugi::xml_node parent) {
  std::string out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c.name()) == "t") out += c.text().get();
    if (local_name(c.name()) == "r") out += child_named(c, "t").text().get();
  }
  return out;
}

// Without a shared-strings part the table stays empty, so every s-type cell then reads as "".
SharedStrings read_shared_strings(const std::string* data) {
  SharedStrings s;
  if (!data) return s;
  pugi::xml_document doc;
  parse_part(doc, *data, "xl/sharedStrings.xml");
  for (pugi::xml_node si = child_named(doc.document_element(), "si"); si; si = si.next_sibling())
    if (si.type() == pugi::node_element && local_name(si.name()) == "si") s.items.push_back(run_text(si));
  return s;
}

// A shared-string index outside the table yields "", as does a missing cell. Cells of other types
// return the raw text of their value element.
std::string cell_text(pugi::xml_node cell, const SharedStrings& sst) {
  if (!cell) return "";
  const std::string type = cell.attribute("t").value();
  if (type == "s") {
    const size_t i = std::strtoull(child_named(cell, "v").text().get(), nullptr, 10);
    return i < sst.items.size() ? sst.items[i] : "";
  }
  if (type == "inlineStr") return run_text(child_named(cell, "is"));
  return child_named(cell, "v").text().get();
}

std::vector<pugi::xml_node> children_named(pugi::xml_node parent, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) out.push_back(c);
  return out;
}

// ------------------------------------------------------------ worksheets

int style_for(const std::string& kind, bool total) {
  using S = TemplateStyles;
  // Each kind maps to a data or total style from TemplateStyles. Any other kind, including
  // "integer", gets the text style.
  if (kind == "money") return total ? S::total_money : S::data_money;
  if (kind == "percent") return total ? S::total_percent : S::data_percent;
  if (kind == "date") return total ? S::total_date : S::data_date;
  return total ? S::total_text : S::data_text;
}

// A prototype made from a template row's attributes with one cell per
// column, styled by the column's kind.
pugi::xml_node built_prototype(pugi::xml_node holder, pugi::xml_node model, const ExportSheet& sheet, bool total) {
  // This is used when the template offers no data or total row: the model row's attributes are
  // copied, then one cell per column is added with only a style. render_row fills in the r
  // references later.
  pugi::xml_node row = holder.append_child(model.name());
  for (pugi::xml_attribute a = model.first_attribute(); a; a = a.next_attribute()) row.append_copy(a);
  for (const auto& col : sheet.columns)
    row.append_child(name_like(model, "c").c_str()).append_attribute("s") = style_for(col.kind, total);
  return row;
}

void render_row(pugi::xml_node sheet_data, pugi::xml_node prototype, const ExportSheet& sheet, const Json& values,
                size_t row_number) {
  // The prototype is copied, never modified, so it can be reused for any number of rows. The spans
  // hint is removed because it described the template row's cells.
  pugi::xml_node row = sheet_data.append_copy(prototype);
  const std::string n = std::to_string(row_number);
  if (row.attribute("r"))
    row.attribute("r") = n.c_str();
  else
    row.prepend_attribute("r") = n.c_str();
  row.remove_attribute("spans");
  std::vector<pugi::xml_node> cells = children_named(row, "c");
  while (cells.size() < sheet.columns.size()) cells.push_back(row.append_child(name_like(row, "c").c_str()));
  for (size_t i = sheet.columns.size(); i < cells.size(); ++i) row.remove_child(cells[i]);
  // An optional _kinds object in a row overrides a column's kind for that row only. For example,
  // _kinds {"due": "text"} writes a date-like string in a date column as text instead of as a
  // serial.
  const Json* kinds = values.is_object() && values.contains("_kinds") ? &values["_kinds"] : nullptr;
  for (size_t i = 0; i < sheet.columns.size(); ++i) {
    const ExportColumn& col = sheet.columns[i];
    pugi::xml_node cell = cells[i];
    // Template columns start at A, so column i maps to letter i + 1.
    const std::string ref = column_letter(i + 1) + n;
    if (cell.attribute("r"))
      cell.attribute("r") = ref.c_str();
    else
      cell.prepend_attribute("r") = ref.c_str();
    std::string kind = col.kind;
    if (kinds && kinds->is_object() && kinds->contains(col.key) && (*kinds)[col.key].is_string())
      kind = (*kinds)[col.key].get<std::string>();
    // Absent keys bind to this static null, so the reference passed to write_value stays valid.
    static const Json null_value;
    const Json& value = values.is_object() && values.contains(col.key) ? values[col.key] : null_value;
    write_value(cell, value, kind);
  }
}

// The placeholder is always row 4 and spans every column with the no-data style, with the text
// only in the first cell. update_merges then merges it across the full width.
void render_no_data_row(pugi::xml_node sheet_data, pugi::xml_node model, const ExportSheet& sheet) {
  pugi::xml_node row = sheet_data.append_child(model.name());
  for (pugi::xml_attribute a = model.first_attribute(); a; a = a.next_attribute()) row.append_copy(a);
  if (!row.attribute("r")) row.prepend_attribute("r");
  row.attribute("r") = "4";
  row.remove_attribute("spans");
  for (size_t i = 0; i < sheet.columns.size(); ++i) {
    pugi::xml_node cell = row.append_child(name_like(model, "c").c_str());
    cell.append_attribute("r") = (column_letter(i + 1) + "4").c_str();
    cell.append_attribute("s") = TemplateStyles::no_data;
    if (i == 0) write_inline_text(cell, kNoDataText);
  }
}

// Leading letters are skipped and the digits that follow are parsed. "B12" gives 12, and for a
// range like "A1:F3" parsing stops at the colon, so the result is the start row 1.
size_t ref_row(std::string_view ref) {
  size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) ++i;
  return std::strtoull(std::string(ref.substr(i)).c_str(), nullptr, 10);
}

// Elements that follow the merge list in a worksheet.
const std::set<std::string_view> kAfterMergeCells = {
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};

// Merges that start above row 4 belong to the heading and are kept; all merges in the data area
// are discarded and rebuilt. An empty sheet merges the placeholder row across, and otherwise a
// total row with at least two columns merges A and B. When nothing remains, the element is
// removed, and the count is always rewritten to match the children.
void update_merges(pugi::xml_node worksheet, const ExportSheet& sheet, size_t total_row_number) {
  pugi::xml_node merges = child_named(worksheet, "mergeCells");
  std::vector<std::string> refs;
  if (merges)
    for (pugi::xml_node m : children_named(merges, "mergeCell")) {
      std::string ref = m.attribute("ref").value();
      if (ref_row(ref) < 4) refs.push_back(ref);
    }
  const std::string last = column_letter(sheet.columns.size());
  if (sheet.rows.empty())
    refs.push_back("A4:" + last + "4");
  else if (sheet.total_row && sheet.columns.size() > 1)
    refs.push_back("A" + std::to_string(total_row_number) + ":B" + std::to_string(total_row_number));
  if (refs.empty()) {
    if (merges) worksheet.remove_child(merges);
    return;
  }
  if (!merges) {
    pugi::xml_node before;
    for (pugi::xml_node c = worksheet.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && kAfterMergeCells.count(local_name(c.name()))) {
        before = c;
        break;
      }
    const std::string name = name_like(worksheet, "mergeCells");
    // A new merge list is inserted before the first element that must follow it, or appended when
    // none is present, which keeps the worksheet's element order valid.
    merges = before ? worksheet.insert_child_before(name.c_str(), before) : worksheet.append_child(name.c_str());
  }
  while (merges.first_child()) merges.remove_child(merges.first_child());
  merges.remove_attribute("count");
  merges.append_attribute("count") = static_cast<unsigned long long>(refs.size());
  for (const auto& r : refs) merges.append_child(name_like(merges, "mergeCell").c_str()).append_attribute("ref") = r.c_str();
}

// The structure is checked before any change: at least four row elements must exist, and the
// third, the header row, must have exactly one cell per export column. Otherwise a runtime_error
// names the sheet.
void render_worksheet(pugi::xml_document& doc, const ExportSheet& sheet, const SharedStrings& sst,
                      const std::string& project_name, const std::string& export_date) {
  pugi::xml_node worksheet = doc.document_element();
  pugi::xml_node sheet_data = child_named(worksheet, "sheetData");
  if (!sheet_data) throw std::runtime_error("导出模板工作表缺少数据区：" + sheet.name);
  std::vector<pugi::xml_node> rows = children_named(sheet_data, "row");
  if (rows.size() < 4) throw std::runtime_error("导出模板工作表结构不完整：" + sheet.name);
  const size_t column_count = children_named(rows[2], "c").size();
  if (column_count != sheet.columns.size()) throw std::runtime_error("导出模板列数与数据定义不一致：" + sheet.name);

  // The metadata row: values cleared, the project name first, the date in
  // the second-to-last column (the first when there is only one).
  std::vector<pugi::xml_node> meta = children_named(rows[1], "c");
  for (auto c : meta) clear_cell(c);
  if (!meta.empty()) write_inline_text(meta[0], "项目名称：" + project_name);
  // For six columns the date goes into meta[4]. With one column it overwrites the project name
  // just written to meta[0], and a metadata row shorter than date_at gets no date at all.
  const size_t date_at = column_count > 1 ? column_count - 2 : 0;
  if (date_at < meta.size()) {
    clear_cell(meta[date_at]);
    write_inline_text(meta[date_at], "导出日期：" + export_date);
  }

  // Classify the prototype rows; work on copies kept outside the data area.
  pugi::xml_document holder_doc;
  pugi::xml_node holder = holder_doc.append_child("holder");
  std::vector<pugi::xml_node> data_prototypes;
  pugi::xml_node total_prototype;
  // A prefix test through rfind(..., 0) finds total labels. Only the first total-like row becomes
  // the total prototype, later ones are ignored, and all other rows are data prototypes.
  for (size_t i = 3; i < rows.size(); ++i) {
    const std::string first = cell_text(child_named(rows[i], "c"), sst);
    if (first == kNoDataText) continue;
    if (!total_prototype && (first.rfind("合计", 0) == 0 || first == "测算结果"))
      total_prototype = holder.append_copy(rows[i]);
    else if (!(first.rfind("合计", 0) == 0 || first == "测算结果"))
      data_prototypes.push_back(holder.append_copy(rows[i]));
  }
  if (data_prototypes.empty()) data_prototypes.push_back(built_prototype(holder, rows[3], sheet, false));
  if (!total_prototype) total_prototype = built_prototype(holder, rows[3], sheet, true);

  // The originals are removed only after copying, since the prototypes live in holder_doc, which
  // stays alive until rendering ends.
  for (size_t i = 3; i < rows.size(); ++i) sheet_data.remove_child(rows[i]);
  size_t last_row = 4;
  if (sheet.rows.empty()) {
    render_no_data_row(sheet_data, data_prototypes.front(), sheet);
  } else {
    // Row i uses prototype i until the prototypes run out, and then the last one repeats. With 2
    // prototypes and 5 rows the sequence is 0, 1, 1, 1, 1.
    for (size_t i = 0; i < sheet.rows.size(); ++i)
      render_row(sheet_data, data_prototypes[std::min(i, data_prototypes.size() - 1)], sheet, sheet.rows[i], 4 + i);
    // Five data rows occupy rows 4 to 8, so last_row is 8. An empty sheet keeps 4 for the
    // placeholder.
    last_row = sheet.rows.size() + 3;
  }
  // The total goes one row past the last data row. On an empty sheet it sits at row 5, below the
  // placeholder.
  if (sheet.total_row) {
    ++last_row;
    render_row(sheet_data, total_prototype, sheet, *sheet.total_row, last_row);
  }
  update_merges(worksheet, sheet, last_row);
  // The dimension is updated only when the template has one.
  if (pugi::xml_node dim = child_named(worksheet, "dimension"))
    dim.attribute("ref") = ("A1:" + column_letter(sheet.columns.size()) + std::to_string(last_row)).c_str();
}

// ------------------------------------------------------------ workbook

std::string part_name_of(std::string target) {
  // Targets may be absolute or relative to xl/: "/xl/worksheets/sheet2.xml" and
  // "worksheets/sheet2.xml" both become "xl/worksheets/sheet2.xml".
  if (!target.empty() && target.front() == '/') target.erase(0, 1);
  return target.rfind("xl/", 0) == 0 ? target : "xl/" + target;
}

// Embedded apostrophes are doubled inside the quotes, so A'B becomes 'A''B', as the formula
// reference syntax requires.
std::string quoted_sheet(const std::string& name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The first prefixed attribute with local name id is taken, whatever its prefix is.
pugi::xml_attribute relationship_id(pugi::xml_node sheet) {
  for (pugi::xml_attribute a = sheet.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n(a.name());
    if (n.find(':') != std::string_view::npos && local_name(a.name()) == "id") return a;
  }
  return {};
}

// The returned pointer refers into parts and is used only while that vector is neither resized nor
// moved from.
PackagePart* find_part(std::vector<PackagePart>& parts, const std::string& name) {
  for (auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

std::string export_template_path() {
  return (config().base_dir / "templates" / "exports" / "project_complete_export_template.xlsx").string();
}

// The file is checked before reading, so a missing template raises its own error. Without a date,
// the local date is used.
std::string build_template_workbook(const std::vector<ExportSheet>& sheets, const std::string& project_name,
                                    const std::optional<std::string>& export_date) {
  if (sheets.empty()) throw ValidationError("请至少选择一个导出模块");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(export_template_path(), ec)) throw std::runtime_error("项目导出模板不存在");
  return fill_template(read_file(export_template_path()), sheets, project_name, export_date.value_or(local_date()));
}

std::string fill_template(const std::string& template_bytes, const std::vector<ExportSheet>& sheets,
                          const std::string& project_name, const std::string& export_date) {
  if (sheets.empty()) throw ValidationError("请至少选择一个导出模块");
  std::vector<PackagePart> parts = read_package(template_bytes);

  PackagePart* workbook_part = find_part(parts, "xl/workbook.xml");
  PackagePart* rels_part = find_part(parts, "xl/_rels/workbook.xml.rels");
  if (!workbook_part || !rels_part) throw std::runtime_error("项目导出模板缺少工作表定义");
  pugi::xml_document workbook, rels;
  parse_part(workbook, workbook_part->data, workbook_part->name);
  parse_part(rels, rels_part->data, rels_part->name);
  // Maps relationship Id to Target for resolving each sheet's worksheet part.
  std::map<std::string, std::string> targets;
  for (pugi::xml_node r : children_named(rels.document_element(), "Relationship"))
    targets[r.attribute("Id").value()] = r.attribute("Target").value();
  pugi::xml_node sheet_list = child_named(workbook.document_element(), "sheets");
  if (!sheet_list) throw std::runtime_error("项目导出模板缺少工作表定义");

  // Sheets are keyed by name, so a later request with the same name replaces an earlier one.
  std::map<std::string, const ExportSheet*> requested;
  for (const auto& s : sheets) requested[s.name] = &s;
  std::set<std::string> template_names;
  for (pugi::xml_node s : children_named(sheet_list, "sheet")) template_names.insert(s.attribute("name").value());
  for (const auto& [name, sheet] : requested)  // sorted by name
    if (!template_names.count(name)) throw ValidationError("导出模块在模板中不存在：" + name);

  // Keep the requested worksheets in the template's order; drop the others.
  struct Kept {
    std::string part_name;
    const ExportSheet* sheet;
  };
  std::vector<Kept> kept;
  std::set<std::string> dropped_ids, dropped_parts;
  // Kept sheets follow the template's order, not the request order, and their sheetIds are
  // renumbered 1 to n. Removing while iterating is possible because children_named returned a
  // separate vector.
  for (pugi::xml_node s : children_named(sheet_list, "sheet")) {
    pugi::xml_attribute rid = relationship_id(s);
    const std::string id = rid ? rid.value() : "";
    const std::string part = part_name_of(targets[id]);
    auto it = requested.find(s.attribute("name").value());
    if (it == requested.end()) {
      dropped_ids.insert(id);
      dropped_parts.insert(part);
      sheet_list.remove_child(s);
      continue;
    }
    kept.push_back({part, it->second});
    s.attribute("sheetId") = static_cast<unsigned long long>(kept.size());
  }
  // The relationships of dropped sheets are removed so that no relationship points at a part that
  // is left out of the package.
  for (pugi::xml_node r : children_named(rels.document_element(), "Relationship"))
    if (dropped_ids.count(r.attribute("Id").value())) rels.document_element().remove_child(r);

  // The leading slash matches the PartName form used in the content types.
  std::set<std::string> kept_parts;
  for (const auto& k : kept) kept_parts.insert("/" + k.part_name);
  if (PackagePart* types_part = find_part(parts, "[Content_Types].xml")) {
    pugi::xml_document types;
    parse_part(types, types_part->data, types_part->name);
    for (pugi::xml_node o : children_named(types.document_element(), "Override")) {
      const std::string name = o.attribute("PartName").value();
      // Only worksheet overrides are pruned; overrides for other parts stay.
      if (name.rfind("/xl/worksheets/", 0) == 0 && !kept_parts.count(name)) types.document_element().remove_child(o);
    }
    types_part->data = serialize_part(types);
  }

  // Both attributes are reset to 0, because removing sheets could leave them pointing past the
  // remaining tabs.
  if (pugi::xml_node views = child_named(workbook.document_element(), "bookViews"))
    for (pugi::xml_node v : children_named(views, "workbookView")) {
      for (const char* attr : {"activeTab", "firstSheet"}) {
        if (!v.attribute(attr)) v.append_attribute(attr);
        v.attribute(attr) = 0;
      }
    }

  // Defined names: a print area and print titles per kept worksheet.
  if (pugi::xml_node old = child_named(workbook.document_element(), "definedNames"))
    workbook.document_element().remove_child(old);
  // The template's defined names are replaced entirely, and the new list sits directly after the
  // sheet list.
  pugi::xml_node names =
      workbook.document_element().insert_child_after(name_like(sheet_list, "definedNames").c_str(), sheet_list);
  for (size_t i = 0; i < kept.size(); ++i) {
    const ExportSheet& s = *kept[i].sheet;
    // This mirrors render_worksheet's last row: three heading rows, at least one body row (the
    // placeholder when empty), plus the total. For example, 10 rows with a total end at 14, and 0
    // rows with a total end at 5.
    const size_t last_row = 3 + std::max<size_t>(1, s.rows.size()) + (s.total_row ? 1 : 0);
    const std::string q = quoted_sheet(s.name);
    pugi::xml_node area = names.append_child(name_like(names, "definedName").c_str());
    area.append_attribute("name") = "_xlnm.Print_Area";
    // localSheetId is the 0-based position among kept sheets, which matches their order in the
    // rewritten sheet list.
    area.append_attribute("localSheetId") = static_cast<unsigned long long>(i);
    area.text().set((q + "!$A$1:$" + column_letter(s.columns.size()) + "$" + std::to_string(last_row)).c_str());
    pugi::xml_node titles = names.append_child(name_like(names, "definedName").c_str());
    titles.append_attribute("name") = "_xlnm.Print_Titles";
    titles.append_attribute("localSheetId") = static_cast<unsigned long long>(i);
    // The three heading rows repeat on every printed page.
    titles.text().set((q + "!$1:$3").c_str());
  }

  const PackagePart* sst_part = find_part(parts, "xl/sharedStrings.xml");
  const SharedStrings sst = read_shared_strings(sst_part ? &sst_part->data : nullptr);
  for (const auto& k : kept) {
    PackagePart* part = find_part(parts, k.part_name);
    // A kept sheet whose relationship target has no part in the package is reported as a missing
    // data area.
    if (!part) throw std::runtime_error("导出模板工作表缺少数据区：" + k.sheet->name);
    pugi::xml_document doc;
    parse_part(doc, part->data, part->name);
    render_worksheet(doc, *k.sheet, sst, project_name, export_date);
    part->data = serialize_part(doc);
  }
  // The workbook and relationships are serialised only after all edits, including the defined
  // names.
  workbook_part->data = serialize_part(workbook);
  rels_part->data = serialize_part(rels);

  // Parts of dropped worksheets are left out of the rewritten package, and all other parts are
  // kept in their original order.
  std::vector<PackagePart> out;
  for (auto& p : parts)
    if (!dropped_parts.count(p.name)) out.push_back(std::move(p));
  return write_package(out);
}

}  // namespace app::services::exports
