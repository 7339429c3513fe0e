/*
 * Turns a planning-bill worksheet into checked rows. preview_v4_sheet_rows maps the header row to
 * column positions, recognises each later row's level and kind, and passes the rows to
 * validate_v4_planning_rows, which builds hierarchy paths, counts headings and items, and issues
 * the preview token. The two error lists are then merged, one entry per row. The token is a
 * SHA-256 over the rows' fields, so a confirmation can be matched to the rows previewed.
 * plain_lines_from_sheet is a simpler path that throws at the first bad row.
 */
#include "app/services/planning/bill_rows.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <map>
#include <set>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/planning/workbook_reader.h"

namespace app::services::planning {

namespace {

// Separator placed between heading names in hierarchy_path.
constexpr const char* kPathSeparator = " / ";

// Column positions (0-based) of the headers found in the header row.
struct HeaderColumns {
  std::map<std::string, size_t> at;
  std::optional<size_t> find(const std::string& name) const {
    auto it = at.find(name);
    return it == at.end() ? std::nullopt : std::optional<size_t>(it->second);
  }
};

HeaderColumns read_header(const std::vector<std::vector<std::string>>& sheet) {
  if (sheet.empty()) throw ValidationError("Excel 中未找到表头");
  HeaderColumns h;
  // Header cells are trimmed before they are stored, so a header written with surrounding spaces
  // still matches.
  for (size_t i = 0; i < sheet[0].size(); ++i) h.at.emplace(trim_unicode(sheet[0][i]), i);  // first column wins
  std::vector<std::string> missing;
  // Every name in IMPORT_HEADERS must be present, and all missing names are reported together;
  // other columns are ignored.
  for (const char* name : IMPORT_HEADERS) {
    if (!h.find(name)) missing.push_back(name);
  }
  if (!missing.empty()) throw ValidationError("Excel 缺少固定表头：" + join(missing, "、"));
  return h;
}

std::string cell(const std::vector<std::string>& row, std::optional<size_t> column) {
  // A column that is absent, or a row too short to reach it, reads as an empty cell.
  return column && *column < row.size() ? row[*column] : std::string();
}

// In full: an optional "（" or "(", one or more of 一二三四五六七八九十百千,
// an optional "）", ")", "、" or ".".
bool is_chinese_section(std::string_view code) {
  static const std::string_view numerals[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "百", "千"};
  auto take = [&code](std::string_view prefix) {
    if (!code.starts_with(prefix)) return false;
    code.remove_prefix(prefix.size());
    return true;
  };
  // At most one opening bracket is taken, the full-width one tried first.
  if (!take("（")) take("(");
  size_t count = 0;
  // Numerals are consumed one at a time, in any order, until none matches; count records how many
  // were taken.
  for (bool more = true; more;) {
    more = false;
    for (auto n : numerals) {
      if (take(n)) {
        ++count;
        more = true;
        break;
      }
    }
  }
  if (count == 0) return false;
  // At most one closing mark is taken, and anything left over makes the code not a section: "一、"
  // gives true, while "一、二" leaves "二" and gives false.
  if (!take("）") && !take(")") && !take("、")) take(".");
  return code.empty();
}

size_t count_digits(std::string_view s, size_t from) {
  size_t n = 0;
  while (from + n < s.size() && s[from + n] >= '0' && s[from + n] <= '9') ++n;
  return n;
}

// The number of "."-separated digit groups, 0 for any other code.
int numeric_depth(const std::string& code) {
  // "1.2.3" gives 3, while "1..2" (empty group) and "1.a" give 0.
  if (code.empty()) return 0;
  int groups = 0;
  for (const auto& group : split(code, '.')) {
    if (group.empty()) return 0;
    for (char ch : group) {
      if (ch < '0' || ch > '9') return 0;
    }
    ++groups;
  }
  return groups;
}

// The code cell as text: a float printed with noise ("1.1000000000001")
// is written with 12 significant digits.
std::string code_text(const std::string& raw) {
  const std::string t = trim_unicode(raw);
  const size_t whole = count_digits(t, 0);
  // Noisy means digits, a point, then at least 10 digits and nothing else. "1.1000000000001"
  // qualifies and %.12g reprints it as "1.1"; "1.25" does not and is returned unchanged.
  const bool noisy = whole > 0 && whole < t.size() && t[whole] == '.' && count_digits(t, whole + 1) >= 10 &&
                     whole + 1 + count_digits(t, whole + 1) == t.size();
  if (!noisy) return t;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", std::strtod(t.c_str(), nullptr));
  return buf;
}

// 0 for a blank cell; otherwise the number, or 0 with `bad` set.
double optional_number(const std::string& raw, bool& bad) {
  const std::string t = trim_unicode(raw);
  bad = false;
  // A blank cell is 0 and not bad, so a blank quantity or price reads as 0.
  if (t.empty()) return 0;
  auto n = parse_cell_number(t);
  if (!n) {
    bad = true;
    return 0;
  }
  return *n;
}

// One recognised sheet row plus what the heading decision needs: level is the heading level it
// would take, depth is numeric_depth of its code, and the flags record the row kind given, blank
// unit, quantity and price, and unreadable numbers.
struct Recognised {
  BillRow row;
  int level = 1;
  int depth = 0;
  bool has_kind = false;  // the row-kind column decided the kind
  bool heading = false;
  bool blank_amounts = false;
  bool quantity_bad = false;
  bool price_bad = false;
};

// Levels first (the Chinese section state runs through the rows in order).
std::vector<Recognised> recognise_levels(const std::vector<std::vector<std::string>>& sheet, const HeaderColumns& h) {
  const auto code_col = h.find("编号"), name_col = h.find("项目名称"), unit_col = h.find("单位"),
             qty_col = h.find("工程量"), price_col = h.find("对上含税单价"), kind_col = h.find("行类型"),
             level_col = h.find("标题层级");
  std::vector<Recognised> out;
  // Set by a Chinese section row, so that numeric codes under it sit one level deeper.
  bool section_open = false;
  // Row 0 is the header; row_no is i + 1, the 1-based row number of the sheet.
  for (size_t i = 1; i < sheet.size(); ++i) {
    const auto& r = sheet[i];
    bool all_empty = true;
    // Only the seven known columns decide blankness: text in other columns alone does not keep a
    // row.
    for (auto col : {code_col, name_col, unit_col, qty_col, price_col, kind_col, level_col}) {
      all_empty = all_empty && trim_unicode(cell(r, col)).empty();
    }
    if (all_empty) continue;
    Recognised rec;
    rec.row.row_no = static_cast<int64_t>(i + 1);
    rec.row.item_code = code_text(cell(r, code_col));
    rec.row.item_name = trim_unicode(cell(r, name_col));
    rec.row.unit = trim_unicode(cell(r, unit_col));
    rec.row.quantity = optional_number(cell(r, qty_col), rec.quantity_bad);
    rec.row.upstream_unit_price_tax_included = optional_number(cell(r, price_col), rec.price_bad);
    rec.blank_amounts = rec.row.unit.empty() && trim_unicode(cell(r, qty_col)).empty() &&
                        trim_unicode(cell(r, price_col)).empty();
    // Any kind value outside these words leaves has_kind false, and the row's structure decides
    // later.
    const std::string kind = to_lower(trim_unicode(cell(r, kind_col)));
    if (kind == "标题" || kind == "heading") rec.has_kind = rec.heading = true;
    if (kind == "清单" || kind == "清单项" || kind == "item") rec.has_kind = true;

    const bool chinese = is_chinese_section(rec.row.item_code);
    rec.depth = numeric_depth(rec.row.item_code);
    auto given = parse_cell_number(trim_unicode(cell(r, level_col)));
    // The level cell is truncated. A blank, non-numeric, zero or negative value means no level was
    // given, and values above 1e6 are capped before the int cast.
    const double given_level = given ? std::trunc(*given) : 0;
    if (given_level > 0) {
      rec.level = given_level > 1e6 ? 1000000 : static_cast<int>(given_level);
      // A given level keeps the section open only when the row is itself a Chinese section, or is
      // level 1 while a section is open; any other given level closes it.
      section_open = chinese || (rec.level == 1 && section_open);
    } else if (chinese) {
      rec.level = 1;
      section_open = true;
    } else {
      // After "一、", a code "1.2" has depth 2 and gets level 3. A code that is not numeric has
      // depth 0 and gets level 0, raised to 1.
      rec.level = rec.depth + (section_open && rec.depth != 0 ? 1 : 0);
      if (rec.level == 0) rec.level = 1;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Scans the rows after `i` up to the first one not deeper than it.
bool has_children(const std::vector<Recognised>& rows, size_t i) {
  const std::string prefix = rows[i].row.item_code + ".";
  // Only the run of rows strictly deeper than row i is scanned. A row with a numeric code needs a
  // deeper row whose code extends it with ".", such as "1.1" under "1"; a row without one counts
  // any deeper row.
  for (size_t j = i + 1; j < rows.size() && rows[j].level > rows[i].level; ++j) {
    if (rows[i].depth == 0 || starts_with(rows[j].row.item_code, prefix)) return true;
  }
  return false;
}

constexpr const char* kMessageMark = "；";

// The messages of `more` that `first` does not hold yet, appended to it.
std::string merge_messages(const std::string& first, const std::string& more) {
  std::string merged = first;
  const std::string mark = kMessageMark;
  size_t start = 0;
  while (true) {
    const size_t end = more.find(mark, start);
    const std::string m = more.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Containment is a substring test. With first "A；B" and more "B；C", "B" is already held and
    // only "；C" is appended, giving "A；B；C".
    if (merged.find(m) == std::string::npos) merged += mark + m;
    if (end == std::string::npos) return merged;
    start = end + mark.size();
  }
}

void add_message(std::vector<RowError>& errors, int64_t row_no, const std::vector<std::string>& messages) {
  // A row without messages adds no entry; several messages are joined with "；" into one.
  if (!messages.empty()) errors.push_back({row_no, join(messages, kMessageMark)});
}

}  // namespace

std::optional<double> parse_cell_number(const std::string& text) {
  // optional sign, digits with an optional fraction (or a fraction alone),
  // optional exponent
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const size_t whole = count_digits(text, i);
  i += whole;
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    fraction = count_digits(text, i + 1);
    i += 1 + fraction;
  }
  // A sign or a point alone, such as "-" or ".", has no digits and is rejected.
  if (whole == 0 && fraction == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t exponent = count_digits(text, j);
    // An "e" without exponent digits, such as "1e", is rejected.
    if (exponent == 0) return std::nullopt;
    i = j + exponent;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars does not accept a leading '+', so it is skipped, while a '-' is kept as part of the
  // number.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  double value = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // Out-of-range values such as "1e999" are rejected here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

BillPreview preview_v4_planning_xlsx(const std::string& base64) {
  return preview_v4_sheet_rows(read_first_worksheet(base64));
}

BillPreview preview_v4_sheet_rows(const std::vector<std::vector<std::string>>& sheet) {
  const HeaderColumns header = read_header(sheet);
  std::vector<Recognised> recognised = recognise_levels(sheet, header);
  std::vector<BillRow> rows;
  std::vector<RowError> errors;
  for (size_t i = 0; i < recognised.size(); ++i) {
    Recognised& rec = recognised[i];
    // A row kind given in the sheet decides. Otherwise a row is a heading when it has deeper
    // children, or when its unit, quantity and price are all blank.
    const bool heading = rec.has_kind ? rec.heading : (has_children(recognised, i) || rec.blank_amounts);
    std::vector<std::string> messages;
    if (heading) {
      rec.row.row_type = "heading";
      rec.row.heading_level = rec.level;
      // Headings are only checked for a name: unreadable or negative numbers on a heading row are
      // not reported.
      if (rec.row.item_name.empty()) messages.push_back("标题名称不能为空");
    } else {
      rec.row.row_type = "item";
      if (rec.quantity_bad) messages.push_back("工程量填写内容必须是数字");
      if (rec.price_bad) messages.push_back("对上含税单价填写内容必须是数字");
      if (rec.row.item_name.empty()) messages.push_back("项目名称不能为空");
      if (rec.row.quantity < 0 || rec.row.upstream_unit_price_tax_included < 0) {
        messages.push_back("工程量和单价不得小于0");
      }
    }
    add_message(errors, rec.row.row_no, messages);
    rows.push_back(std::move(rec.row));
  }
  // Validation runs even after recognition errors, so the preview still carries paths, counts and
  // a token.
  BillPreview preview = validate_v4_planning_rows(std::move(rows));
  // Recognition errors first; a message a row already has is not repeated.
  for (const auto& e : preview.errors) {
    // Keeps one error entry per row; validation messages for a row with recognition errors are
    // merged into its existing entry.
    auto same_row = std::find_if(errors.begin(), errors.end(), [&](const RowError& r) { return r.row_no == e.row_no; });
    if (same_row == errors.end()) {
      errors.push_back(e);
    } else {
      same_row->message = merge_messages(same_row->message, e.message);
    }
  }
  // A cell that could not be read leaves 0 in its row, which validation
  // cannot tell from a real 0: such a preview gets a token that no
  // confirmation of its rows matches, until the person has corrected the
  // rows and had them checked again.
  if (!errors.empty()) preview.preview_token = sha256_hex("recognition-errors:" + preview.preview_token);
  preview.errors = std::move(errors);
  preview.can_confirm = preview.errors.empty();
  return preview;
}

BillPreview validate_v4_planning_rows(std::vector<BillRow> rows) {
  BillPreview preview;
  std::set<int64_t> used;
  std::map<int64_t, std::string> open;  // open headings by level
  auto open_path = [&] {
    std::vector<std::string> names;
    for (const auto& [level, name] : open) names.push_back(name);
    return join(names, kPathSeparator);
  };
  for (BillRow& row : rows) {
    std::vector<std::string> messages;
    // Row numbers must be positive and unique across the list; a second row with the same number
    // is reported.
    if (row.row_no <= 0 || !used.insert(row.row_no).second) messages.push_back("Excel 行号无效或重复");
    std::string type = to_lower(trim_unicode(row.row_type));
    if (type != "item" && type != "heading") {
      messages.push_back("识别类型只能为标题或清单项");
      type = "item";
    }
    row.row_type = type;
    const std::string name = trim_unicode(row.item_name);
    if (name.empty()) messages.push_back("项目名称不能为空");
    if (type == "heading") {
      // A heading without a positive level is reported and treated as level 1, so that paths can
      // still be built.
      if (!row.heading_level || *row.heading_level <= 0) {
        messages.push_back("标题必须选择标题级别");
        row.heading_level = 1;
      }
      // A heading closes every open heading at its own level and deeper, so the path keeps only
      // shallower ancestors: with {1: A, 2: B} open, a level-2 heading C gives "A / C".
      open.erase(open.lower_bound(*row.heading_level), open.end());
      open[*row.heading_level] = name;
      row.hierarchy_path = open_path();
      ++preview.heading_count;
    } else {
      // Items carry no heading level, and their path is the headings open above them.
      row.heading_level.reset();
      if (row.quantity < 0 || row.upstream_unit_price_tax_included < 0) messages.push_back("工程量和单价不得小于0");
      row.hierarchy_path = open_path();
      ++preview.item_count;
    }
    add_message(preview.errors, row.row_no, messages);
  }
  // Row number 0 marks an error that belongs to no row.
  if (preview.item_count == 0) preview.errors.push_back({0, "至少需要保留一条清单项"});
  preview.can_confirm = preview.errors.empty();
  // The token is computed from the normalised rows, after row types and heading levels have been
  // corrected above.
  preview.preview_token = planning_preview_token(rows);
  preview.rows = std::move(rows);
  return preview;
}

std::string planning_preview_token(const std::vector<BillRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();  // keys in sorted order (the object keeps insertion order)
    o["heading_level"] = r.heading_level ? Json(*r.heading_level) : Json(nullptr);
    o["item_code"] = r.item_code;
    o["item_name"] = r.item_name;
    o["quantity"] = static_cast<double>(r.quantity);
    o["row_no"] = r.row_no;
    o["row_type"] = r.row_type;
    o["unit"] = r.unit;
    o["upstream_unit_price_tax_included"] = static_cast<double>(r.upstream_unit_price_tax_included);
    list.push_back(std::move(o));
  }
  // The token is the SHA-256 of this dump. Any change to a listed field, or to the order of rows,
  // changes it; hierarchy_path is not part of it.
  return sha256_hex(list.dump());
}

std::vector<BillRow> bill_rows_from_json(const Json& rows) {
  std::vector<BillRow> out;
  if (!rows.is_array()) return out;
  for (const Json& item : rows) {
    http::BodyReader b(item);
    BillRow r;
    // Missing fields take defaults. A missing row_no becomes 0, which validation reports as an
    // invalid row number.
    r.row_no = b.integer("row_no").value_or(0);
    r.row_type = b.text_or("row_type", "item");
    r.item_code = b.text_or("item_code", "");
    r.item_name = b.text_or("item_name", "");
    r.unit = b.text_or("unit", "");
    r.quantity = b.number_or("quantity", 0);
    r.upstream_unit_price_tax_included = b.number_or("upstream_unit_price_tax_included", 0);
    // heading_level stays empty when absent, which validation reports for a heading row.
    r.heading_level = b.integer("heading_level");
    out.push_back(std::move(r));
  }
  return out;
}

Json bill_row_json(const BillRow& r) {
  Json o = Json::object();
  o["row_no"] = r.row_no;
  o["row_type"] = r.row_type;
  o["item_code"] = r.item_code;
  o["item_name"] = r.item_name;
  o["unit"] = r.unit;
  o["quantity"] = r.quantity;
  o["upstream_unit_price_tax_included"] = r.upstream_unit_price_tax_included;
  o["heading_level"] = r.heading_level ? Json(*r.heading_level) : Json(nullptr);
  o["hierarchy_path"] = r.hierarchy_path;
  return o;
}

Json bill_preview_json(const BillPreview& p) {
  Json rows = Json::array();
  for (const auto& r : p.rows) rows.push_back(bill_row_json(r));
  Json errors = Json::array();
  for (const auto& e : p.errors) errors.push_back({{"row_no", e.row_no}, {"message", e.message}});
  return {{"rows", rows},           {"errors", errors},
          {"can_confirm", p.can_confirm}, {"preview_token", p.preview_token},
          {"heading_count", p.heading_count}, {"item_count", p.item_count}};
}

std::vector<PlainLine> preview_planning_xlsx(const std::string& base64) {
  return plain_lines_from_sheet(read_first_worksheet(base64));
}

std::vector<PlainLine> plain_lines_from_sheet(const std::vector<std::vector<std::string>>& sheet) {
  const HeaderColumns h = read_header(sheet);
  std::vector<PlainLine> lines;
  for (size_t i = 1; i < sheet.size(); ++i) {
    const auto& r = sheet[i];
    bool all_empty = true;
    // Unlike the recognition path, every cell of the row counts towards blankness.
    for (const auto& value : r) all_empty = all_empty && trim_unicode(value).empty();
    if (all_empty) continue;
    const std::string row_no = std::to_string(i + 1);
    bool quantity_bad = false, price_bad = false;
    PlainLine line{code_text(cell(r, h.find("编号"))), trim_unicode(cell(r, h.find("项目名称"))),
                   trim_unicode(cell(r, h.find("单位"))), optional_number(cell(r, h.find("工程量")), quantity_bad),
                   optional_number(cell(r, h.find("对上含税单价")), price_bad)};
    // The first bad row throws, and no lines are returned for any row.
    if (quantity_bad || price_bad) throw ValidationError("第 " + row_no + " 行工程量和对上含税单价必须为数字");
    if (line.item_name.empty() || line.quantity < 0 || line.upstream_unit_price_tax_included < 0) {
      throw ValidationError("第 " + row_no + " 行项目名称不能为空，工程量和单价不得小于0");
    }
    lines.push_back(std::move(line));
  }
  // A sheet with a header but no data rows is refused.
  if (lines.empty()) throw ValidationError("Excel 中没有可导入的工程量清单行");
  return lines;
}

}  // namespace app::services::planning
