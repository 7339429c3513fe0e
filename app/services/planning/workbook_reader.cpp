/*
 * Turns an upload into the rows of its first worksheet. decode_upload bounds and decodes the
 * Base64 text, WorkbookPackage opens and checks the ZIP, the shared strings are streamed into a
 * vector, the workbook relationships name the first worksheet part, and SheetHandler streams that
 * part into SheetRow vectors. The shared strings are read before the sheet because SheetHandler
 * resolves each `s` cell's index while the sheet streams. Each handler counts its limits during
 * parsing and throws ValidationError through stream_xml as soon as one is passed.
 */
#include "app/services/planning/workbook_reader.h"

#include <cctype>
#include <optional>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/planning/workbook_package.h"
#include "app/services/planning/xml_stream.h"

namespace app::services::planning {

namespace {

[[noreturn]] void refuse(const char* message) { throw ValidationError(message); }

std::string decode_upload(const std::string& base64) {
  // The length is checked before decoding so an oversized upload is refused without being decoded.
  // The limit is the Base64 length of exactly MAX_XLSX_BYTES, i.e. 4 characters for every 3 bytes,
  // rounded up.
  if (base64.size() > MAX_XLSX_BASE64_CHARS) refuse("Excel 文件不能为空且不得超过 20MB");
  auto bytes = base64_decode(base64);
  if (!bytes) refuse(INVALID_WORKBOOK_MESSAGE);
  if (bytes->empty() || bytes->size() > MAX_XLSX_BYTES) refuse("Excel 文件不能为空且不得超过 20MB");
  return std::move(*bytes);
}

// Shared strings: the text of every `t` inside each `si`, rich-text runs
// included, counted (strings and characters) as they stream in.
class SharedStringsHandler : public XmlHandler {
 public:
  std::vector<std::string> strings;

  // Every `si` adds one entry, even one without text, so the indices stay aligned with the `s`
  // cell values. Each `t` nested anywhere inside an `si` contributes text, and a `t` outside any
  // `si` is ignored.
  void start(std::string_view local, const char**) override {
    if (local == "si") {
      if (strings.size() >= MAX_SHARED_STRINGS) refuse("Excel 共享文本数量过多");
      strings.emplace_back();
      in_item_ = true;
    } else if (local == "t" && in_item_) {
      in_text_ = true;
    }
  }
  void end(std::string_view local) override {
    if (local == "si") in_item_ = false;
    if (local == "t") in_text_ = false;
  }
  void text(std::string_view chars) override {
    if (!in_text_) return;
    // The character total runs across all strings of the part, not per string, and is counted with
    // utf8_length.
    total_chars_ += utf8_length(chars);
    if (total_chars_ > MAX_SHARED_STRING_CHARS) refuse("Excel 共享文本内容过大");
    strings.back().append(chars);
  }

 private:
  bool in_item_ = false;
  bool in_text_ = false;
  size_t total_chars_ = 0;
};

// The target of the first relationship, in file order, whose type ends with
// "/worksheet".
class WorksheetRelationHandler : public XmlHandler {
 public:
  std::optional<std::string> target;

