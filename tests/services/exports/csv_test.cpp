// The CSV writer: the formula guard, quoting, numbers and line ends, read
// back by Python's csv module.
#include <gtest/gtest.h>

#include "app/services/exports/csv.h"
#include "app/services/exports/workbook_exports.h"
#include "tests/services/exports/read_back.h"

namespace ex = app::services::exports;
using app::Json;

// Each case pairs an input with the expected escape_csv_cell output. A leading =, +, -, @, tab, CR
// or LF gets an apostrophe prefix. The same character later in the text, as in "a=b", changes
// nothing, and the empty string passes through unchanged.
TEST(Csv, FormulaGuardPrefixesOnlyRiskyText) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"=SUM(A1)", "'=SUM(A1)"},
                                         {"+1", "'+1"},
                                         {"-5", "'-5"},
                                         {"@cmd", "'@cmd"},
                                         {"\tx", "'\tx"},
                                         {"\rx", "'\rx"},
                                         {"\nx", "'\nx"},
                                         {"a=b", "a=b"},
                                         {"项目", "项目"},
                                         {"", ""}})
    EXPECT_EQ(ex::escape_csv_cell(c.in), c.out) << c.in;
}

// csv_cell_text formats by kind: an empty cell gives empty text, and an integer is written without
// a decimal point. A double always carries at least one decimal and otherwise uses the shortest
// digits that round-trip, so 0.1 + 0.2 gives 0.30000000000000004. Only string cells go through the
// formula guard.
TEST(Csv, CellsByKind) {
  EXPECT_EQ(ex::csv_cell_text(ex::Cell()), "");
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(int64_t{-5})), "-5");
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(-5.0)), "-5.0");  // a number is never guarded
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(1000.0)), "1000.0");
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(318750.65)), "318750.65");
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(0.1 + 0.2)), "0.30000000000000004");
  // The same "-5" as text is guarded, while the integer and the double above are not.
  EXPECT_EQ(ex::csv_cell_text(ex::Cell(std::string("-5"))), "'-5");
}

// CsvWriter accumulates lines into one text. The text starts with the UTF-8 byte order mark and
// ends each line with CRLF. A field holding a comma, a quote or a line break is wrapped in quotes,
// with any inner quotes doubled.
TEST(Csv, FileReadsBackWithQuotingAndLineEnds) {
  ex::CsvWriter w;
  w.line({std::string("序号"), std::string("名称"), std::string("金额")});
  w.line({int64_t{1}, std::string("甲,乙"), 12.5});
  w.line({int64_t{2}, std::string("他说\"好\""), ex::Cell()});
  w.line({int64_t{3}, std::string("两行\r\n文本"), std::string("=1+1")});
  // Writes a bare line end, which reads back as an empty row, the fifth entry in rows.
  w.empty_line();
  const std::string& text = w.text();
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(text.find("1,\"甲,乙\",12.5\r\n"), std::string::npos);
  // The empty cell at the end of the line leaves a trailing comma directly before the CRLF.
  EXPECT_NE(text.find("2,\"他说\"\"好\"\"\",\r\n"), std::string::npos);

  Json back = app::testing::read_back("csv", text);
  ASSERT_TRUE(back.is_object());
  EXPECT_TRUE(back["bom"].get<bool>());
  EXPECT_TRUE(back["ends_with_crlf"].get<bool>());
  Json rows = back["rows"];
  // Five rows: the header, three data lines and the empty line. The CRLF embedded in row 3 stays
  // inside its quoted field and does not split the record.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], Json({"1", "甲,乙", "12.5"}));
  EXPECT_EQ(rows[2], Json({"2", "他说\"好\"", ""}));
  // The apostrophe added by the guard survives the round trip, so the reader sees "'=1+1" and not
  // a formula.
  EXPECT_EQ(rows[3], Json({"3", "两行\r\n文本", "'=1+1"}));
  EXPECT_EQ(rows[4], Json::array());
}
