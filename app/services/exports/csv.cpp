/*
 * Builds CSV text into a single buffer that starts with a byte-order mark: each cell becomes text
 * (null empty, integer digits, real via float_text, text through the formula guard), then is
 * quoted if needed and comma-joined into CR LF lines.
 */
#include "app/services/exports/csv.h"

#include "app/services/calc/money.h"

namespace app::services::exports {

std::string escape_csv_cell(const std::string& text) {
  // Returning early keeps front() from being called on an empty string.
  if (text.empty()) return text;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
    case '\n':
      return "'" + text;
    default:
      return text;
  }
}

std::string csv_cell_text(const Cell& cell) {
  if (cell.is_null()) return "";
  if (cell.is_int()) return std::to_string(cell.as_int());
  if (cell.is_real()) return calc::float_text(cell.as_double());
  return escape_csv_cell(cell.as_text());
}

namespace {

void append_field(std::string& out, const std::string& text) {
  // Worked example: a"b,c holds a comma, so it is written as "a""b,c".
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

CsvWriter::CsvWriter() : out_("\xEF\xBB\xBF") {}

void CsvWriter::line(const CsvLine& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out_ += ',';
    append_field(out_, csv_cell_text(cells[i]));
  }
  // An empty cells vector also yields just CR LF, the same as empty_line.
  out_ += "\r\n";
}

void CsvWriter::empty_line() { out_ += "\r\n"; }

}  // namespace app::services::exports