  void start(std::string_view local, const char** attrs) override {
    // Only the first matching relationship in file order is kept; once target is set, every later
    // element is ignored.
    if (target || local != "Relationship") return;
    const char* type = xml_attribute(attrs, "Type");
    // A missing Target becomes "", which worksheet_part turns into "xl/" and refuses.
    if (type && ends_with(type, "/worksheet")) target = std::string(xml_attribute(attrs, "Target") ?: "");
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

// The worksheet part of a relationship target, confined to xl/worksheets/.
std::string worksheet_part(std::string target) {
  while (starts_with(target, "/")) target.erase(0, 1);
  // Targets are taken as relative to xl/. Example: "worksheets/sheet1.xml" and
  // "/xl/worksheets/sheet1.xml" both become "xl/worksheets/sheet1.xml", while
  // "worksheets/../sharedStrings.xml" is refused for its ".." segment.
  if (!starts_with(target, "xl/")) target = "xl/" + target;
  bool dotdot = false;
  for (const auto& segment : split(target, '/')) dotdot = dotdot || segment == "..";
  if (!starts_with(target, "xl/worksheets/") || dotdot) refuse("Excel 中的工作表路径无效");
  return target;
}

// A cell's column from the leading capital letters of its reference; 0 when
// it has none (the cell is skipped).
size_t column_of(const char* ref) {
  size_t column = 0;
  // Letters are read as base 26 with A=1, and parsing stops at the first character outside A–Z.
  // Example: "AB12" gives 1*26+2 = 28, "IV" gives 256, and "IW" reaches 257 and is refused. A null
  // or lowercase reference gives 0.
  for (const char* p = ref; p && *p >= 'A' && *p <= 'Z'; ++p) {
    column = column * 26 + static_cast<size_t>(*p - 'A' + 1);
    if (column > MAX_WORKSHEET_COLUMNS) refuse("Excel 工作表列数过多");
  }
  return column;
}

// The rows of `sheetData`, with the limits counted as the elements stream in.
class SheetHandler : public XmlHandler {
 public:
  explicit SheetHandler(const std::vector<std::string>& shared) : shared_(shared) {}
  std::vector<SheetRow> rows;

  // Only elements inside sheetData count. A `c` before any `row` is ignored. A `v`, or a `t` of an
  // inline-string cell, is captured only while a cell with a known column is open.
  void start(std::string_view local, const char** attrs) override {
    if (local == "sheetData") {
      in_data_ = true;
    } else if (!in_data_) {
      return;
    } else if (local == "row") {
      if (rows.size() >= MAX_WORKSHEET_ROWS) refuse("Excel 工作表行数过多");
      rows.emplace_back();
      row_cells_ = 0;
    } else if (local == "c" && !rows.empty()) {
      start_cell(attrs);
    } else if (column_ > 0 && (local == "v" || (local == "t" && inline_))) {
      capturing_ = true;
    }
  }
  void end(std::string_view local) override {
    // end("sheetData") clears in_data_ and then returns at once, so nothing after the sheet data
    // is handled.
    if (local == "sheetData") in_data_ = false;
    if (!in_data_) return;
    if (local == "v" || local == "t") capturing_ = false;
    if (local == "c" && column_ > 0) finish_cell();
  }
  void text(std::string_view chars) override {
    if (capturing_) value_.append(chars);
  }

 private:
  void start_cell(const char** attrs) {
    // Cells are counted when they start, including cells without a usable reference that
    // finish_cell will later skip.
    if (++row_cells_ > MAX_WORKSHEET_COLUMNS) refuse("Excel 工作表单行列数过多");
    if (++total_cells_ > MAX_WORKSHEET_CELLS) refuse("Excel 工作表单元格数量过多");
    column_ = column_of(xml_attribute(attrs, "r"));
    const char* type = xml_attribute(attrs, "t");
    inline_ = type && std::string_view(type) == "inlineStr";
    shared_type_ = type && std::string_view(type) == "s";
    value_.clear();
  }
  void finish_cell() {
    // A value is stored only when it is non-empty, and the row grows to the cell's column so any
    // gaps stay empty. Example: a single cell at column 3 gives the row {"", "", value}. A
    // repeated column in the same row overwrites the earlier value.
    std::string value = shared_type_ ? shared_string(value_) : std::move(value_);
    if (!value.empty()) {
      SheetRow& row = rows.back();
      if (row.size() < column_) row.resize(column_);
      row[column_ - 1] = std::move(value);
    }
    // Resetting column_ stops stray `v` or `t` text between cells from being captured.
    column_ = 0;
    value_.clear();
  }
  std::string shared_string(const std::string& index_text) const {
    const std::string t = trim(index_text);
    // At most 9 digits keeps the index below 10^9, so the decimal accumulation below cannot
    // overflow size_t.
    if (t.empty() || t.size() > 9) refuse("Excel 共享文本索引无效");
    size_t index = 0;
    for (char ch : t) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) refuse("Excel 共享文本索引无效");
      index = index * 10 + static_cast<size_t>(ch - '0');
    }
    if (index >= shared_.size()) refuse("Excel 共享文本索引无效");
    return shared_[index];
  }

  const std::vector<std::string>& shared_;
  bool in_data_ = false;
  bool inline_ = false;
  bool shared_type_ = false;
  bool capturing_ = false;
  size_t column_ = 0;
  size_t row_cells_ = 0;
  size_t total_cells_ = 0;
  std::string value_;
};

std::string required_part(WorkbookPackage& package, const std::string& name) {
  auto part = package.read(name);
  if (!part) refuse(INVALID_WORKBOOK_MESSAGE);
  return std::move(*part);
}

std::vector<std::string> read_shared_strings(WorkbookPackage& package) {
  auto part = package.read("xl/sharedStrings.xml");
  if (!part) return {};
  SharedStringsHandler handler;
  stream_xml(*part, handler);
  return std::move(handler.strings);
}

std::string first_worksheet_part(WorkbookPackage& package) {
  WorksheetRelationHandler handler;
  stream_xml(required_part(package, "xl/_rels/workbook.xml.rels"), handler);
  if (!handler.target) refuse("Excel 中未找到工作表");
  return worksheet_part(*handler.target);
}

}  // namespace

std::vector<SheetRow> read_first_worksheet(const std::string& base64) {
  return read_first_worksheet_bytes(decode_upload(base64));
}

std::vector<SheetRow> read_first_worksheet_bytes(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > MAX_XLSX_BYTES) refuse("Excel 文件不能为空且不得超过 20MB");
  WorkbookPackage package(bytes);
  // The plain size check is repeated here because this entry point can also be called directly
  // with decoded bytes.
  const std::vector<std::string> shared = read_shared_strings(package);
  const std::string sheet_name = first_worksheet_part(package);
  SheetHandler handler(shared);
  {
    // The sheet's XML is held once, only while it streams through.
    const std::string sheet = required_part(package, sheet_name);
    stream_xml(sheet, handler);
  }
  return std::move(handler.rows);
}

}  // namespace app::services::planning
