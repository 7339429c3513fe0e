#pragma once
// The bill of quantities as rows: recognising heading rows and priced lines
// in an uploaded worksheet, validating rows the person edited, the preview
// token that ties a confirmation to what was previewed, and the plain line
// list of the item planner. Pure apart from the workbook reading; every
// refusal of the workbook throws app::ValidationError with its message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace app::services::planning {

inline constexpr const char* IMPORT_HEADERS[] = {"编号", "项目名称", "单位", "工程量", "对上含税单价"};
inline constexpr const char* V4_OPTIONAL_HEADERS[] = {"行类型", "标题层级"};

// One row of the bill: a heading ("heading") or a priced line ("item").
struct BillRow {
  int64_t row_no = 0;
  std::string row_type = "item";
  std::string item_code;
  std::string item_name;
  std::string unit;
  double quantity = 0;
  double upstream_unit_price_tax_included = 0;
  std::optional<int64_t> heading_level;
  std::string hierarchy_path;  // filled by validation
};

struct RowError {
  int64_t row_no = 0;
  std::string message;  // several messages of one row joined by "；"
};

struct BillPreview {
  std::vector<BillRow> rows;
  std::vector<RowError> errors;
  bool can_confirm = false;
  std::string preview_token;
  int64_t heading_count = 0;
  int64_t item_count = 0;
};

// A plain line of the item planner.
struct PlainLine {
  std::string item_code;
  std::string item_name;
  std::string unit;
  double quantity = 0;
  double upstream_unit_price_tax_included = 0;
};

// Rows of a request body (the declared fields already checked their types):
// absent texts are empty, absent numbers 0, an absent row type "item".
std::vector<BillRow> bill_rows_from_json(const Json& rows);
Json bill_row_json(const BillRow& row);
Json bill_preview_json(const BillPreview& preview);

// The preview of the workbook sent as Base64 text.
BillPreview preview_v4_planning_xlsx(const std::string& base64);
// The preview of rows read from a worksheet (header row first).
BillPreview preview_v4_sheet_rows(const std::vector<std::vector<std::string>>& sheet);
// The preview of rows edited by the person; nothing is stored.
BillPreview validate_v4_planning_rows(std::vector<BillRow> rows);
// Lower-case hex SHA-256 of the rows normalised to their eight keys.
std::string planning_preview_token(const std::vector<BillRow>& rows);

// The plain lines of the workbook sent as Base64 text.
std::vector<PlainLine> preview_planning_xlsx(const std::string& base64);
std::vector<PlainLine> plain_lines_from_sheet(const std::vector<std::vector<std::string>>& sheet);

// A cell read as a number: optional sign, digits with an optional fraction,
// optional exponent; nothing else ("12,5", "inf" and "" are not numbers).
std::optional<double> parse_cell_number(const std::string& text);

}  // namespace app::services::planning
