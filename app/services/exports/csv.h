#pragma once
// CSV files as the reports write them: UTF-8 with a byte-order mark, CR LF
// line ends, a field quoted only when it holds a comma, a double quote, CR or
// LF (inner quotes doubled), and every text cell passed through the formula
// guard first.
#include <string>
#include <vector>

#include "app/db/database.h"

namespace app::services::exports {

// One cell: null (empty field), integer (plain digits), real (float_text) or
// text (guarded, written as is).
using Cell = db::Value;
using CsvLine = std::vector<Cell>;

// The formula guard: a text starting with "=", "+", "-", "@", TAB, CR or LF
// gets a single quote in front; any other text is returned unchanged.
std::string escape_csv_cell(const std::string& text);

// The text of one cell before quoting: empty, digits, float_text or the
// guarded text.
std::string csv_cell_text(const Cell& cell);

class CsvWriter {
 public:
  CsvWriter();  // starts with the byte-order mark
  void line(const CsvLine& cells);
  void empty_line();
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace app::services::exports
