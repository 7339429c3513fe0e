#pragma once
// Reading the first worksheet of an uploaded bill-of-quantities workbook
// (Office Open XML, sent as Base64 text) into rows of cell texts.
//
// Nothing of the upload is trusted: the Base64 length is checked before it
// is decoded, the package directory (entry count, names, encryption, sizes,
// compression ratios) before anything is unpacked, every part is inflated
// with a hard cap of its declared size, any DOCTYPE is refused, and the row,
// cell, column and shared-string limits are counted while the XML streams
// through the parser. Elements are matched by their local name, so prefixed
// SpreadsheetML reads like the plain form.
//
// Every refusal throws app::ValidationError with the message the person
// sees (the routes answer 400).
#include <cstddef>
#include <string>
#include <vector>

namespace app::services::planning {

inline constexpr size_t MAX_XLSX_BYTES = 20971520;
inline constexpr size_t MAX_XLSX_BASE64_CHARS = 4 * ((MAX_XLSX_BYTES + 2) / 3);
inline constexpr size_t MAX_ZIP_ENTRIES = 512;
inline constexpr size_t MAX_ZIP_MEMBER_BYTES = 67108864;
inline constexpr size_t MAX_ZIP_TOTAL_BYTES = 104857600;
inline constexpr size_t MAX_ZIP_COMPRESSION_RATIO = 200;
inline constexpr size_t MAX_WORKSHEET_ROWS = 100000;
inline constexpr size_t MAX_WORKSHEET_COLUMNS = 256;
inline constexpr size_t MAX_WORKSHEET_CELLS = 1000000;
inline constexpr size_t MAX_SHARED_STRINGS = 250000;
inline constexpr size_t MAX_SHARED_STRING_CHARS = 16777216;

inline constexpr const char* INVALID_WORKBOOK_MESSAGE = "请选择有效的 .xlsx 工程量清单文件";

// One row of the sheet: cell texts from column 1 to the row's highest filled
// column, gaps empty. Rows keep the order of the sheet's row elements (a row
// the sheet leaves out is not there).
using SheetRow = std::vector<std::string>;

// The rows of the first worksheet of the workbook in `base64`.
std::vector<SheetRow> read_first_worksheet(const std::string& base64);

// The same from the decoded package bytes (the size check included).
std::vector<SheetRow> read_first_worksheet_bytes(const std::string& bytes);

}  // namespace app::services::planning
